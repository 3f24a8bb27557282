#include "qv/net/lan.hpp"

#include <fmt/format.h>

#include <vector>

#include "qv/core/utf.hpp"

namespace qv::net {
namespace {

// Length of the UTF-8 sequence starting at `pos` when it encodes a character
// of Unicode's White_Space set, else 0. The text is already known to be valid.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(0);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (b0 == 0xC2 && left >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (left < 3) return 0;
    const unsigned char b1 = byte(1);
    const unsigned char b2 = byte(2);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
        if (b2 <= 0x8A) return 3;                                // U+2000..U+200A
        if (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;   // U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t token_start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t space = white_space_at(text, pos);
        if (space != 0) {
            if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start, pos - token_start));
            token_start = std::string_view::npos;
            pos += space;
        } else {
            if (token_start == std::string_view::npos) token_start = pos;
            ++pos;
        }
    }
    if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start));
    return tokens;
}

// Decimal digits with an optional leading "+". Port 0 cannot be connected to,
// so it reads like any other unusable token.
std::optional<std::uint16_t> parse_port(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char ch : token) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<LanMessage> parse_discovery_datagram(std::span<const std::uint8_t> datagram) {
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (!is_valid_utf8(text)) return std::nullopt;
    const auto tokens = split_white_space(text);
    if (tokens.size() < 2) return std::nullopt;
    if (tokens[0] != kDiscoveryRequest && tokens[0] != kDiscoveryReply) return std::nullopt;
    LanMessage message{std::string(tokens[1]), std::string(tokens[0]), std::nullopt};
    if (tokens.size() >= 3) message.port = parse_port(tokens[2]);
    return message;
}

std::string format_discovery_request(std::string_view code) { return fmt::format("{} {}", kDiscoveryRequest, code); }

std::string format_discovery_reply(std::string_view code, std::uint16_t port) {
    return fmt::format("{} {} {}", kDiscoveryReply, code, port);
}

}  // namespace qv::net
