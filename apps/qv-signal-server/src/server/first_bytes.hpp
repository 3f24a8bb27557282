#pragma once
// One TCP port serves two protocols, told apart by the first bytes a client
// sends: a TLS record (content type 22, the hand-shake) is signalling; the
// relay line begins "QVRELAY ". Anything else is no client of ours.
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::signal_server {

enum class FirstBytes { need_more, tls, relay, stranger };

inline constexpr std::string_view relay_line_start = "QVRELAY ";
inline constexpr std::uint8_t tls_handshake_record = 0x16;

// What `bytes` (the first bytes received, possibly fewer than the relay
// line's start) say; need_more while they are a true beginning of it.
FirstBytes sort_first_bytes(std::span<const std::uint8_t> bytes);

}  // namespace qv::signal_server
