#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "qv/core/utf.hpp"
#include "qv/winui/prompt.hpp"
#include "qv/winui/prompt_win.hpp"

namespace qv::winui {
namespace {

const wchar_t* const prompt_class = L"QvPromptDlg";
constexpr int input_id = 100;

// One open prompt, owned by the call that shows it; its window reaches it
// through the user-data slot.
struct PromptState {
    std::optional<std::string> answer;
    HWND input = nullptr;
    bool done = false;
};

PromptState* state_of(HWND window) { return reinterpret_cast<PromptState*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

void finish(HWND window, PromptState& state) {
    state.done = true;
    DestroyWindow(window);
}

LRESULT CALLBACK prompt_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    PromptState* const state = state_of(window);
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_COMMAND) {
        const WORD id = LOWORD(wparam);
        if (id == IDOK) {
            wchar_t typed[prompt_max_units + 1] = {};
            const int length = GetWindowTextW(state->input, typed, prompt_max_units + 1);
            state->answer = wide_to_utf8(std::wstring_view(typed, static_cast<std::size_t>(std::max(length, 0))));
            finish(window, *state);
        } else if (id == IDCANCEL) {
            finish(window, *state);
        }
        return 0;
    }
    if (message == WM_CLOSE) {
        finish(window, *state);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Once per process; a function-local static so that a second thread never
// creates its prompt before the first has finished registering.
void register_prompt_class() {
    static const bool registered = [] {
        register_dialog_class(prompt_class, prompt_wndproc);
        return true;
    }();
    (void)registered;
}

}  // namespace

// Enter answers and Esc cancels from inside the edit field, which would
// otherwise swallow both keys.
LRESULT CALLBACK prompt_edit_proc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_KEYDOWN && (wparam == VK_RETURN || wparam == VK_ESCAPE)) {
        const WPARAM command = wparam == VK_RETURN ? IDOK : IDCANCEL;
        if (const HWND parent = GetParent(edit)) PostMessageW(parent, WM_COMMAND, command, 0);
        return 0;
    }
    const auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(edit, GWLP_USERDATA));
    if (previous != nullptr) return CallWindowProcW(previous, edit, message, wparam, lparam);
    return DefWindowProcW(edit, message, wparam, lparam);
}

void register_dialog_class(const wchar_t* class_name, WNDPROC procedure) {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(1));
    if (window_class.hIcon == nullptr) window_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = class_name;
    RegisterClassW(&window_class);
}

HWND create_dialog_window(const wchar_t* class_name, std::string_view title, WindowOrigin origin, int width,
                          int height) {
    return CreateWindowExW(WS_EX_DLGMODALFRAME, class_name, utf8_to_wide(title).c_str(), WS_CAPTION | WS_SYSMENU,
                           origin.x, origin.y, width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

HWND add_dialog_control(HWND dialog, const wchar_t* control_class, const std::wstring& text, DWORD ex_style,
                        DWORD style, RECT place, int id) {
    const HWND control = CreateWindowExW(
        ex_style, control_class, text.c_str(), WS_CHILD | WS_VISIBLE | style, place.left, place.top, place.right,
        place.bottom, dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (control != nullptr) {
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    }
    return control;
}

HWND add_dialog_edit(HWND dialog, const std::wstring& text, DWORD style, RECT place, int id) {
    const HWND edit =
        add_dialog_control(dialog, L"EDIT", text, WS_EX_CLIENTEDGE, WS_TABSTOP | ES_AUTOHSCROLL | style, place, id);
    if (edit == nullptr) return nullptr;
    const LONG_PTR previous = SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(prompt_edit_proc));
    SetWindowLongPtrW(edit, GWLP_USERDATA, previous);
    return edit;
}

bool run_dialog(HWND dialog, HWND focus, const std::function<bool()>& answered, bool dialog_keys) {
    ShowWindow(dialog, SW_SHOW);
    SetForegroundWindow(dialog);
    SetFocus(focus);
    MSG message;
    for (;;) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // Interrupted: no window left behind with a pointer to the
            // caller's state, and the quit goes on to the loop that asked for it.
            SetWindowLongPtrW(dialog, GWLP_USERDATA, 0);
            DestroyWindow(dialog);
            if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (!dialog_keys || !IsWindow(dialog) || !IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (answered()) return true;
    }
}

namespace {

constexpr int label_width = 356;
constexpr int label_line_height = 20;

// The label's height at its width in the dialog's font: an instruction too
// long for one line wraps onto more and the window grows, rather than the
// label being cut at its first line.
int label_height(const std::wstring& label) {
    const HDC screen = GetDC(nullptr);
    if (screen == nullptr) return label_line_height;
    const HGDIOBJ before = SelectObject(screen, GetStockObject(DEFAULT_GUI_FONT));
    RECT needed{0, 0, label_width, 0};
    DrawTextW(screen, label.c_str(), -1, &needed, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(screen, before);
    ReleaseDC(nullptr, screen);
    return std::max(label_line_height, static_cast<int>(needed.bottom - needed.top) + 2);
}

std::optional<std::string> show_prompt(std::string_view title, std::string_view label, bool password,
                                       Dismissal* dismissal) {
    register_prompt_class();
    const WindowOrigin origin = prompt_origin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    const std::wstring label_text = utf8_to_wide(label);
    const int label_tall = label_height(label_text);
    const int grown = label_tall - label_line_height;
    const HWND window = create_dialog_window(prompt_class, title, origin, prompt_width, prompt_height + grown);
    if (window == nullptr) return std::nullopt;

    PromptState state;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
    add_dialog_control(window, L"STATIC", label_text, 0, SS_EDITCONTROL, {14, 14, label_width, label_tall}, 0);
    state.input =
        add_dialog_edit(window, L"", password ? ES_PASSWORD : 0, {14, 40 + grown, label_width, 26}, input_id);
    add_dialog_control(window, L"BUTTON", L"确定", 0, WS_TABSTOP | BS_DEFPUSHBUTTON, {220, 82 + grown, 72, 28}, IDOK);
    add_dialog_control(window, L"BUTTON", L"取消", 0, WS_TABSTOP, {298, 82 + grown, 72, 28}, IDCANCEL);
    if (dismissal != nullptr) dismissal->showing(window);
    const bool answered = run_dialog(
        window, state.input, [&state] { return state.done; }, false);
    if (dismissal != nullptr) {
        dismissal->showing(nullptr);
        // An OK that crossed the take-down answers a question nobody asks any more.
        if (dismissal->dismissed()) return std::nullopt;
    }
    if (!answered) return std::nullopt;
    return state.answer;
}

}  // namespace

std::optional<std::string> prompt_text(std::string_view title, std::string_view label, bool password) {
    return show_prompt(title, label, password, nullptr);
}

std::optional<std::string> dismissible_prompt_text(std::string_view title, std::string_view label, bool password,
                                                   Dismissal& dismissal) {
    return show_prompt(title, label, password, &dismissal);
}

}  // namespace qv::winui
