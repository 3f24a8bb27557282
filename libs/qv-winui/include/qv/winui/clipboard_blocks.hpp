#pragma once
// The memory blocks that carry text and file lists on the Windows clipboard,
// built and read as plain bytes so that a block is never read past its end.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/bytes.hpp"

namespace qv::winui {

// Offset of the first path in a file-drop block (the DROPFILES header size).
inline constexpr std::uint32_t file_drop_header_size = 20;

// CF_UNICODETEXT: the text as UTF-16 units with one terminating 0 unit.
Bytes text_block(std::string_view text);

// The text of a CF_UNICODETEXT block: its units up to the first 0 unit, or up
// to the block's end when it has none; invalid UTF-16 becomes U+FFFD.
std::string text_from_block(std::span<const std::uint8_t> block);

// CF_HDROP: the DROPFILES header (paths at 20, wide) followed by each path as
// UTF-16 with a 0 unit, and one more 0 unit ending the list.
Bytes file_drop_block(std::span<const std::string> paths);

// Converts one path of a block written with 8-bit characters (the system's
// code page) to UTF-8.
using NarrowPathDecoder = std::function<std::string(std::string_view)>;

// The paths of a CF_HDROP block, in order. The list ends at an empty path or
// at the block's end; a header that does not fit, or a path offset beyond
// the block, gives no paths.
std::vector<std::string> paths_from_file_drop(std::span<const std::uint8_t> block,
                                              const NarrowPathDecoder& narrow_to_utf8);

}  // namespace qv::winui
