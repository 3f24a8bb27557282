// The picture window under Wine: its thread reports the window and installs
// the keyboard hook, the procedure locks the aspect, fits a new picture,
// throttles repaints and turns mouse and key messages into input events, a
// focus loss releases what is held, a drop reaches the file queue, and
// closing ends the thread.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "files/file_drop.hpp"
#include "files/file_sender.hpp"
#include "window/input_events.hpp"
#include "window/key_hook.hpp"
#include "window/viewer_window.hpp"
#include "window/viewer_wnd_proc_win.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

std::atomic<int> repaints{0};
void count_repaint() { repaints.fetch_add(1); }

constexpr std::uint64_t packed(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} << 32 | height;
}

struct ClientSize {
    LONG width, height;
};

ClientSize client_size(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return {client.right, client.bottom};
}

class PictureWindow : public ::testing::Test {
protected:
    void SetUp() override {
        video_size_packed.store(0);
        release_held_input();
        auto channel = make_input_queue(io.get_executor());
        publish_input_sender(std::move(channel.sender));
        receiver.emplace(std::move(channel.receiver));
        auto started = start_viewer_window(ViewerWindowArgs{
            .output =
                ViewerOutput{[this](std::string_view line) { printed.emplace_back(line); }, [](std::string_view) {}},
            .routes = WindowRoutes{.dropped_files = on_dropped_files}});
        ASSERT_TRUE(started) << started.error().display();
        window.emplace(std::move(*started));
        hwnd = static_cast<HWND>(window->handle());
    }

    void TearDown() override {
        repaint_hook_cell.store(nullptr);
        window.reset();
        video_size_packed.store(0);
    }

    // Events the window queued so far (sent messages have run by now), but
    // for moves of the real pointer, which rests somewhere over the window.
    std::vector<UiInputEvent> events() {
        // Mark the end with an event of our own, so a read never waits.
        push_input_event(UiInputEvent::wheel(12345));
        auto collect = [](InputEventReceiver& from) -> asio::awaitable<std::vector<UiInputEvent>> {
            std::vector<UiInputEvent> got;
            for (;;) {
                auto next = from.next();
                auto event = co_await std::move(next);
                if (!event || *event == UiInputEvent::wheel(12345)) break;
                if (event->kind == UiInputKind::Move && event->x >= 100) continue;
                got.push_back(*event);
            }
            co_return got;
        };
        auto future = asio::co_spawn(io, collect(*receiver), asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }

    asio::io_context io;
    std::optional<InputEventReceiver> receiver;
    std::vector<std::string> printed;
    std::optional<ViewerWindow> window;
    HWND hwnd = nullptr;
};

TEST_F(PictureWindow, ThreadPublishesTheWindowAndTheHookAndClosingEndsIt) {
    EXPECT_EQ(viewer_hwnd.load(), hwnd);
    EXPECT_EQ(toast_anchor_hwnd.load(), hwnd);
    EXPECT_NE(keyboard_hook_handle.load(), nullptr);
    wchar_t text[64] = {};
    GetClassNameW(hwnd, text, 64);
    EXPECT_STREQ(text, L"QuillvaneViewerWindow");
    GetWindowTextW(hwnd, text, 64);
    EXPECT_STREQ(text, L"Quillvane\xFF08\x8FDC\x7A0B\x753B\x9762\xFF09");
    EXPECT_EQ(client_size(hwnd).width, 1280);
    EXPECT_EQ(client_size(hwnd).height, 720);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_NE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
    for (const auto& line : printed) ADD_FAILURE() << "printed: " << line;

    window->close_and_join();
    EXPECT_FALSE(window_alive(hwnd));
    EXPECT_EQ(viewer_hwnd.load(), nullptr);
    EXPECT_EQ(keyboard_hook_handle.load(), nullptr);

    // The user closing the window ends the thread just the same; a second
    // session's window registers the class again without trouble.
    auto second = start_session_window();
    ASSERT_TRUE(second) << second.error().display();
    const HWND second_window = static_cast<HWND>((*second)->handle());
    SendMessageW(second_window, WM_CLOSE, 0, 0);
    (*second)->close_and_join();
    EXPECT_FALSE(window_alive(second_window));
}

TEST_F(PictureWindow, SizingKeepsThePictureAspectOnceOneIsKnown) {
    const FrameExtra extra = window_frame_extra(hwnd);
    MINMAXINFO info{};
    info.ptMinTrackSize = POINT{7, 7};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, 7) << "no picture yet: sized freely";

