/*
 * Win32 side of the session's window calls; a null handle is accepted and does nothing.
 */
#include <windows.h>

#include "qv/core/utf.hpp"
#include "window/viewer_wnd_proc_win.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

bool window_alive(void* window) {
    const HWND handle = static_cast<HWND>(window);
    // IsWindow still succeeds during teardown, so the property set on WM_CLOSE is checked too.
    return handle != nullptr && IsWindow(handle) != FALSE && GetPropW(handle, closing_property) == nullptr;
}

void set_window_title(void* window, std::string_view title) {
    if (window == nullptr) return;
    // The named copy supplies the terminating null that a string_view does not promise.
    const std::wstring wide = qv::utf8_to_wide(title);
    SetWindowTextW(static_cast<HWND>(window), wide.c_str());
}

void post_window_message(void* window, std::uint32_t message) {
    if (window != nullptr) PostMessageW(static_cast<HWND>(window), message, 0, 0);
}

}  // namespace qv::viewer
