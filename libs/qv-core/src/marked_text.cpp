/*
 * Turns raw file bytes into UTF-8 text, choosing the decoding by the byte order mark at the start.
 * text_by_mark calls decoded, which asks marked_encoding for the kind, strips the mark and
 * validates or converts the rest. Bytes without a mark must already be valid UTF-8, and UTF-32 is
 * recognised only to be refused with a clear message.
 */
#include "qv/core/marked_text.hpp"

#include <optional>

#include "qv/core/utf.hpp"

namespace qv {

namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
// Begins with the UTF-16 little-endian mark: it is checked first.
constexpr std::string_view utf32_little_endian_mark{"\xFF\xFE\0\0", 4};
// The explicit length matters: read as a C string, this literal would end at its first NUL and
// give an empty view, which every input starts with.
constexpr std::string_view utf32_big_endian_mark{"\0\0\xFE\xFF", 4};
constexpr std::string_view utf16_little_endian_mark = "\xFF\xFE";
constexpr std::string_view utf16_big_endian_mark = "\xFE\xFF";

// UTF-16 whose surrogates all come in pairs, as UTF-8; nothing for an odd
// byte count or a lone surrogate, which no editor writes.
std::optional<std::string> utf16_text(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // The cast keeps bytes from 0x80 up from being sign-extended and spoiling the combined
        // unit.
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        // Little-endian bytes 41 00 give 0x00 << 8 | 0x41 = 0x0041, the letter A.
        units.push_back(static_cast<char16_t>(big_endian ? (first << 8 | second) : (second << 8 | first)));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        // A valid pair's low half is skipped below, so a low surrogate met here has no high one
        // before it.
        if (low) return std::nullopt;
        if (!high) continue;
        if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
        ++i;
    }
    return utf16_to_utf8(units);
}

Result<std::string> decoded(std::string_view bytes) {
    switch (marked_encoding(bytes)) {
    case TextEncoding::utf8:
        bytes.remove_prefix(utf8_mark.size());
        if (!is_valid_utf8(bytes)) return fail("它以 UTF-8 的字节顺序标记开头，后面却不是 UTF-8 文本");
        return std::string(bytes);
    case TextEncoding::utf32:
        // Read as UTF-16, UTF-32 would give a NUL after every letter.
        return fail("它以 UTF-32 的字节顺序标记开头，只能读 UTF-8 或 UTF-16 的文本");
    case TextEncoding::utf16_little_endian:
    case TextEncoding::utf16_big_endian: {
        // Both UTF-16 marks are two bytes long, hence substr(2).
        auto text = utf16_text(bytes.substr(2), marked_encoding(bytes) == TextEncoding::utf16_big_endian);
        if (!text) return fail("它以 UTF-16 的字节顺序标记开头，后面却不是完整的 UTF-16 文本");
        return std::move(*text);
    }
    case TextEncoding::unmarked:
        break;
    }
    if (!is_valid_utf8(bytes)) return fail("它不是文本：既不是 UTF-8，也没有 UTF-16 的字节顺序标记");
    return std::string(bytes);
}

}  // namespace

// Input shorter than a mark, including empty input, cannot match it and falls through to unmarked.
TextEncoding marked_encoding(std::string_view bytes) {
    if (bytes.starts_with(utf8_mark)) return TextEncoding::utf8;
    if (bytes.starts_with(utf32_little_endian_mark) || bytes.starts_with(utf32_big_endian_mark)) {
        return TextEncoding::utf32;
    }
    if (bytes.starts_with(utf16_little_endian_mark)) return TextEncoding::utf16_little_endian;
    if (bytes.starts_with(utf16_big_endian_mark)) return TextEncoding::utf16_big_endian;
    return TextEncoding::unmarked;
}

std::string_view encoding_name(TextEncoding encoding) {
    switch (encoding) {
    case TextEncoding::utf8: return "UTF-8（带字节顺序标记）";
    case TextEncoding::utf16_little_endian: return "UTF-16 LE";
    case TextEncoding::utf16_big_endian: return "UTF-16 BE";
    case TextEncoding::utf32: return "UTF-32";
    case TextEncoding::unmarked: break;
    }
    return "UTF-8";
}

Result<std::string> text_by_mark(std::string_view bytes) {
    auto text = decoded(bytes);
    // Checked after decoding, because the raw bytes of ordinary UTF-16 text are full of zeros.
    if (text && text->find('\0') != std::string::npos) return fail("它含有 NUL 字符（U+0000），不是文本");
    return text;
}

}  // namespace qv
