#include "clipboard_channel.hpp"
#include "qv/winui/clipboard.hpp"
#include "qv/winui/clipboard_watcher.hpp"

namespace qv::host {

ClipboardAccess system_clipboard() {
    ClipboardAccess clipboard;
    clipboard.holds_files = [] { return winui::clipboard_get_files().has_value(); };
    clipboard.get_text = [] { return winui::clipboard_get_text(); };
    clipboard.set_text = [](std::string_view text) { return winui::clipboard_set_text(text); };
    clipboard.start_watcher = [](std::function<void()> on_change) -> std::shared_ptr<void> {
        auto watcher = winui::start_clipboard_watcher(std::move(on_change));
        if (!watcher) return nullptr;
        return std::make_shared<winui::ClipboardWatcher>(std::move(*watcher));
    };
    return clipboard;
}

}  // namespace qv::host
