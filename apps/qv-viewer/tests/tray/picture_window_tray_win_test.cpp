// The real picture window under Windows (Wine with Xvfb): its procedure
// routes the notification icon's clicks and the menu's commands, and the
// viewer's toasts sit at its client area's top right, follow it, go back to
// the work area's corner when it is hidden and tell the keyboard hook while
// a request is up. Pictures are saved beside the test program.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/window_picture.hpp"
#include "qv/winui/toast.hpp"
#include "qv/winui/toast_win.hpp"
#include "tray/toast_anchor_win.hpp"
#include "tray/tray_menu.hpp"
#include "tray_test_support_win.hpp"
#include "window/hook_cells.hpp"
#include "window/viewer_window.hpp"

namespace qv::viewer {
namespace {

using namespace tray_test;

class PictureWindowTray : public TrayTest {
protected:
    void SetUp() override {
        auto started = start_viewer_window(
            ViewerWindowArgs{.output = ViewerOutput{[](std::string_view) {}, [](std::string_view) {}},
                             .routes = WindowRoutes{.tray_notify = on_tray_notify, .menu_command = on_menu_command}});
        ASSERT_TRUE(started) << started.error().display();
        window_.emplace(std::move(*started));
        hwnd_ = static_cast<HWND>(window_->handle());
    }
    void TearDown() override { window_.reset(); }

    std::optional<ViewerWindow> window_;
    HWND hwnd_ = nullptr;
};

TEST_F(PictureWindowTray, TheIconAndTheMenuReachTheirHandlers) {
    // A right click on the icon opens the menu for this window.
    PostMessageW(hwnd_, wm_tray_notify, 0, WM_RBUTTONUP);
    HWND menu_window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (menu_window = shown_menu()) != nullptr; }));
    const auto lines = read_menu(menu_of(menu_window));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "隐藏画面窗口");
    EXPECT_EQ(lines.back(), "退出");
    EXPECT_TRUE(qv::testing::save_window_picture(menu_window, picture_path("picture-window-pictures", "menu.png")));
    press(menu_window, VK_ESCAPE);
    ASSERT_TRUE(wait_until([] { return shown_menu() == nullptr; }));

    // A choice arrives as WM_COMMAND: stored at once and queued for the session.
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(menu_plan_low, 0), 0);
    EXPECT_TRUE(wait_until([] { return current_plan.load() == 1; }));
    EXPECT_EQ(menu_queue_.queued(), std::vector<MenuCommand>{menu_plan_low});

    // A left click hides the window, showing it again is a menu command.
    PostMessageW(hwnd_, wm_tray_notify, 0, WM_LBUTTONUP);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(hwnd_); }));
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(menu_toggle_window, 0), 0);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd_) != FALSE; }));

    // "退出" ends the window thread: the window is gone, the handles cleared.
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(menu_quit, 0), 0);
    EXPECT_TRUE(wait_until([&] { return IsWindow(hwnd_) == FALSE; }));
    EXPECT_EQ(toast_anchor_hwnd.load(), nullptr);
}

int scale() { return winui::toast_scale(GetDpiForSystem()); }
int S(int n) { return winui::toast_px(n, scale()); }

RECT toast_rect() {
    RECT rect{};
    GetWindowRect(winui::toast_window(), &rect);
    return rect;
}

RECT client_on_screen(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
}

// The toast at rest with its right side `margin` inside `right` and its top at `top`.
bool toast_rests_at(int right, int top) {
    return wait_until([&] {
        const RECT r = toast_rect();
        return IsWindowVisible(winui::toast_window()) && r.right == right - S(16) && r.top == top;
    });
}

TEST_F(PictureWindowTray, ToastsSitAtThePictureWindowAndFollowIt) {
    install_viewer_toasts();
    SetWindowPos(hwnd_, nullptr, 40, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    winui::show_toast(winui::ToastRequest{"已连接", "画面 1920×1080 · 60 帧", {}, {}, {}, 4});
    RECT client = client_on_screen(hwnd_);
    ASSERT_TRUE(toast_rests_at(client.right, client.top + S(16)))
        << "toast at " << toast_rect().left << "," << toast_rect().top << " client right " << client.right;
    EXPECT_TRUE(qv::testing::save_window_picture(hwnd_, picture_path("picture-window-pictures", "window.png")));
    EXPECT_TRUE(qv::testing::save_window_picture(winui::toast_window(),
                                                 picture_path("picture-window-pictures", "toast-at-window.png")));

    // Moved while the toast is shown: the toast follows at the next tick.
    SetWindowPos(hwnd_, nullptr, 10, 120, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    client = client_on_screen(hwnd_);
    EXPECT_TRUE(toast_rests_at(client.right, client.top + S(16)));

    // Hidden (as by the tray): back to the work area's corner, 52s below its top.
    ShowWindow(hwnd_, SW_HIDE);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    EXPECT_TRUE(toast_rests_at(area.right, area.top + S(52)));
    ShowWindow(hwnd_, SW_SHOW);
    EXPECT_TRUE(wait_until([] { return !IsWindowVisible(winui::toast_window()); }));
}

TEST_F(PictureWindowTray, ARequestOnScreenRaisesTheHooksFlagUntilItConcludes) {
    install_viewer_toasts();
    toast_request_shown = false;
    auto answered = std::make_shared<std::atomic<int>>(-1);
    winui::ToastRequest request{"发送 2 个文件给被控端？",
                                "报告.docx 等",
                                "发送",
                                "取消",
                                winui::ToastCompletion([answered](bool ok) { *answered = ok ? 1 : 0; }),
                                2};
    winui::show_toast(std::move(request));
    EXPECT_TRUE(wait_until([] { return toast_request_shown.load(); }));
    const RECT client = client_on_screen(hwnd_);
    EXPECT_TRUE(toast_rests_at(client.right, client.top + S(16)));
    ASSERT_TRUE(wait_until([&] { return answered->load() >= 0; }));
    EXPECT_EQ(answered->load(), 0) << "timed out";
    EXPECT_FALSE(toast_request_shown.load());
}

}  // namespace
}  // namespace qv::viewer
