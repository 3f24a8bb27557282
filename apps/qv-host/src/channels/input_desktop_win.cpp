#include <windows.h>

#include <system_error>
#include <thread>

#include "channels/input_channel.hpp"
#include "qv/winui/elevation.hpp"
#include "qv/winui/thread_name.hpp"
#include "qv/winui/toast.hpp"
#include "system/instance.hpp"
#include "tray/tray_win.hpp"

namespace qv::host {
namespace {

// The toast's accept: the restart asks for consent and ends this instance,
// so it runs on a thread of its own rather than the toast's.
void spawn_elevate_thread(bool accepted) {
    if (!accepted) return;
    try {
        std::thread([] {
            winui::name_this_thread(L"qv-elevate");
            restart_elevated(close_tray_window);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

InputDesktop system_input_desktop() {
    InputDesktop desktop;
    desktop.host_elevated = [] { return winui::is_elevated(); };
    desktop.foreground_elevated = [] { return winui::foreground_window_elevated(); };
    desktop.warn_elevated_foreground = [] {
        winui::ToastRequest request;
        request.title = "这个窗口收不到键鼠";
        request.body = "前台程序是管理员权限，模拟输入被系统拦下 · 重启后即可操作";
        request.accept_label = "立即重启";
        request.cancel_label = "稍后";
        request.on_result = winui::ToastCompletion(std::function<void(bool)>(spawn_elevate_thread));
        request.timeout_secs = 12;
        winui::show_toast(std::move(request));
    };
    desktop.screen_origin = [] {
        return ScreenOrigin{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN)};
    };
    return desktop;
}

}  // namespace qv::host