    video_size_packed.store(packed(1920, 1080));
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, extra.dx + 480);
    EXPECT_EQ(info.ptMinTrackSize.y, extra.dy + 270);

    RECT rect{100, 100, 100 + extra.dx + 1280, 100 + extra.dy + 540};
    EXPECT_EQ(SendMessageW(hwnd, WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<LPARAM>(&rect)), TRUE);
    EXPECT_EQ(rect.right - rect.left, extra.dx + 960);
    EXPECT_EQ(rect.bottom - rect.top, extra.dy + 540);
}

TEST_F(PictureWindow, ANewPictureAspectFitsTheWindowHeightUpTo88PercentOfTheScreen) {
    repaint_hook_cell.store(&count_repaint);
    video_size_packed.store(packed(1280, 1024));
    const int before = repaints.load();
    SendMessageW(hwnd, wm_video_aspect, 0, 0);
    EXPECT_GT(repaints.load(), before);

    RECT outer{};
    GetWindowRect(hwnd, &outer);
    const ClientSize client = client_size(hwnd);
    // The whole picture's height when it fits, else 88 % of this screen with
    // the width following the picture (the test display has 800 lines).
    const LONG screen = GetSystemMetrics(SM_CYSCREEN);
    const LONG limit = screen * 88 / 100;
    const LONG dy = window_frame_extra(hwnd).dy;
    const bool capped = 1024 + dy > limit;
    EXPECT_EQ(outer.bottom - outer.top, capped ? limit : 1024 + dy) << "screen of " << screen << " lines";
    if (capped) {
        EXPECT_NEAR(client.width, 1280 * (limit - dy) / 1024, 1.0);
    }
    // The client now has the picture's shape (to a pixel of rounding).
    EXPECT_NEAR(static_cast<double>(client.height) * 1280 / 1024, client.width, 2.0)
        << client.width << "x" << client.height;
    EXPECT_NE(client.height, 720);
}

TEST_F(PictureWindow, SizesWithin16MsRepaintOnceNowAndOnceOnTheTimer) {
    using Clock = std::chrono::steady_clock;
    repaint_hook_cell.store(&count_repaint);
    // A round counts when both sizes were sent within the interval of the
    // first one's start; a loaded machine may spread them further, and then
    // the round shows nothing and another one runs.
    for (int round = 0; round < 20; ++round) {
        // The end of a size-move drops any pending repaint timer; once the
        // interval has passed, the next size repaints at once.
        SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
        std::this_thread::sleep_for(RepaintThrottle::interval + 4ms);
        const int before = repaints.load();
        const auto start = Clock::now();
        SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(1280, 720));
        const int after_first = repaints.load();
        SendMessageW(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(1280, 720));
        const int after_second = repaints.load();
        const bool within = Clock::now() - start < RepaintThrottle::interval;
        ASSERT_EQ(after_first, before + 1) << "a size past the interval repaints at once";
        if (!within) continue;
        EXPECT_EQ(after_second, before + 1) << "a size within the interval leaves the repaint to the timer";
        for (int i = 0; i < 500 && repaints.load() == before + 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(repaints.load(), before + 2) << "the timer repaints once";
        return;
    }
    GTEST_SKIP() << "no two sizes came within " << RepaintThrottle::interval.count() << " ms in 20 rounds";
}

