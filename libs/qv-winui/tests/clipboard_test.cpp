#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_blocks.hpp"
#include "qv/winui/clipboard_watcher.hpp"
#include "qv/winui/command_line.hpp"
#include "win_test_support.hpp"

// In kernel32 since Windows 10 1607, missing from this MinGW's headers.
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

namespace {

using namespace qv::winui;
using qv::winui::testing::run_child;
using qv::winui::testing::test_program_folder;

const std::vector<std::string> sample_paths{"C:\\测试\\报告 😀.txt", "D:\\a b\\𝄞.mid", "\\\\server\\share\\x"};

// Runs the clipboard child with these arguments; its exit code.
std::optional<DWORD> run_clipboard_child(const std::vector<std::string>& args) {
    std::string joined;
    for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + quote_windows_argument(arg);
    qv::winui::testing::ChildStart start;
    start.arguments = qv::utf8_to_wide(joined);
    start.use_std_handles = false;
    return run_child(test_program_folder() / "qv-winui-clipboard-child.exe", start);
}

std::vector<std::string> with_first(std::string first, const std::vector<std::string>& rest) {
    std::vector<std::string> all{std::move(first)};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The raw bytes the clipboard holds under `format`.
std::optional<qv::Bytes> clipboard_bytes(UINT format) {
    if (!open_clipboard_for_read()) return std::nullopt;
    std::optional<qv::Bytes> bytes;
    if (const HANDLE block = GetClipboardData(format)) {
        if (const auto* data = static_cast<const std::uint8_t*>(GlobalLock(block))) {
            bytes.emplace(data, data + GlobalSize(block));
            GlobalUnlock(block);
        }
    }
    CloseClipboard();
    return bytes;
}

TEST(Clipboard, TextRoundTrips) {
    for (const std::string text : {"plain", "", "中文 😀 𝄞 and a surrogate pair at the end 🎉", "line\r\nbreak"}) {
        ASSERT_TRUE(clipboard_set_text(text)) << text;
        EXPECT_EQ(clipboard_get_text(), text);
    }
}

TEST(Clipboard, FileListRoundTripsWithTheCopyEffect) {
    ASSERT_TRUE(clipboard_set_files(sample_paths));
    EXPECT_EQ(clipboard_get_files(), sample_paths);

    const std::vector<std::string> one{"C:\\a.txt"};
    ASSERT_TRUE(clipboard_set_files(one));
    const auto block = clipboard_bytes(CF_HDROP);
    ASSERT_TRUE(block.has_value());
    ASSERT_GE(block->size(), 40u);
    EXPECT_EQ(qv::Bytes(block->begin(), block->begin() + 40), file_drop_block(one));
    const auto effect = clipboard_bytes(RegisterClipboardFormatW(L"Preferred DropEffect"));
    ASSERT_TRUE(effect.has_value());
    ASSERT_GE(effect->size(), 4u);
    EXPECT_EQ(qv::get_u32_le(*effect), 1u);
}

TEST(Clipboard, EachReadAnswersNothingForTheOtherKind) {
    ASSERT_TRUE(clipboard_set_files(sample_paths));
    EXPECT_EQ(clipboard_get_text(), std::nullopt);
    ASSERT_TRUE(clipboard_set_text("text only"));
    EXPECT_EQ(clipboard_get_files(), std::nullopt);
}

TEST(Clipboard, AFailedWriteLeavesTheClipboardAsItWas) {
    ASSERT_TRUE(clipboard_set_text("before"));
    EXPECT_FALSE(clipboard_set_files({}));
    EXPECT_EQ(clipboard_get_text(), "before");

    // Another thread holds the clipboard open, for a window of its own,
    // through all the retries.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    std::thread holder([&] {
        const qv::win::unique_window owner(
            CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
        const bool opened = OpenClipboard(owner.get());
        EXPECT_TRUE(opened);
        {
            std::lock_guard lock(mutex);
            holding = true;
        }
        changed.notify_all();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        if (opened) CloseClipboard();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    EXPECT_FALSE(clipboard_set_text("after"));
    EXPECT_FALSE(clipboard_set_files(sample_paths));
    EXPECT_EQ(clipboard_get_text(), std::nullopt);  // cannot open it either
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(clipboard_get_text(), "before");
}

TEST(Clipboard, AnotherProcessReadsAndWritesTheSameData) {
    const std::string text = "来自另一个进程 😀𝄞";
    ASSERT_EQ(run_clipboard_child({"set-text", text}), 0u);
    EXPECT_EQ(clipboard_get_text(), text);

    ASSERT_EQ(run_clipboard_child(with_first("set-files", sample_paths)), 0u);
    EXPECT_EQ(clipboard_get_files(), sample_paths);

    // Our block as the system's own reader sees it, in another process.
    ASSERT_TRUE(clipboard_set_files(sample_paths));
    EXPECT_EQ(run_clipboard_child(with_first("check-files", sample_paths)), 0u);
}

// Counts the watcher's calls and lets the test wait for the next one.
struct CallCounter {
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    std::wstring thread_name;

    void on_change() {
        PWSTR name = nullptr;
        std::wstring seen;
        if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &name)) && name != nullptr) {
            const qv::win::unique_local owned(name);
            seen = name;
        }
        {
            std::lock_guard lock(mutex);
            ++calls;
            thread_name = seen;
        }
        called.notify_all();
    }
    bool wait_for(int count) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= count; });
    }
    int count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

TEST(ClipboardWatcher, CallsOncePerChangeOnItsThreadUntilReleased) {
    auto counter = std::make_shared<CallCounter>();
    auto watcher = start_clipboard_watcher([counter] { counter->on_change(); });
    ASSERT_TRUE(watcher.has_value());

    // Changes by this program, by another process, and a file list.
    ASSERT_TRUE(clipboard_set_text("first change"));
    ASSERT_TRUE(counter->wait_for(1));
    ASSERT_EQ(run_clipboard_child({"set-text", "second change 😀"}), 0u);
    ASSERT_TRUE(counter->wait_for(2));
    ASSERT_TRUE(clipboard_set_files(sample_paths));
    ASSERT_TRUE(counter->wait_for(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // room for a stray second call
    EXPECT_EQ(counter->count(), 3);
    {
        std::lock_guard lock(counter->mutex);
        EXPECT_EQ(counter->thread_name, L"qv-clip-watch");
    }

    stop_clipboard_watcher(std::move(*watcher));
    watcher.reset();
    EXPECT_EQ(counter.use_count(), 1);  // the thread released the callback
    ASSERT_TRUE(clipboard_set_text("after the watcher"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(counter->count(), 3);
}

TEST(ClipboardWatcher, TwoWatchersEachHearEveryChange) {
    auto first = std::make_shared<CallCounter>();
    auto second = std::make_shared<CallCounter>();
    auto one = start_clipboard_watcher([first] { first->on_change(); });
    auto two = start_clipboard_watcher([second] { second->on_change(); });
    ASSERT_TRUE(one && two);
    ASSERT_TRUE(clipboard_set_text("both hear this"));
    EXPECT_TRUE(first->wait_for(1));
    EXPECT_TRUE(second->wait_for(1));
}

}  // namespace
