#pragma once
// LAN discovery messages: a viewer broadcasts "QVD1 <code>", the host whose
// code it is answers "QVD2 <code> <quic port>" to the sender.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::net {

inline constexpr std::string_view discovery_request = "QVD1";
inline constexpr std::string_view discovery_reply = "QVD2";
inline constexpr std::uint16_t discovery_first_port = 47601;
inline constexpr std::uint16_t discovery_last_port = 47610;

struct LanMessage {
    std::string code;
    std::string kind;                   // "QVD1" or "QVD2"
    std::optional<std::uint16_t> port;  // never 0: a port of 0 reads as absent

    bool operator==(const LanMessage&) const = default;
};

// Nothing for anything that is not a discovery message.
std::optional<LanMessage> parse_discovery_datagram(std::span<const std::uint8_t> datagram);

std::string format_discovery_request(std::string_view code);
std::string format_discovery_reply(std::string_view code, std::uint16_t port);

}  // namespace qv::net
