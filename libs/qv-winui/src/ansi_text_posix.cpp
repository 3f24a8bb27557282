#include "qv/winui/ansi_text.hpp"

namespace qv::winui {

// Only Windows has an ANSI code page: here bytes that are not UTF-8 read as nothing.
std::optional<std::string> ansi_to_utf8(std::string_view) { return std::nullopt; }

}  // namespace qv::winui
