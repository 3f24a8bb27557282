// Outside Windows there is no clipboard to keep in step: the watcher never
// starts, so the channel says so and ends.
#include "channels/clipboard_channel.hpp"

namespace qv::host {

ClipboardAccess system_clipboard() {
    ClipboardAccess clipboard;
    clipboard.get_files = [] { return std::optional<std::vector<std::string>>{}; };
    clipboard.get_text = [] { return std::optional<std::string>{}; };
    clipboard.set_text = [](std::string_view) { return false; };
    clipboard.start_watcher = [](std::function<void()>) { return std::shared_ptr<void>{}; };
    return clipboard;
}

}  // namespace qv::host
