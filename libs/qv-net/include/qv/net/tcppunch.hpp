#pragma once
// TCP simultaneous open: both peers announce TCP candidates through the
// signalling connection and open connections towards each other at the same
// time, each from a fixed local port bound with address reuse, so that each
// NAT sees an outgoing connection and lets the other side's opening segment
// in. Every connection that comes up is confirmed by "QVTCPAG1" in both
// directions before one of them is kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "qv/core/command_line.hpp"
#include "qv/core/error.hpp"
#include "qv/net/candidate.hpp"

namespace qv::net {

inline constexpr std::uint16_t default_tcp_port_base = 48220;
inline constexpr std::string_view tcp_agreement_bytes = "QVTCPAG1";

// QV_TCP_PORT_BASE, read now from `env`: a port from 1 to 65535 as --listen takes one
// (white space around it dropped); 48220 when it is unset or empty, and in
// place of any other value, which the note names.
cli::EnvSetting<std::uint16_t> tcp_port_base_setting(const cli::EnvSource& env);
// The last of the twelve ports probed from `base` (never above 65534, never
// below `base`): a firewall lets `base` to this one through.
std::uint16_t last_probed_tcp_port(std::uint16_t base);
// Up to four of the ports from `base` to last_probed_tcp_port(base) that can
// be bound now; the base alone when none can.
std::vector<std::uint16_t> probe_tcp_ports(std::uint16_t base);

// The peer's TCP candidates kept for the attempts, capped and filtered like
// the punch targets: at most this many, each address and port once, none with
// an address that does not parse or is broadcast, multicast or unspecified,
// none with port 0. A peer may stream candidates for the whole wait: what it
// sends beyond these costs nothing.
inline constexpr std::size_t max_peer_tcp_candidates = 16;
// Appends the TCP candidates of `incoming` (kinds of three or more bytes
// beginning with "tcp") that `kept` may still take; linear in `incoming`.
void keep_peer_tcp_candidates(std::vector<Candidate>& kept, std::span<const Candidate> incoming);

struct PeerTcpCandidates {
    std::vector<asio::ip::address_v4> public_addresses;   // each once, in order of first appearance
    std::vector<asio::ip::address_v4> private_addresses;  // 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16
    std::vector<std::uint16_t> ports;                     // each once, ascending
};
PeerTcpCandidates parse_peer_tcp_candidates(std::span<const Candidate> list);

// "a,b" or "无" for none; ports "1,2" or "" for none.
std::string join_addresses(std::span<const asio::ip::address_v4> addresses);
std::string join_ports(std::span<const std::uint16_t> ports);

// One connection attempt: which of our ports aims at which peer address.
struct TcpAttempt {
    std::uint16_t local_port = 0;
    asio::ip::tcp::endpoint peer;
    bool operator==(const TcpAttempt&) const = default;
};
// The first half of our ports (rounded up) aims at the peer's public
// addresses, the rest at its private ones, each falling back to the other
// list when its own is empty; a port with no address to aim at makes none.
std::vector<TcpAttempt> plan_tcp_attempts(std::span<const std::uint16_t> our_ports, const PeerTcpCandidates& peer);

struct EstablishedTcp {
    asio::ip::tcp::socket stream;
    asio::ip::tcp::endpoint peer;  // the candidate address connected to
    std::chrono::steady_clock::duration elapsed{};
};

// "{}|{}" of the stream's local and peer addresses, the smaller text first.
std::string path_key(const asio::ip::tcp::socket& stream, const asio::ip::tcp::endpoint& peer);

struct TcpPunchResult {
    asio::ip::tcp::socket stream;
    std::string path = "tcp";
    std::chrono::steady_clock::duration elapsed{};
    asio::ip::tcp::endpoint peer;
};

// The failure of TCP simultaneous open, told apart from a failure of the
// signalling connection: the host then waits for the next controller.
struct TcpPunchError {
    Error error;
    bool punch_failed = false;  // one of the three punch texts; otherwise a signalling failure
    // The server had paired the two sides before this failed: it works, and
    // the failure is the peer's or the path's.
    bool paired = false;

    std::string display() const { return error.display(); }
};

// What tcp_punch needs of the signalling connection, which it borrows and is
// the only user of while it runs.
class TcpPunchSignalling {
public:
    struct Read {
        enum class Kind { TimedOut, Candidates, Bye, Closed, Failed, Other };
        Kind kind = Kind::TimedOut;
        std::vector<Candidate> candidates;  // Candidates
        std::string reason;                 // Bye
        Error error;                        // Failed
    };
    virtual ~TcpPunchSignalling() = default;
    virtual asio::awaitable<Result<void>> send_candidates(const std::vector<Candidate>& list) = 0;
    // The next message, waiting at most `wait`; a read cut by the wait loses nothing.
    virtual asio::awaitable<Read> read(std::chrono::milliseconds wait) = 0;
    virtual asio::awaitable<Result<void>> send_established(std::string_view path, std::uint32_t rtt_ms) = 0;
};

// Our TCP candidates for the public address (if STUN found one) and our ports.
using GatherTcpCandidates =
    std::function<std::vector<Candidate>(const std::optional<asio::ip::address_v4>&, std::span<const std::uint16_t>)>;

// Which side we are. Behind address translation the two sides compute
// different path keys for one connection and may each prefer a different one:
// the viewer keeps the connection with its smallest key and speaks first on
// it; the host keeps the connection on which the viewer's first bytes arrive.
enum class TcpPunchSide { Host, Viewer };

struct TcpPunchTimings {
    std::chrono::milliseconds candidate_wait{12000};
    std::chrono::milliseconds candidate_read{300};
    std::chrono::milliseconds connect_window{12000};
    std::chrono::milliseconds collect_window{400};
    std::chrono::milliseconds agree_window{1500};
    std::chrono::milliseconds first_bytes_wait{8000};  // host only, with more than one agreed connection
};

struct TcpPunchArgs {
    std::vector<Candidate> peer_candidates;  // the peer's TCP candidates received so far (kept as above)
    std::optional<asio::ip::address_v4> public_address;
    TcpPunchSide side = TcpPunchSide::Viewer;
    GatherTcpCandidates gather;              // default: gather_tcp_candidates
    std::optional<std::uint16_t> port_base;  // default: QV_TCP_PORT_BASE's setting
    TcpPunchTimings timings;
};

asio::awaitable<Result<TcpPunchResult, TcpPunchError>> tcp_punch(TcpPunchSignalling& signalling, TcpPunchArgs args);

}  // namespace qv::net
