#pragma once
// UDP hole punching: both peers probe every address the other announced from
// the socket that will later carry QUIC, and answer each other's probes. The
// first valid probe or reply ends the punch; the path through the NATs is then
// taken as open.
//
// Probe (30 bytes): "QVP1 <token, 16 hex digits> <nonce, 8 hex digits>".
// Reply (13 bytes): "QVP2 <nonce of the probe, 8 hex digits>".
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"

namespace qv::net {

using PunchToken = std::array<std::uint8_t, 8>;
using PunchNonce = std::array<std::uint8_t, 4>;
using NativeSocket = asio::ip::udp::socket::native_handle_type;

struct PunchResult {
    std::chrono::steady_clock::duration elapsed{};  // from the start of the punch to the accepted datagram
    asio::ip::udp::endpoint peer;                   // the sender of that datagram
    bool inbound = false;                           // true: we answered the peer's probe
};

// A UDP socket on 0.0.0.0:`port` (0: the system chooses) with broadcast on and
// a 50 ms receive time-out, in blocking mode. On failure the socket is closed
// and the system's error returned.
Result<asio::ip::udp::socket> bind_punch_socket(const asio::any_io_executor& executor, std::uint16_t port);

// A second handle of the same socket, for the blocking tasks that work on the
// punch socket while the asynchronous side keeps the original. Closing it
// leaves the original open.
class SocketDuplicate {
public:
    SocketDuplicate() = default;
    explicit SocketDuplicate(NativeSocket handle) : handle_(handle) {}
    SocketDuplicate(SocketDuplicate&& other) noexcept;
    SocketDuplicate& operator=(SocketDuplicate&& other) noexcept;
    SocketDuplicate(const SocketDuplicate&) = delete;
    SocketDuplicate& operator=(const SocketDuplicate&) = delete;
    ~SocketDuplicate();

    NativeSocket get() const { return handle_; }
    explicit operator bool() const;

private:
    NativeSocket handle_ = invalid;
    static const NativeSocket invalid;
};

Result<SocketDuplicate> duplicate_socket(asio::ip::udp::socket& socket);

// What may be probed: at most this many addresses after de-duplication, none of
// them broadcast (255.255.255.255 or the directed broadcast address of one of
// our own networks, `own_broadcasts`), multicast, unspecified or port 0. The
// punch socket may broadcast: without that cap and filter a peer could make
// the host send probes to a whole network for 8 seconds.
inline constexpr std::size_t max_punch_targets = 16;
bool is_punch_target(const asio::ip::udp::endpoint& target, std::span<const asio::ip::address_v4> own_broadcasts);
std::vector<asio::ip::udp::endpoint> usable_punch_targets(std::span<const asio::ip::udp::endpoint> candidates,
                                                          std::span<const asio::ip::address_v4> own_broadcasts);

struct PunchOptions {
    // After success the socket keeps answering the peer's probes (and repeats
    // our reply) for this long, so that a lost reply does not leave the peer
    // probing alone until its own limit. It ends early at the first datagram
    // that is not punch traffic: that is the peer's QUIC, and it stays queued.
    std::chrono::milliseconds grace{300};
    int reply_repeats = 3;
    // Checked at least every 50 ms: a caller that gives up on the punch gets
    // its socket's port back at once instead of after the whole limit.
    std::stop_token stop;
};

// Blocking. Probes every usable target (refusing the broadcast addresses of
// the machine's own networks as they are now) once per 100 ms until a valid
// probe (our token, another nonce) or a reply to our own nonce arrives, or
// until `timeout` (returning within about 50 ms after it). The datagram is
// taken from whichever address sent it, a target's or not: behind a NAT that
// pools addresses the peer's datagrams come from one it never learned, and
// the token and nonces are what identify it; its sender becomes the result's
// peer. Sets the socket's receive time-out to 50 ms first. Send and receive
// errors are ignored; nothing is returned when no path was found.
std::optional<PunchResult> udp_punch(NativeSocket socket, const PunchToken& token,
                                     std::span<const asio::ip::udp::endpoint> targets,
                                     std::chrono::milliseconds timeout, const PunchOptions& options = {});

// The datagrams themselves, as pure functions of their bytes.
std::string punch_probe_text(const PunchToken& token, const PunchNonce& nonce);
std::string punch_reply_text(const PunchNonce& nonce);

struct PunchDatagram {
    enum class Kind { Other, Probe, Reply };
    Kind kind = Kind::Other;
    PunchToken token{};  // probes only
    PunchNonce nonce{};
};
// Datagrams longer than this are never punch traffic.
inline constexpr std::size_t max_punch_datagram = 256;
PunchDatagram parse_punch_datagram(std::span<const std::uint8_t> bytes);

// Hex as everywhere in the system: lower case out; either case in; an odd
// length or a non-hex character gives nothing.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace qv::net
