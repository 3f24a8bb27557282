// The UTF conversions every outside text passes through: the input is read as
// UTF-8 and as UTF-16 (little-endian units); valid text converts both ways
// unchanged, anything else becomes valid text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"

namespace {

// Accepts text whose surrogates all come as a high unit followed at once by a low one; empty text
// passes. The round trip from UTF-16 below is demanded only of such text.
bool is_valid_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The end is tested first, so that text[i + 1] is never read past the last unit. D83D
            // DE00 passes; D83D 0041 fails.
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            // Steps over the low half, which the next turn would otherwise reject as a lone one.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view utf8(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = qv::utf8_to_utf16(utf8);
    const std::string narrow = qv::utf16_to_utf8(wide);
    qv::fuzz::check(qv::is_valid_utf8(narrow), "any bytes become UTF-8");
    if (qv::is_valid_utf8(utf8)) {
        qv::fuzz::check(narrow == utf8, "UTF-8 goes through UTF-16 unchanged");
        qv::fuzz::check(qv::utf8_char_count(utf8) <= utf8.size(), "no more characters than bytes");
    }
    const std::string shown = qv::printable_text(utf8);
    qv::fuzz::check(qv::is_valid_utf8(shown), "printable text is UTF-8");
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8, so that test needs two bytes; 0 stands in
        // after the last.
        const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
        qv::fuzz::check(byte >= 0x20 && byte != 0x7F && !(byte == 0xC2 && next >= 0x80 && next <= 0x9F),
                        "printable text holds no control character");
    }
    const std::string_view trimmed = qv::trim_white_space(utf8);
    qv::fuzz::check(trimmed.data() >= utf8.data() && trimmed.data() + trimmed.size() <= utf8.data() + utf8.size(),
                    "trimming keeps a part of the text");

    // An odd last byte is dropped: 5 bytes give 2 units.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Low byte first, whatever the machine's own order: 3D D8 becomes 0xD83D.
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    const std::string from_units = qv::utf16_to_utf8(units);
    qv::fuzz::check(qv::is_valid_utf8(from_units), "any UTF-16 units become UTF-8");
    // A lone surrogate has no valid UTF-8 form, so it could not come back unchanged.
    if (is_valid_utf16(units))
        qv::fuzz::check(qv::utf8_to_utf16(from_units) == units, "UTF-16 goes through UTF-8 unchanged");
    return 0;
}
