#pragma once
// The toast window's messages and procedures, for the service and its tests.
#include <windows.h>

#include <future>

namespace qv::winui {

inline constexpr const wchar_t* toast_window_class = L"QuillvaneToastWnd";
inline constexpr UINT WM_TOAST_NEXT = WM_APP + 41;
inline constexpr UINT WM_TOAST_CONFIRM = WM_APP + 42;
inline constexpr UINT WM_TOAST_RELAYOUT = WM_APP + 43;
inline constexpr UINT_PTR toast_timer_id = 1;

// The toast window once it exists; null before and after its message loop.
HWND toast_window();

// The body of the thread "qv-toast": makes the toast window, tells `ready`
// whether it exists, publishes it and runs its messages until a WM_QUIT,
// which the program never posts (tests end toast threads of their own so),
// then destroys the window.
void toast_thread_main(std::promise<bool>& ready);

LRESULT CALLBACK toast_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Low-level keyboard hook: a real (not injected) Alt+V confirms the request
// on screen, and neither its press nor its release goes any further.
LRESULT CALLBACK toast_alt_v_hook(int code, WPARAM message, LPARAM key);

}  // namespace qv::winui
