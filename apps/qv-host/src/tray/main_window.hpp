#pragma once
// Windows only: the host main window, a small card with the connection code,
// the password state, the elevation state, the identity fingerprint to
// compare and the current controller. It
// belongs to the tray thread; other threads only post to it.
#include <windows.h>

namespace qv::host {

inline constexpr const wchar_t* main_window_class = L"QuillvaneHostMain";
inline constexpr int main_client_width = 470;
inline constexpr int main_client_height = 326;

// Tray thread: creates the window when needed, refreshes, shows and raises it.
void show_main_window();
// Any thread: shows the window, through the tray thread.
void show_code_window();
// Any thread: brings every text up to date. Other threads post the request,
// so the caller never waits for the tray thread.
void refresh_main_window();
// The main window, or null.
HWND main_window_handle();

}  // namespace qv::host
