#pragma once
// Text saved in the system's ANSI code page, as Notepad on a Chinese Windows
// saves by default (GBK, code page 936), read as UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace qv::winui {

// The bytes read in the system's ANSI code page, as UTF-8; nothing when they
// do not read in it, or where there is no such code page (off Windows, or a
// Windows whose ANSI code page is UTF-8 itself).
std::optional<std::string> ansi_to_utf8(std::string_view bytes);

// Windows only. The bytes read in `code_page`, as UTF-8; nothing when they do
// not read in it.
std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page);

}  // namespace qv::winui
