#include "file_desk.hpp"

#include <fmt/format.h>

namespace qv::host {

std::string printable_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\x{:02x}", byte);
            continue;
        }
        // C1 controls are U+0080..U+009F: the UTF-8 pair C2 80..C2 9F.
        if (byte == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:02x}}}", next);
                ++i;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

}  // namespace qv::host
