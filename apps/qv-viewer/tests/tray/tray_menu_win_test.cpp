// The tray menu under Windows (Wine with Xvfb) on a picture-window stand-in
// whose procedure routes the notification icon's messages and WM_COMMAND as
// the picture window does: the menu opened by a right click, read back and
// driven by keys, left clicks hiding and showing the window, "退出" ending
// its loop. Pictures of the menu are saved beside the test program.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/window_picture.hpp"
#include "tray/tray_menu.hpp"
#include "tray_test_support_win.hpp"

namespace qv::viewer {
namespace {

using namespace tray_test;

constexpr UINT wm_tray_notify = 0x8001;

LRESULT CALLBACK stand_in_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == wm_tray_notify) return on_tray_notify(window, static_cast<std::uint32_t>(lparam));
    if (message == WM_COMMAND) return on_menu_command(window, LOWORD(wparam));
    return DefWindowProcW(window, message, wparam, lparam);
}

// The picture window's stand-in on a thread of its own, like "qv-viewer-ui".
class StandIn {
public:
    StandIn() {
        std::promise<HWND> made;
        auto made_future = made.get_future();
        thread_ = std::thread([this, &made] {
            thread_id_ = GetCurrentThreadId();
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = stand_in_procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
            wc.lpszClassName = L"QvTrayMenuTestWindow";
            RegisterClassExW(&wc);
            HWND window = CreateWindowExW(0, wc.lpszClassName, L"Quillvane（远程画面）", WS_OVERLAPPEDWINDOW, 100, 100,
                                          640, 360, nullptr, nullptr, wc.hInstance, nullptr);
            ShowWindow(window, SW_SHOW);
            made.set_value(window);
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            loop_ended_ = true;
            DestroyWindow(window);
        });
        window_ = made_future.get();
    }
    ~StandIn() {
        if (!loop_ended_) PostMessageW(window_, WM_QUIT, 0, 0);
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND window() const { return window_; }
    bool loop_ended() const { return loop_ended_; }

private:
    HWND window_ = nullptr;
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> loop_ended_{false};
    std::thread thread_;
};

std::filesystem::path picture_path(const char* name) { return tray_test::picture_path("tray-menu-pictures", name); }

class TrayMenuWin : public TrayTest {
protected:
    std::vector<MenuCommand> queued() { return menu_queue_.queued(); }
};

TEST_F(TrayMenuWin, RightClickOpensTheMenuWithTheCurrentChoicesAndKeysChooseAPlan) {
    StandIn stand_in;
    PostMessageW(stand_in.window(), wm_tray_notify, 0, WM_RBUTTONUP);
    HWND menu_window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (menu_window = shown_menu()) != nullptr; }));
    const HMENU menu = menu_of(menu_window);
    ASSERT_NE(menu, nullptr);
    const std::vector<std::string> expected = {
        "隐藏画面窗口",
        "---",
        "画面清晰度",
        "  1080P 高清（码率 100%，画质优先）",
        "  1080P 高帧率（码率 100%，最高 35 帧）",
        "  1080P 标清（分辨率不变，码率约 60%） ✓",
        "  720P 标清（降到 720p，码率约 25%）",
        "---",
        "接收剪贴板文件前先询问",
        "提示气泡：缩小（只留确认提示）",
        "---",
        "退出",
    };
    EXPECT_EQ(read_menu(menu), expected);
    EXPECT_TRUE(qv::testing::save_window_picture(menu_window, picture_path("tray-menu.png")));

    // Down to the submenu, into it, down to "720P 标清" and Enter.
    press(menu_window, VK_DOWN);
    press(menu_window, VK_DOWN);
    press(menu_window, VK_RIGHT);
    HWND submenu_window = nullptr;
    ASSERT_TRUE(wait_until([&] {
        for (HWND w = FindWindowW(L"#32768", nullptr); w != nullptr;
             w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
            if (w != menu_window && IsWindowVisible(w)) submenu_window = w;
        }
        return submenu_window != nullptr;
    }));
    EXPECT_TRUE(qv::testing::save_window_picture(submenu_window, picture_path("tray-menu-quality.png")));
    for (int i = 0; i < 3; ++i) press(submenu_window, VK_DOWN);
    press(submenu_window, VK_RETURN);
    ASSERT_TRUE(wait_until([] { return shown_menu() == nullptr; }));

    EXPECT_TRUE(wait_until([] { return current_plan.load() == 1; })) << "the choice counts at once";
    EXPECT_EQ(queued(), std::vector<MenuCommand>{menu_plan_low});

    // The next menu shows the new plan checked.
    PostMessageW(stand_in.window(), wm_tray_notify, 0, WM_RBUTTONUP);
    ASSERT_TRUE(wait_until([&] { return (menu_window = shown_menu()) != nullptr; }));
    const auto again = read_menu(menu_of(menu_window));
    ASSERT_EQ(again.size(), expected.size());
    EXPECT_EQ(again[5], "  1080P 标清（分辨率不变，码率约 60%）");
    EXPECT_EQ(again[6], "  720P 标清（降到 720p，码率约 25%） ✓");
    press(menu_window, VK_ESCAPE);
    ASSERT_TRUE(wait_until([] { return shown_menu() == nullptr; }));
    EXPECT_EQ(queued(), std::vector<MenuCommand>{}) << "a menu closed without a choice queues nothing";
}

TEST_F(TrayMenuWin, CommandsActOnTheWindow) {
    StandIn stand_in;
    const HWND window = stand_in.window();

    // A left click hides the visible window, the next one shows it again.
    PostMessageW(window, wm_tray_notify, 0, WM_LBUTTONUP);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }));
    PostMessageW(window, wm_tray_notify, 0, WM_LBUTTONDBLCLK);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));
    PostMessageW(window, WM_COMMAND, menu_toggle_window, 0);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }));
    PostMessageW(window, WM_COMMAND, menu_toggle_window, 0);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));

    // The confirmation toggled twice: queued twice, back where it started.
    PostMessageW(window, WM_COMMAND, menu_ask_clip_files, 0);
    PostMessageW(window, WM_COMMAND, menu_ask_clip_files, 0);
    PostMessageW(window, WM_COMMAND, menu_nothing, 0);
    PostMessageW(window, WM_COMMAND, menu_priority_sharpen, 0);
    EXPECT_TRUE(wait_until([] { return current_priority.load() == 0; }));
    EXPECT_FALSE(ask_before_clip_files.load());
    EXPECT_EQ(queued(), (std::vector<MenuCommand>{menu_ask_clip_files, menu_ask_clip_files, menu_priority_sharpen}));

    // "退出" ends the window thread's loop.
    PostMessageW(window, WM_COMMAND, menu_quit, 0);
    EXPECT_TRUE(wait_until([&] { return stand_in.loop_ended(); }));
}

}  // namespace
}  // namespace qv::viewer
