#pragma once
// Text as an editor saves it with a byte-order mark: Notepad's "Unicode" is
// UTF-16 little-endian with its mark, "Unicode big endian" the other order.
#include <string>
#include <string_view>

#include "qv/core/utf.hpp"

namespace qv::testing {

inline std::string utf16_bytes(std::string_view text, bool big_endian = false) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : utf8_to_utf16(text)) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        bytes += big_endian ? high : low;
        bytes += big_endian ? low : high;
    }
    return bytes;
}

}  // namespace qv::testing
