#include <windows.h>

#include "qv/core/utf.hpp"
#include "qv/winui/warn_box.hpp"

namespace qv::winui {
namespace {

int message_box(std::string_view caption, std::string_view text, UINT style) {
    const std::wstring wide_caption = utf8_to_wide(caption);
    const std::wstring wide_text = utf8_to_wide(text);
    return MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), style);
}

}  // namespace

void warn_box(std::string_view caption, std::string_view text) { message_box(caption, text, MB_OK | MB_ICONWARNING); }

void info_box(std::string_view caption, std::string_view text) {
    message_box(caption, text, MB_OK | MB_ICONINFORMATION);
}

bool confirm_box(std::string_view caption, std::string_view text) {
    return message_box(caption, text, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2) == IDOK;
}

}  // namespace qv::winui
