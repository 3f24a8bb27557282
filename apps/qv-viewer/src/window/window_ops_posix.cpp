// No picture window exists off Windows: the session runs headless there.
#include "window/window_ops.hpp"

namespace qv::viewer {

bool window_alive(void* window) { return window != nullptr; }
void set_window_title(void*, std::string_view) {}
void post_window_message(void*, std::uint32_t) {}

}  // namespace qv::viewer
