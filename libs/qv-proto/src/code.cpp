#include "qv/proto/code.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"

namespace qv::proto {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Code points that do not print on their own: they are shown escaped.
constexpr CodePointRange unprintable_ranges[] = {
#include "unprintable_ranges.inc"
};

bool is_unprintable(char32_t c) {
    auto it = std::upper_bound(std::begin(unprintable_ranges), std::end(unprintable_ranges), c,
                               [](char32_t value, const CodePointRange& range) { return value < range.first; });
    return it != std::begin(unprintable_ranges) && c <= std::prev(it)->last;
}

bool in_alphabet(char32_t c) { return c < 0x80 && code_alphabet.find(static_cast<char>(c)) != std::string_view::npos; }

// Characters that take no room on the screen (a byte-order mark, zero-width
// spaces and joiners, a soft hyphen): a length counts only what the user
// sees; the character itself is named as one that does not belong.
bool is_invisible(char32_t c) { return c == 0x00AD || (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF; }

// A Chinese or Japanese input method types digits and letters as their
// full-width forms (U+FF01 to U+FF5E) unless switched to half width: they are
// the same keys, so they read as the ASCII characters U+0021 to U+007E.
char32_t ascii_of_full_width(char32_t c) { return c >= 0xFF01 && c <= 0xFF5E ? c - 0xFEE0 : c; }

std::u32string scalar_values(std::string_view text) {
    const std::u16string units = utf8_to_utf16(text);
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::string utf8_of(char32_t c) {
    std::u16string units;
    if (c >= 0x10000) {
        units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
        units.push_back(static_cast<char16_t>(c));
    }
    return utf16_to_utf8(units);
}

}  // namespace

std::string quoted_char(char32_t character) {
    std::string body;
    switch (character) {
    case U'\t': body = "\\t"; break;
    case U'\r': body = "\\r"; break;
    case U'\n': body = "\\n"; break;
    case U'\0': body = "\\0"; break;
    case U'\'': body = "\\'"; break;
    case U'\\': body = "\\\\"; break;
    default:
        body = is_unprintable(character) ? fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(character))
                                         : utf8_of(character);
    }
    return "'" + body + "'";
}

std::string CodeError::display() const {
    if (kind_ == Kind::WrongLength) return fmt::format("连接码长度应为 {} 位，实际 {} 位", code_length, length_);
    return fmt::format("连接码含有不支持的字符：{}", quoted_char(character_));
}

std::string new_connection_code() {
    // 224 = 4 × 56: bytes at or above it are drawn again, so every index is equally likely.
    constexpr std::uint8_t limit = 4 * code_alphabet.size();
    std::string code;
    while (code.size() < code_length) {
        std::array<std::uint8_t, 16> random{};
        if (gnutls_rnd(GNUTLS_RND_RANDOM, random.data(), random.size()) != 0) {
            log::error("qv_proto::code", "系统随机数生成器不可用");
            std::abort();
        }
        for (std::uint8_t byte : random) {
            if (byte >= limit || code.size() == code_length) continue;
            code.push_back(code_alphabet[byte % code_alphabet.size()]);
        }
    }
    return code;
}

Result<std::string, CodeError> normalize_code(std::string_view input) {
    std::u32string kept;  // as typed: an error names the character the user sees
    for (char32_t c : scalar_values(input)) {
        const char32_t ascii = ascii_of_full_width(c);
        if (ascii != U'-' && !is_white_space(ascii)) kept.push_back(c);
    }
    const auto seen =
        static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [](char32_t c) { return !is_invisible(c); }));
    if (seen != code_length) return std::unexpected(CodeError::wrong_length(seen));
    std::string code;
    for (char32_t c : kept) {
        const char32_t ascii = ascii_of_full_width(c);
        if (!in_alphabet(ascii)) return std::unexpected(CodeError::bad_char(c));
        code.push_back(static_cast<char>(ascii));
    }
    return code;
}

void display_code(std::string_view code, std::string& out) {
    const auto starts_char = [&](std::size_t i) { return (static_cast<std::uint8_t>(code[i]) & 0xC0) != 0x80; };
    if (code.size() != code_length || !starts_char(4) || !starts_char(7)) {
        out.append(code);
        return;
    }
    out.append(code.substr(0, 4));
    out.push_back('-');
    out.append(code.substr(4, 3));
    out.push_back('-');
    out.append(code.substr(7, 3));
}

std::string code_to_string(std::string_view code) {
    std::string out;
    display_code(code, out);
    return out;
}

}  // namespace qv::proto
