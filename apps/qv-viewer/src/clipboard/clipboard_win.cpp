/*
 * Connects the clipboard channel to the Windows clipboard, its watcher, toasts and the picture
 * window. The functions keep no state; the window's handle is read afresh at each call, so a
 * window not yet published counts as hidden.
 */
#include <windows.h>

#include "clipboard/clipboard_task.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_watcher.hpp"
#include "qv/winui/toast.hpp"
#include "video/decode_path.hpp"

namespace qv::viewer {

ViewerClipboard system_viewer_clipboard() {
    ViewerClipboard clipboard;
    clipboard.get_text = [] { return winui::clipboard_get_text(); };
    clipboard.set_text = [](std::string_view text) { return winui::clipboard_set_text(text); };
    clipboard.get_files = [] { return winui::clipboard_get_files(); };
    clipboard.start_watcher = [](std::function<void()> on_change) -> std::shared_ptr<void> {
        auto watcher = winui::start_clipboard_watcher(std::move(on_change));
        if (!watcher) return nullptr;
        // As a shared_ptr<void> it still remembers the watcher's real type, so dropping the last
        // reference destroys the watcher properly.
        return std::make_shared<winui::ClipboardWatcher>(std::move(*watcher));
    };
    clipboard.window_visible = [] {
        const auto window = static_cast<HWND>(viewer_hwnd.load());
        return window != nullptr && IsWindowVisible(window) != FALSE;
    };
    clipboard.notify = [](std::string_view title, std::string_view body) { winui::notify(title, body); };
    return clipboard;
}

}  // namespace qv::viewer
