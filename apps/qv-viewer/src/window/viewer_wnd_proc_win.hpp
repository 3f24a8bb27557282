#pragma once
// The picture window's Win32 procedures (window thread only): the window
// procedure of its class, the low-level keyboard hook it installs, and the
// two window measurements the aspect code needs.
#include <windows.h>

#include "window/viewer_window.hpp"
#include "window/window_geometry.hpp"

namespace qv::viewer {

// The routes of the window this thread owns; set by the window thread before
// it creates the window.
extern thread_local WindowRoutes window_routes;

// Set on the picture window by WM_CLOSE: the window counts as gone for the
// session (window_alive) while its thread is still taking it down.
inline constexpr const wchar_t* closing_property = L"QvClosing";

LRESULT CALLBACK viewer_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM record);

// Window size minus client size.
FrameExtra window_frame_extra(HWND window);
// The desktop work area; the whole screen when that is empty or unreadable.
PixelRect work_area();

}  // namespace qv::viewer
