// Outside Windows there is no local keyboard or clipboard: nothing is down,
// and a clipboard text cannot be set.
#include "input/input_task.hpp"

namespace qv::viewer {

InputEdges system_input_edges(std::function<bool()> hook_installed) {
    InputEdges edges;
    edges.key_down = [](std::uint16_t) { return false; };
    edges.hook_installed = std::move(hook_installed);
    edges.set_clipboard_text = [](std::string_view) { return false; };
    return edges;
}

}  // namespace qv::viewer
