#include <windows.h>

#include "qv/core/utf.hpp"
#include "qv/winui/warn_box.hpp"

namespace qv::winui {
namespace {

void message_box(std::string_view caption, std::string_view text, UINT icon) {
    const std::wstring wide_caption = utf8_to_wide(caption);
    const std::wstring wide_text = utf8_to_wide(text);
    MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | icon);
}

}  // namespace

void warn_box(std::string_view caption, std::string_view text) { message_box(caption, text, MB_ICONWARNING); }

void info_box(std::string_view caption, std::string_view text) { message_box(caption, text, MB_ICONINFORMATION); }

}  // namespace qv::winui
