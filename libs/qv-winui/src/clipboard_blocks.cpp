#include "qv/winui/clipboard_blocks.hpp"

#include "qv/core/utf.hpp"

namespace qv::winui {
namespace {

void put_utf16_with_zero(Bytes& out, std::string_view text) {
    for (const char16_t unit : utf8_to_utf16(text)) put_u16_le(out, unit);
    put_u16_le(out, 0);
}

// UTF-16 units from `offset` up to the first 0 unit or the block's end (a
// trailing odd byte is not a unit); `next` is set past the 0 unit.
std::u16string units_until_zero(std::span<const std::uint8_t> block, std::size_t offset, std::size_t& next) {
    std::u16string units;
    std::size_t at = offset;
    while (at + 2 <= block.size()) {
        const std::uint16_t unit = get_u16_le(block.subspan(at, 2));
        at += 2;
        if (unit == 0) break;
        units.push_back(static_cast<char16_t>(unit));
    }
    next = at;
    return units;
}

}  // namespace

Bytes text_block(std::string_view text) {
    Bytes block;
    put_utf16_with_zero(block, text);
    return block;
}

std::string text_from_block(std::span<const std::uint8_t> block) {
    std::size_t ignored = 0;
    return utf16_to_utf8(units_until_zero(block, 0, ignored));
}

Bytes file_drop_block(std::span<const std::string> paths) {
    Bytes block;
    put_u32_le(block, file_drop_header_size);  // pFiles
    put_u32_le(block, 0);                      // drop point x
    put_u32_le(block, 0);                      // drop point y
    put_u32_le(block, 0);                      // fNC
    put_u32_le(block, 1);                      // fWide
    for (const std::string& path : paths) put_utf16_with_zero(block, path);
    put_u16_le(block, 0);
    return block;
}

std::vector<std::string> paths_from_file_drop(std::span<const std::uint8_t> block,
                                              const NarrowPathDecoder& narrow_to_utf8) {
    std::vector<std::string> paths;
    if (block.size() < file_drop_header_size) return paths;
    const std::size_t first = get_u32_le(block.subspan(0, 4));
    const bool wide = get_u32_le(block.subspan(16, 4)) != 0;
    if (first > block.size()) return paths;
    std::size_t at = first;
    if (wide) {
        while (at < block.size()) {
            const std::u16string units = units_until_zero(block, at, at);
            if (units.empty()) break;
            paths.push_back(utf16_to_utf8(units));
        }
    } else {
        while (at < block.size()) {
            std::size_t end = at;
            while (end < block.size() && block[end] != 0) ++end;
            if (end == at) break;
            const std::string_view narrow(reinterpret_cast<const char*>(block.data() + at), end - at);
            paths.push_back(narrow_to_utf8(narrow));
            at = end + 1;
        }
    }
    return paths;
}

}  // namespace qv::winui
