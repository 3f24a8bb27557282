/*
 * Creates a topmost popup with a push button and an edit box, and records the input that reaches
 * them. Two static window procedures find their object through the pointer stored in
 * GWLP_USERDATA: the popup's counts button clicks, the edit's logs key messages and then lets the
 * stock edit control handle them. The records change only as messages are dispatched on the thread
 * that created the windows, so that thread must pump messages before the results are read.
 */
#include "control_window_win.hpp"

#include "test_window.hpp"

namespace qv::testing {

namespace {

constexpr wchar_t class_name[] = L"QvControlTarget";
constexpr int button_id = 101;
constexpr int edit_id = 102;

void register_class() {
    // The static local runs the registration once per process; later windows reuse the class.
    static const bool registered = [] {
        WNDCLASSEXW cls{sizeof cls};
        cls.lpfnWndProc = DefWindowProcW;  // replaced per window below
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        cls.lpszClassName = class_name;
        return RegisterClassExW(&cls) != 0;
    }();
    (void)registered;
}

ControlWindow* owner_of(HWND hwnd) { return reinterpret_cast<ControlWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

}  // namespace

ControlWindow::ControlWindow(RECT area) {
    register_class();
    window_ = win::unique_window(CreateWindowExW(WS_EX_TOPMOST, class_name, L"control target", WS_POPUP | WS_VISIBLE,
                                                 area.left, area.top, area.right - area.left, area.bottom - area.top,
                                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    // The windows hold a raw pointer to this object, so it must stay at one address for as long as
    // they exist.
    SetWindowLongPtrW(window_.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_.get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlWindow::procedure));
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    // A large button in the upper half, so that a click mapped through a
    // scaled picture still lands well inside it; the edit box below.
    button_ = CreateWindowExW(0, L"BUTTON", L"press", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, width / 4, height / 8,
                              width / 2, height / 4, window_.get(), reinterpret_cast<HMENU>(button_id),
                              GetModuleHandleW(nullptr), nullptr);
    // For an 800x600 area this box starts at (100, 300) and measures 600x75, clear of the button,
    // which ends at y = 225.
    edit_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, width / 8,
                            height / 2, width * 3 / 4, height / 8, window_.get(), reinterpret_cast<HMENU>(edit_id),
                            GetModuleHandleW(nullptr), nullptr);
    // Set before the procedure is swapped: with no owner, edit_procedure would bypass the edit
    // control's own handling.
    SetWindowLongPtrW(edit_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    edit_default_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ControlWindow::edit_procedure)));
    take_focus();
    kernel::test::pump_for(std::chrono::milliseconds(300));
}

ControlWindow::~ControlWindow() {
    // Destroyed here, while keys_ and edit_default_ are still alive, because edit_procedure can
    // run during destruction.
    window_ = win::unique_window();
    kernel::test::pump_for(std::chrono::milliseconds(50));
}

RECT ControlWindow::button_on_screen() const {
    RECT rect{};
    GetWindowRect(button_, &rect);
    return rect;
}

std::wstring ControlWindow::text() const {
    // One extra character leaves room for the terminator: "abc" needs 4, GetWindowTextW returns 3,
    // and the resize drops the spare.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(edit_, text.data(), static_cast<int>(text.size()))));
    return text;
}

void ControlWindow::take_focus() {
    SetWindowPos(window_.get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(window_.get());
    SetActiveWindow(window_.get());
    SetFocus(edit_);
}

LRESULT CALLBACK ControlWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // A button notification carries the control id in the low word and the code in the high word.
    if (message == WM_COMMAND && LOWORD(wparam) == button_id && HIWORD(wparam) == BN_CLICKED) {
        if (auto* self = owner_of(hwnd)) ++self->clicks_;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK ControlWindow::edit_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = owner_of(hwnd);
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
        // Auto-repeat adds an entry per repeated key-down.
        self->keys_.push_back({WM_KEYDOWN, wparam, std::chrono::steady_clock::now()});
    } else if (message == WM_KEYUP || message == WM_SYSKEYUP) {
        self->keys_.push_back({WM_KEYUP, wparam, std::chrono::steady_clock::now()});
    }
    return CallWindowProcW(self->edit_default_, hwnd, message, wparam, lparam);
}

}  // namespace qv::testing
