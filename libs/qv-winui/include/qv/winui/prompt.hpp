#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "qv/winui/dismissal.hpp"

namespace qv::winui {

// Size of the prompt window, in pixels (not scaled for DPI).
inline constexpr int prompt_width = 392;
inline constexpr int prompt_height = 158;
// The longest answer, in UTF-16 units; longer input is cut here.
inline constexpr int prompt_max_units = 511;

struct WindowOrigin {
    int x = 0;
    int y = 0;
    friend bool operator==(const WindowOrigin&, const WindowOrigin&) = default;
};

// Where the prompt goes on a screen of this size: centred across, a third of
// the free height from the top, never off the top-left edge.
WindowOrigin prompt_origin(int screen_width, int screen_height);

// Windows only. Shows a one-line text prompt (window class "QvPromptDlg") and
// runs the calling thread's messages until it is answered; the thread's other
// windows keep working meanwhile. The typed text (possibly empty) after
// "确定" or Enter; nothing after "取消", Esc, closing the window, a window
// that could not be made, or WM_QUIT (which is posted again for the caller's
// own loop). `password` masks the typed characters.
std::optional<std::string> prompt_text(std::string_view title, std::string_view label, bool password);
// That prompt, which `dismissal` may take down from another thread: nothing
// then, whatever was typed.
std::optional<std::string> dismissible_prompt_text(std::string_view title, std::string_view label, bool password,
                                                   Dismissal& dismissal);

}  // namespace qv::winui
