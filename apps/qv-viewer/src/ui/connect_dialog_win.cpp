#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "qv/core/utf.hpp"
#include "qv/winui/prompt_win.hpp"
#include "ui/connect_dialog.hpp"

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

// The box's whole text (an edit box holds at most its limit, 32767 units by
// default): the answer keeps 255 units, but a refusal counts them all.
std::u16string box_text(HWND box) {
    const int length = GetWindowTextLengthW(box);
    if (length <= 0) return {};
    std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(box, typed.data(), length + 1);
    return std::u16string(typed.begin(), typed.begin() + std::clamp(got, 0, length));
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

}  // namespace

std::optional<ConnectAnswer> run_connect_dialog(std::string_view prefill) {
    // Every call; a class that already exists from an earlier showing is used as it is.
    winui::register_dialog_class(connect_dialog_class, connect_dialog_wnd_proc);
    const winui::WindowOrigin origin =
        connect_dialog_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const HWND window = winui::create_dialog_window(connect_dialog_class, connect_dialog_title, origin,
                                                    connect_dialog_width, connect_dialog_height);
    if (window == nullptr) return std::nullopt;

    DialogWindowState state;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
    auto label = [window](std::string_view text, RECT place) {
        winui::add_dialog_control(window, L"STATIC", utf8_to_wide(text), 0, 0, place, 0);
    };
    auto button = [window](std::string_view text, DWORD style, RECT place, int id) {
        winui::add_dialog_control(window, L"BUTTON", utf8_to_wide(text), 0, WS_TABSTOP | style, place, id);
    };
    label(connect_code_label, {16, 14, 396, 18});
    state.code_edit = winui::add_dialog_edit(window, utf8_to_wide(prefill), 0, {16, 36, 396, 26}, connect_code_id);
    label(connect_password_label, {16, 74, 396, 18});
    state.password_edit = winui::add_dialog_edit(window, L"", ES_PASSWORD, {16, 96, 396, 26}, connect_password_id);
    button(connect_button_text, BS_DEFPUSHBUTTON, {262, 176, 74, 28}, connect_ok_id);
    button(cancel_button_text, 0, {342, 176, 74, 28}, connect_cancel_id);

    // Tab and Shift+Tab between the boxes and buttons; Enter and Esc still
    // end as OK and Cancel.
    if (!winui::run_dialog(
            window, state.code_edit, [&state] { return state.decision.done(); }, true)) {
        return std::nullopt;
    }
    return state.decision.result();
}

}  // namespace qv::viewer
