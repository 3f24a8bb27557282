#include "qv/net/lan.hpp"

#include <fmt/format.h>

#include <vector>

#include "qv/core/utf.hpp"

namespace qv::net {
namespace {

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
    if (tokens[0] != discovery_request && tokens[0] != discovery_reply) return std::nullopt;
    LanMessage message{std::string(tokens[1]), std::string(tokens[0]), std::nullopt};
    if (tokens.size() >= 3) message.port = parse_port(tokens[2]);
    return message;
}

std::string format_discovery_request(std::string_view code) { return fmt::format("{} {}", discovery_request, code); }

std::string format_discovery_reply(std::string_view code, std::uint16_t port) {
    return fmt::format("{} {} {}", discovery_reply, code, port);
}

}  // namespace qv::net
