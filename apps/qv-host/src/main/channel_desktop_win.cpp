// The desktop the Windows program hands the channels: token queries, the
// toasts, the elevated restart and the clipboard through the toolkit.
#include "main/channel_desktop_win.hpp"

#include <windows.h>

#include <system_error>
#include <thread>

#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_watcher.hpp"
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

// The question about copied files as a request toast of the toolkit.
class ToolkitToasts final : public session::QuestionToasts {
public:
    void show_question(session::ToastQuestion question, std::function<void(bool)> on_result) override {
        winui::show_toast(winui::ToastRequest{std::move(question.title), std::move(question.body),
                                              std::move(question.accept_label), std::move(question.cancel_label),
                                              winui::ToastCompletion(std::move(on_result)), question.timeout_secs});
    }
};

InputDesktop windows_input_desktop() {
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

// The toolkit's clipboard and its watcher thread "qv-clip-watch".
ClipboardAccess windows_clipboard() {
    ClipboardAccess clipboard;
    clipboard.get_files = [] { return winui::clipboard_get_files(); };
    clipboard.get_text = [] { return winui::clipboard_get_text(); };
    clipboard.set_text = [](std::string_view text) { return winui::clipboard_set_text(text); };
    clipboard.start_watcher = [](std::function<void()> on_change) -> std::shared_ptr<void> {
        auto watcher = winui::start_clipboard_watcher(std::move(on_change));
        if (!watcher) return nullptr;
        return std::make_shared<winui::ClipboardWatcher>(std::move(*watcher));
    };
    clipboard.toasts = std::make_shared<ToolkitToasts>();
    clipboard.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    return clipboard;
}

// The toolkit's toasts and clipboard; received files go to the default folder.
FileDesk windows_file_desk() {
    FileDesk desk;
    desk.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    desk.set_clipboard_files = [](const std::vector<std::string>& paths) { return winui::clipboard_set_files(paths); };
    return desk;
}

}  // namespace

ChannelDesktop windows_channel_desktop() { return {windows_input_desktop(), windows_clipboard(), windows_file_desk()}; }

}  // namespace qv::host
