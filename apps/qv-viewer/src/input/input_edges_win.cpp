/*
 * Backs the input task's view of the local machine with Win32 and the toolkit's clipboard.
 */
#include <windows.h>

#include "input/input_task.hpp"
#include "qv/winui/clipboard.hpp"

namespace qv::viewer {

InputEdges system_input_edges(std::function<bool()> hook_installed) {
    InputEdges edges;
    // Only the high bit means down now; the mask drops the rest.
    edges.key_down = [](std::uint16_t vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
    edges.hook_installed = std::move(hook_installed);
    edges.set_clipboard_text = [](std::string_view text) { return winui::clipboard_set_text(text); };
    return edges;
}

}  // namespace qv::viewer
