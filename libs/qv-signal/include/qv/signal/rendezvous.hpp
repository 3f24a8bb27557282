#pragma once
// One signalling exchange for one connection code, ending with a transport to
// the peer: a punched UDP socket, a TCP stream from simultaneous open, or a
// stream through the server's relay, tried in that order.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"
#include "qv/net/gather.hpp"
#include "qv/net/punch.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal {

using namespace std::chrono_literals;

// Every wait of the procedure; the defaults are the protocol's, tests shorten them.
struct RendezvousTimings {
    int bind_attempts = 20;
    std::chrono::milliseconds bind_retry = 100ms;
    std::chrono::milliseconds peer_read = 1000ms;
    std::chrono::milliseconds forced_relay_wait = 6000ms;
    std::chrono::milliseconds candidate_wait = 6000ms;
    std::chrono::milliseconds candidate_read = 500ms;
    std::chrono::milliseconds punch = 8000ms;
    int drain_reads = 20;
    std::chrono::milliseconds drain_read = 50ms;
    std::chrono::milliseconds relay_connect = 6000ms;
    net::TcpPunchTimings tcp;
};

struct RendezvousArgs {
    std::string server;             // host:port of the signalling server; the relay is at the same address
    std::vector<std::string> pins;  // the server certificate's accepted digests
    std::string code;               // as typed; normalised here
    Role role = Role::host;
    std::uint16_t punch_port = 0;                            // 0: the system chooses
    std::optional<std::chrono::milliseconds> wait_for_peer;  // nothing: no limit
    bool tcp_only = false;
    bool allow_relay = true;
    // The STUN servers to ask; nothing: the built-in endpoints, resolved.
    std::optional<std::vector<asio::ip::udp::endpoint>> stun_servers;
    std::optional<std::uint16_t> tcp_port_base;  // nothing: QV_TCP_PORT_BASE or the default
    RendezvousTimings timings;
    // The two blocking tasks, for tests that need one to fail; nothing:
    // net::gather_udp_candidates and net::udp_punch.
    std::function<net::UdpCandidates(net::NativeSocket, std::uint16_t, std::span<const asio::ip::udp::endpoint>)>
        gather_udp;
    std::function<std::optional<net::PunchResult>(net::NativeSocket, const net::PunchToken&,
                                                  std::span<const asio::ip::udp::endpoint>, std::chrono::milliseconds,
                                                  const net::PunchOptions&)>
        udp_punch;
};

struct UdpOutcome {
    asio::ip::udp::socket socket;  // the punch socket, for QUIC
    asio::ip::udp::endpoint peer;
    std::string path;  // "p2p-out" or "p2p-in"
};

struct RelayOutcome {
    asio::ip::tcp::socket stream;  // the handshake line already sent
    asio::ip::tcp::endpoint addr;
    std::chrono::steady_clock::duration rtt{};
};

using RendezvousOutcome = std::variant<UdpOutcome, net::TcpPunchResult, RelayOutcome>;

// `punch_failed` marks the failure of TCP simultaneous open, returned as it
// came so that the host can wait for the next controller instead.
using RendezvousError = net::TcpPunchError;

asio::awaitable<Result<RendezvousOutcome, RendezvousError>> rendezvous(RendezvousArgs args);

// Plain TCP to `server` within `limit`, then "QVRELAY <token> <role>\n"; nothing is read back.
asio::awaitable<Result<RelayOutcome>> relay_connect(std::string server, std::string token, Role role,
                                                    std::chrono::milliseconds limit = 6000ms);

// The relay token is used only as printable ASCII without white space, at most 256 bytes.
bool usable_relay_token(std::string_view token);

// FNV-1a 64 of the normalised code, most significant byte first.
std::array<std::uint8_t, 8> punch_token(std::string_view normalized_code);

// QV_FORCE_RELAY is on when set, even empty, unless its value is an
// off-word ("0", "false", "no", "off"). A rendezvous with
// `tcp_only` leaves it aside (and logs so): TCP only, no relay.
bool force_relay_requested();

// QV_FORCE_RELAY (its value, as read) set for a run that uses no signalling
// server, so has no relay: the note that names it at start, as every
// variable a program cannot use is named. Nothing when it is unset, off, or
// can take effect.
std::optional<std::string> force_relay_unused_note(const std::optional<std::string>& value, bool no_server_option,
                                                   bool build_has_server);

}  // namespace qv::signal
