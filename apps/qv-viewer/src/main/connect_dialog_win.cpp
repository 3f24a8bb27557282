#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "main/connect_dialog.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/prompt_win.hpp"

namespace qv::viewer {
namespace {

const wchar_t* const connect_dialog_class = L"QvConnectDlg";

// Lives on the stack of run_connect_dialog for the whole dialog; the window
// reaches it through its user-data slot.
struct DialogWindowState {
    ConnectDialogState decision;
    HWND code_edit = nullptr;
    HWND password_edit = nullptr;
};

DialogWindowState* state_of(HWND window) {
    return reinterpret_cast<DialogWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// At most 255 units, as the answer keeps; GetWindowTextW cuts there itself.
std::u16string box_text(HWND box) {
    wchar_t typed[connect_field_max_units + 1] = {};
    const int length = GetWindowTextW(box, typed, static_cast<int>(connect_field_max_units + 1));
    return std::u16string(typed, typed + (length > 0 ? length : 0));
}

LRESULT CALLBACK connect_dialog_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    DialogWindowState* const state = state_of(window);
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_COMMAND) {
        const auto read_fields = [state] {
            auto code = box_text(state->code_edit);
            auto password = box_text(state->password_edit);
            return std::pair{std::move(code), std::move(password)};
        };
        if (state->decision.on_command(LOWORD(wparam), read_fields)) DestroyWindow(window);
        return 0;
    }
    if (message == WM_CLOSE) {
        state->decision.on_close();
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Every call; a class that already exists from an earlier showing is used as it is.
void register_dialog_class() {
    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = connect_dialog_wnd_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(1));
    if (window_class.hIcon == nullptr) window_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = connect_dialog_class;
    RegisterClassW(&window_class);
}

HFONT dialog_font() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

HMENU control_id(int id) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)); }

// A label or button; a control that cannot be made is simply missing.
void create_dialog_control(HWND dialog, const wchar_t* control_class, std::string_view text, DWORD style, int x,
                           int y, int width, int height, int id) {
    const HWND control = CreateWindowExW(0, control_class, utf8_to_wide(text).c_str(), style, x, y, width, height,
                                         dialog, control_id(id), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(dialog_font()), TRUE);
}

// An edit box whose Enter and Esc answer the dialog (the toolkit's subclass).
HWND create_dialog_edit(HWND dialog, const std::wstring& text, DWORD extra_style, int y, int id) {
    const HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", text.c_str(),
                                      WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | extra_style, 16, y, 396,
                                      26, dialog, control_id(id), GetModuleHandleW(nullptr), nullptr);
    if (edit == nullptr) return nullptr;
    SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(dialog_font()), TRUE);
    const LONG_PTR previous = SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(winui::prompt_edit_proc));
    SetWindowLongPtrW(edit, GWLP_USERDATA, previous);
    return edit;
}

}  // namespace

std::optional<ConnectAnswer> run_connect_dialog(std::string_view prefill) {
    register_dialog_class();
    const winui::WindowOrigin origin = connect_dialog_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const HWND window =
        CreateWindowExW(WS_EX_DLGMODALFRAME, connect_dialog_class, utf8_to_wide(connect_dialog_title).c_str(),
                        WS_CAPTION | WS_SYSMENU, origin.x, origin.y, connect_dialog_width, connect_dialog_height,
                        nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) return std::nullopt;

    DialogWindowState state;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
    create_dialog_control(window, L"STATIC", connect_code_label, WS_CHILD | WS_VISIBLE, 16, 14, 396, 18, 0);
    state.code_edit = create_dialog_edit(window, utf8_to_wide(prefill), 0, 36, connect_code_id);
    create_dialog_control(window, L"STATIC", connect_password_label, WS_CHILD | WS_VISIBLE, 16, 74, 396, 18, 0);
    state.password_edit = create_dialog_edit(window, L"", ES_PASSWORD, 96, connect_password_id);
    create_dialog_control(window, L"BUTTON", connect_button_text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                          262, 176, 74, 28, connect_ok_id);
    create_dialog_control(window, L"BUTTON", cancel_button_text, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 342, 176, 74, 28,
                          connect_cancel_id);

    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(state.code_edit);

    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // Interrupted while shown: no answer, and no window left behind
            // that still points at this call's state.
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
            if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
            return std::nullopt;
        }
        // Tab and Shift+Tab between the boxes and buttons, which carry
        // WS_TABSTOP for it; Enter and Esc still end as OK and Cancel.
        if (!IsWindow(window) || !IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (state.decision.done()) return state.decision.result();
    }
}

}  // namespace qv::viewer