TEST_F(PictureWindow, MouseAndKeyMessagesBecomeEventsAndFocusLossReleasesThem) {
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(10, 20));
    SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(11, 21));
    SendMessageW(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
    SendMessageW(hwnd, WM_KEYDOWN, VK_CONTROL, 0x001D0001);
    SendMessageW(hwnd, WM_KEYDOWN, VK_DELETE, 0x01530001);  // extended
    SendMessageW(hwnd, WM_KEYDOWN, VK_DELETE, 0x41530001);  // auto-repeat
    SendMessageW(hwnd, WM_KEYUP, VK_DELETE, static_cast<LPARAM>(0xC1530001u));
    SendMessageW(hwnd, WM_KILLFOCUS, 0, 0);

    const std::vector<UiInputEvent> expected{
        UiInputEvent::moved(10, 20, 1280, 720),
        UiInputEvent::moved(11, 21, 1280, 720),
        UiInputEvent::mouse_button(true, button_left),
        UiInputEvent::wheel(-120),
        UiInputEvent::key(false, false, VK_CONTROL),
        UiInputEvent::key(true, false, VK_DELETE),
        UiInputEvent::key(true, false, VK_DELETE),
        UiInputEvent::key(true, true, VK_DELETE),
        // The focus loss: held keys in order of pressing, then the buttons.
        UiInputEvent::key(false, true, VK_CONTROL),
        UiInputEvent::mouse_button(false, button_left),
    };
    const auto got = events();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << i << ": kind " << int(got[i].kind) << " vk " << got[i].vk << " x "
                                       << got[i].x;
    }
    EXPECT_TRUE(held_keys_snapshot().empty());
    EXPECT_EQ(held_buttons_mask(), 0);

    // Capture loss releases the buttons only.
    SendMessageW(hwnd, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(1, 2));
    SendMessageW(hwnd, WM_KEYDOWN, VK_SHIFT, 0x002A0001);
    SendMessageW(hwnd, WM_CAPTURECHANGED, 0, 0);
    const auto after = events();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3], UiInputEvent::mouse_button(false, button_right));
    EXPECT_EQ(held_keys_snapshot(), (std::vector<HeldKey>{{VK_SHIFT, false}}));
}

TEST_F(PictureWindow, TheHookForwardsTypedKeysAndLetsInjectedOnesThrough) {
    SetForegroundWindow(hwnd);
    for (int i = 0; i < 100 && GetForegroundWindow() != hwnd; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(GetForegroundWindow(), hwnd);

    KBDLLHOOKSTRUCT typed{};
    typed.vkCode = 'B';
    EXPECT_EQ(keyboard_hook_proc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&typed)), 1);
    KBDLLHOOKSTRUCT injected{};
    injected.vkCode = 'C';
    injected.flags = LLKHF_INJECTED;
    EXPECT_NE(keyboard_hook_proc(HC_ACTION, WM_KEYDOWN, reinterpret_cast<LPARAM>(&injected)), 1);
    typed.flags = LLKHF_EXTENDED;
    EXPECT_EQ(keyboard_hook_proc(HC_ACTION, WM_KEYUP, reinterpret_cast<LPARAM>(&typed)), 1);

    // The injected key comes to the window as a message, which sends it.
    SendMessageW(hwnd, WM_KEYDOWN, 'C', 0x002E0001);
    const std::vector<UiInputEvent> expected{UiInputEvent::key(false, false, 'B'), UiInputEvent::key(true, true, 'B'),
                                             UiInputEvent::key(false, false, 'C')};
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(held_keys_snapshot(), (std::vector<HeldKey>{{'C', false}}));
}

// A drop as the shell delivers it: a DROPFILES header and the wide paths, each
// ended by a zero, the list by another.
HGLOBAL make_drop(const std::vector<std::wstring>& paths) {
    std::wstring list;
    for (const auto& path : paths) list += path + L'\0';
    list += L'\0';
    const std::size_t bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(header) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    return memory;
}

TEST_F(PictureWindow, DroppedFilesGoToTheSessionsFileQueueAsOneListInOrder) {
    auto queue = make_file_send_queue(io.get_executor());
    publish_dropped_files_sender(queue);
    SendMessageW(hwnd, WM_DROPFILES, reinterpret_cast<WPARAM>(make_drop({L"C:\\a\\\x6587\x4EF6.txt", L"C:\\b.bin"})),
                 0);
    publish_dropped_files_sender(nullptr);

    std::optional<FileSendList> got;
    queue->try_receive([&](asio::error_code, FileSendList list) { got = std::move(list); });
    ASSERT_TRUE(got);
    const std::vector<std::string> expected{"C:\\a\\\xE6\x96\x87\xE4\xBB\xB6.txt", "C:\\b.bin"};
    EXPECT_EQ(got->paths, expected);
    EXPECT_FALSE(got->from_backlog);
}

}  // namespace
}  // namespace qv::viewer
