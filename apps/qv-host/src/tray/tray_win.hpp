#pragma once
// Windows only: the tray thread "qv-tray" with its invisible window, the
// notification-area icon and the menu.
#include <windows.h>

#include <functional>
#include <string_view>

#include "qv/core/error.hpp"
#include "tray/tray_start.hpp"

namespace qv::host {

inline constexpr UINT WM_TRAY_NOTIFY = WM_APP + 1;
inline constexpr UINT WM_SHOW_CODE_WINDOW = WM_APP + 2;

// The program's icon resource 1, else the system's application icon.
HICON program_icon(HINSTANCE instance);

// Where the tray thread says that it could not make its window (the host
// runs on without a tray): a box, or standard error when someone reads it.
using TrayFailureReport = std::function<void(std::string_view caption, std::string_view text)>;

// Stores the tray context and starts the detached thread.
Result<void> spawn_tray_thread(TrayStart start, TrayFailureReport report_failure);

// The tray window once it exists (never cleared); null before.
HWND tray_hwnd();

// Asks the tray thread to show the main window: at once when its window
// exists, else as soon as it does (a tray that starts slowly loses nothing).
void request_main_window();

// Posts WM_CLOSE to the tray window when there is one: the tray ends and
// raises the exit flag.
void close_tray_window();

}  // namespace qv::host
