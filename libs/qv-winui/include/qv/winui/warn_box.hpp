#pragma once
#include <string_view>

namespace qv::winui {

// Windows only. A modal message box with no owner, the OK button and the
// warning icon; returns when the user closes it.
void warn_box(std::string_view caption, std::string_view text);

// Windows only. The same with the information icon.
void info_box(std::string_view caption, std::string_view text);

// Windows only. The same with the warning icon and the buttons OK and Cancel,
// Cancel the default; true when the user chose OK.
bool confirm_box(std::string_view caption, std::string_view text);

}  // namespace qv::winui
