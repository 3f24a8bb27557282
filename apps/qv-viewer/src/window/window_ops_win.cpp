#include <windows.h>

#include "qv/core/utf.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

bool window_alive(void* window) { return window != nullptr && IsWindow(static_cast<HWND>(window)) != FALSE; }

void set_window_title(void* window, std::string_view title) {
    if (window == nullptr) return;
    const std::wstring wide = qv::utf8_to_wide(title);
    SetWindowTextW(static_cast<HWND>(window), wide.c_str());
}

void post_window_message(void* window, std::uint32_t message) {
    if (window != nullptr) PostMessageW(static_cast<HWND>(window), message, 0, 0);
}

}  // namespace qv::viewer
