// Outside Windows there is no clipboard to keep in step: the watcher never
// starts, so the channel says so and ends.
#include "clipboard/clipboard_task.hpp"

namespace qv::viewer {

ViewerClipboard system_viewer_clipboard() {
    ViewerClipboard clipboard;
    clipboard.get_text = [] { return std::optional<std::string>{}; };
    clipboard.set_text = [](std::string_view) { return false; };
    clipboard.get_files = [] { return std::optional<std::vector<std::string>>{}; };
    clipboard.start_watcher = [](std::function<void()>) { return std::shared_ptr<void>{}; };
    clipboard.window_visible = [] { return false; };
    return clipboard;
}

}  // namespace qv::viewer
