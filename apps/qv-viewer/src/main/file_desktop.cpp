#include "main/file_desktop.hpp"

#include <fmt/format.h>

#include "qv/core/utf.hpp"

namespace qv::viewer {

std::string console_safe(std::string_view text) {
    // Invalid UTF-8 is replaced first, so the walk below sees whole characters.
    const std::string valid = is_valid_utf8(text) ? std::string(text) : utf16_to_utf8(utf8_to_utf16(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080..U+009F, the C1 controls (CSI among them).
            out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned char>(valid[i + 1]));
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

}  // namespace qv::viewer
