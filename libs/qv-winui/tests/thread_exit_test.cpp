// The toolkit's threads end cleanly, again and again in one process: the
// clipboard watcher and the toast thread are started and stopped many times
// while another thread keeps allocating and scribbling over what is freed,
// so that per-thread state still used after its storage went (as MinGW's
// emulated TLS does to a thread_local's destructor) reads garbage and the
// process dies (and, as any crash under scripts/wine-run, ends non-zero).
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard_watcher.hpp"
#include "qv/winui/toast_win.hpp"

namespace {

using namespace qv::winui;

constexpr int rounds = 60;

// Blocks of many sizes, filled with a pattern and freed again.
void scribble_heap() {
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    for (std::size_t size = 16; size <= 2048; size += 16) {
        blocks.emplace_back(new unsigned char[size]);
        std::memset(blocks.back().get(), 0xFA, size);
    }
}

// Scribbles from a thread of its own while it lives, so that memory freed by
// an ending thread is handed out again at once.
class HeapScribbler {
public:
    HeapScribbler()
        : thread_([this] {
              while (!stop_) scribble_heap();
          }) {}
    HeapScribbler(const HeapScribbler&) = delete;
    HeapScribbler& operator=(const HeapScribbler&) = delete;
    ~HeapScribbler() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ThreadExit, ClipboardWatcherStartsAndStopsManyTimes) {
    const HeapScribbler scribbler;
    const auto held = std::make_shared<int>(0);
    for (int round = 0; round < rounds; ++round) {
        std::optional<ClipboardWatcher> watcher = start_clipboard_watcher([held] { ++*held; });
        ASSERT_TRUE(watcher) << "round " << round;
        scribble_heap();
        stop_clipboard_watcher(std::move(*watcher));
        // The callback went with its thread.
        EXPECT_EQ(held.use_count(), 1) << "round " << round;
        scribble_heap();
    }
}

TEST(ThreadExit, ToastThreadStartsAndStopsManyTimes) {
    const HeapScribbler scribbler;
    const qv::win::WindowDc screen(nullptr);
    const qv::win::unique_bitmap picture(CreateCompatibleBitmap(screen.get(), 400, 160));
    const qv::win::unique_memory_dc target(CreateCompatibleDC(screen.get()));  // goes first, letting go of it
    ASSERT_TRUE(target && picture);
    SelectObject(target.get(), picture.get());

    for (int round = 0; round < rounds; ++round) {
        std::promise<bool> ready;
        std::future<bool> answer = ready.get_future();
        std::thread thread([&ready] { toast_thread_main(ready); });
        ASSERT_TRUE(answer.get()) << "round " << round;
        const HWND window = toast_window();
        ASSERT_NE(window, nullptr);
        // Painting makes the thread's renderer with its GDI resources.
        EXPECT_EQ(SendMessageW(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(target.get()), 0), 1);
        scribble_heap();
        PostMessageW(window, WM_QUIT, 0, 0);
        thread.join();
        EXPECT_EQ(toast_window(), nullptr) << "round " << round;
        EXPECT_FALSE(IsWindow(window)) << "round " << round;
        scribble_heap();
    }
}

}  // namespace
