#pragma once
// The Win32 side of the text prompt that other hand-built dialogs share.
#include <windows.h>

namespace qv::winui {

// Subclass procedure of an edit field in a hand-built dialog: Enter posts
// WM_COMMAND 1 (OK) and Esc WM_COMMAND 2 (Cancel) to the parent window and
// the key goes no further; everything else goes to the edit's previous
// procedure, which the caller keeps in the edit's GWLP_USERDATA.
LRESULT CALLBACK prompt_edit_proc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace qv::winui
