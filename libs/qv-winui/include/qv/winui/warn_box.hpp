#pragma once
#include <string_view>

#include "qv/winui/dismissal.hpp"

namespace qv::winui {

// Windows only. A modal message box with no owner, the OK button and the
// warning icon; returns when the user closes it.
void warn_box(std::string_view caption, std::string_view text);

// Windows only. The same with the information icon.
void info_box(std::string_view caption, std::string_view text);
// That box, which `dismissal` may take down from another thread.
void dismissible_info_box(std::string_view caption, std::string_view text, Dismissal& dismissal);

// Windows only. The same with the warning icon and the buttons OK and Cancel,
// Cancel the default; true when the user chose OK.
bool confirm_box(std::string_view caption, std::string_view text);
// That box, which `dismissal` may take down from another thread (false then).
bool dismissible_confirm_box(std::string_view caption, std::string_view text, Dismissal& dismissal);

}  // namespace qv::winui
