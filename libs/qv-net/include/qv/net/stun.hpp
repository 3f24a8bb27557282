#pragma once
// STUN binding requests (RFC 5389): the public address under which a STUN
// server sees this socket. Blocking; runs on a blocking-task thread.
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace qv::net {

// A socket's own handle: the blocking tasks work on duplicates of the punch
// socket, which exist only as handles.
using NativeSocket = asio::ip::udp::socket::native_handle_type;

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr std::uint16_t stun_binding_request_type = 0x0001;
inline constexpr std::uint16_t stun_binding_success_type = 0x0101;

using StunTransactionId = std::array<std::uint8_t, 12>;

std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id);

struct StunMessage {
    std::uint16_t type = 0;
    StunTransactionId id{};
    // XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS; none when neither is usable.
    std::optional<asio::ip::udp::endpoint> mapped;
};

// Nothing for a datagram that is no STUN message (too short, no magic cookie).
std::optional<StunMessage> parse_stun_message(std::span<const std::uint8_t> datagram);

struct StunResponse {
    asio::ip::udp::endpoint mapped;
    std::chrono::steady_clock::duration rtt{};
};

// One binding request to each server from a blocking socket; the answers in
// order of arrival until `timeout` or until every server answered. Only a
// success response with the request's transaction id from exactly the
// server's address counts. The socket's receive time-out is restored afterwards.
std::vector<StunResponse> stun_query(NativeSocket socket, std::span<const asio::ip::udp::endpoint> servers,
                                     std::chrono::milliseconds timeout);

// The STUN endpoints of the build settings, as "host:port" texts.
std::vector<std::string> built_in_stun_endpoints();

// One "host:port" text to its first IPv4 address (else its first address)
// through the system resolver; blocking, and it cannot be interrupted.
std::optional<asio::ip::udp::endpoint> resolve_stun_endpoint(const std::string& endpoint);
using StunResolver = std::function<std::optional<asio::ip::udp::endpoint>(const std::string&)>;

// Resolves "host:port" endpoints side by side with `resolve` (default:
// resolve_stun_endpoint), within `bound` in all; endpoints that do not resolve
// in time are left out, the order is kept. A name still resolving at the
// bound keeps resolving on its own thread, and is resolved at most once at a
// time: a later call waits for that lookup instead of starting another, so a
// hanging resolver holds one thread per name, not one per name and call.
std::vector<asio::ip::udp::endpoint> resolve_stun_servers(std::span<const std::string> endpoints,
                                                          std::chrono::milliseconds bound,
                                                          const StunResolver& resolve = {});

// resolve_stun_servers(built_in_stun_endpoints(), about 1 s).
std::vector<asio::ip::udp::endpoint> default_stun_servers();

}  // namespace qv::net
