#include <windows.h>

#include <climits>

#include "qv/core/utf.hpp"
#include "qv/winui/ansi_text.hpp"

namespace qv::winui {

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
    if (bytes.empty()) return std::string();
    if (bytes.size() > INT_MAX) return std::nullopt;
    const int size = static_cast<int>(bytes.size());
    // Refuses byte sequences the code page does not define, rather than
    // guessing characters for them.
    const int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), length) != length) {
        return std::nullopt;
    }
    return wide_to_utf8(wide);
}

std::optional<std::string> ansi_to_utf8(std::string_view bytes) {
    // Where the ANSI code page is UTF-8, bytes that are not UTF-8 read in nothing else.
    if (GetACP() == CP_UTF8) return std::nullopt;
    return code_page_to_utf8(bytes, CP_ACP);
}

}  // namespace qv::winui
