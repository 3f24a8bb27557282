#pragma once
// The Win32 side of the text prompt that other hand-built dialogs share: the
// window class, the controls, Enter and Esc in edit fields, and the modal
// message loop.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include "qv/winui/prompt.hpp"

namespace qv::winui {

// Subclass procedure of an edit field in a hand-built dialog: Enter posts
// WM_COMMAND 1 (OK) and Esc WM_COMMAND 2 (Cancel) to the parent window and
// the key goes no further; everything else goes to the edit's previous
// procedure, which the caller keeps in the edit's GWLP_USERDATA.
LRESULT CALLBACK prompt_edit_proc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam);

// Registers a dialog window class with the program's icon (else the
// system's), the arrow cursor and the window background; a class that exists
// already is kept.
void register_dialog_class(const wchar_t* class_name, WNDPROC procedure);

// A top-level dialog window of the class at `origin`, not yet shown; null
// when it cannot be made.
HWND create_dialog_window(const wchar_t* class_name, std::string_view title, WindowOrigin origin, int width,
                          int height);

// A visible child control in the dialog font, at `place` (left, top, width,
// height); null when it cannot be made.
HWND add_dialog_control(HWND dialog, const wchar_t* control_class, const std::wstring& text, DWORD ex_style,
                        DWORD style, RECT place, int id);

// A bordered one-line edit field whose Enter and Esc answer the dialog
// (prompt_edit_proc); `style` adds to WS_TABSTOP | ES_AUTOHSCROLL.
HWND add_dialog_edit(HWND dialog, const std::wstring& text, DWORD style, RECT place, int id);

// Shows the dialog, puts the focus on `focus`, and runs the calling thread's
// messages until `answered` says so: true. Interrupted first (WM_QUIT or a
// failed wait): the window stops reaching its state (GWLP_USERDATA cleared)
// and is destroyed, the quit goes on to the loop that asked for it, and the
// result is false. With `dialog_keys`, Tab and Shift+Tab move between the
// controls that carry WS_TABSTOP.
bool run_dialog(HWND dialog, HWND focus, const std::function<bool()>& answered, bool dialog_keys);

}  // namespace qv::winui
