#include <windows.h>

#include "qv/core/utf.hpp"
#include "qv/winui/warn_box.hpp"

namespace qv::winui {
namespace {

// A message box makes its window inside MessageBoxW; a CBT hook on the
// calling thread sees it activated and hands it to the dismissal. The hook
// carries no pointer of ours, so the dismissal waits in a thread-local.
thread_local Dismissal* box_dismissal = nullptr;

LRESULT CALLBACK box_activation(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_ACTIVATE && box_dismissal != nullptr) box_dismissal->showing(reinterpret_cast<void*>(wparam));
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The hook and the thread-local for the length of one box.
class DismissibleBox {
public:
    explicit DismissibleBox(Dismissal* dismissal) : dismissal_(dismissal) {
        if (dismissal_ == nullptr) return;
        box_dismissal = dismissal_;
        hook_ = SetWindowsHookExW(WH_CBT, box_activation, nullptr, GetCurrentThreadId());
    }
    ~DismissibleBox() {
        if (dismissal_ == nullptr) return;
        if (hook_ != nullptr) UnhookWindowsHookEx(hook_);
        box_dismissal = nullptr;
        dismissal_->showing(nullptr);
    }
    DismissibleBox(const DismissibleBox&) = delete;
    DismissibleBox& operator=(const DismissibleBox&) = delete;

private:
    Dismissal* dismissal_;
    HHOOK hook_ = nullptr;
};

int message_box(std::string_view caption, std::string_view text, UINT style, Dismissal* dismissal = nullptr) {
    if (dismissal != nullptr && dismissal->dismissed()) return IDCANCEL;
    const std::wstring wide_caption = utf8_to_wide(caption);
    const std::wstring wide_text = utf8_to_wide(text);
    const DismissibleBox dismissible(dismissal);
    return MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style);
}

}  // namespace

void warn_box(std::string_view caption, std::string_view text) { message_box(caption, text, MB_OK | MB_ICONWARNING); }

void info_box(std::string_view caption, std::string_view text) {
    message_box(caption, text, MB_OK | MB_ICONINFORMATION);
}

void dismissible_info_box(std::string_view caption, std::string_view text, Dismissal& dismissal) {
    message_box(caption, text, MB_OK | MB_ICONINFORMATION, &dismissal);
}

bool confirm_box(std::string_view caption, std::string_view text) {
    return message_box(caption, text, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDOK;
}

bool dismissible_confirm_box(std::string_view caption, std::string_view text, Dismissal& dismissal) {
    const int answer = message_box(caption, text, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2, &dismissal);
    return answer == IDOK && !dismissal.dismissed();
}

}  // namespace qv::winui
