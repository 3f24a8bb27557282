#pragma once
// A QUIC endpoint: one UDP socket, the connections that live on it, and the
// certificate-check state the viewer pins and reads. Dropping the last handle
// closes the endpoint, its connections and its socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/source_penalties.hpp"

namespace qv::net {

namespace detail {
class EndpointImpl;
struct EndpointHandle;
}  // namespace detail

// Incoming connections that have not proved themselves yet (handshaking,
// waiting for accept, or claimed and not yet marked proven) that a server
// endpoint keeps. Nobody among them is cut to make room for a newcomer: a
// user typing the password keeps their place until the proof limit. As the
// set fills, newcomers are dropped at random (their client sends the Initial
// again), more of them the fuller it is; a full set refuses them as busy.
// Sized by what a waiting place costs, not by what strangers might want:
// each is a connection of its own, with its TLS state, its authentication
// under way and at most 16 KiB of unread data before the proof. Under Wine
// the real host's resident memory grew by about 130 KB a place (62 MB for
// 485 strangers' places, tests/natlab/strangers_memory.sh), so a full set
// costs it some 65 MB, while filling it takes 256 addresses in 32 networks
// (the per-source limits below), each of which earns a penalty when its
// minute is up.
inline constexpr std::size_t max_waiting_connections = 512;
// Below this nobody is dropped: three quarters of the set, what 192
// addresses in 24 networks may hold.
inline constexpr std::size_t early_drop_start = 384;
// The chance of a drop where dropping starts; it grows to 100 % at a full set.
inline constexpr double early_drop_percent = 30;
// On an endpoint that strangers can reach (see make_guarded_endpoint): at
// most this many waiting from one source address (a viewer's retry beside
// its stale first attempt), and from one network (the places of eight
// addresses), so that one network takes a thirty-second of the set at most.
inline constexpr std::size_t max_waiting_per_address = 2;
inline constexpr std::size_t max_waiting_per_network = 16;
// What an incoming connection may take: its handshake, and everything before
// the application marks it proven. Neither is extended by anything the peer
// sends; the first ends the attempt silently, the second closes it.
inline constexpr std::chrono::milliseconds incoming_handshake_limit{5000};
inline constexpr std::chrono::milliseconds incoming_proof_limit{60000};

struct EndpointStats {
    std::size_t waiting_connections = 0;   // incoming, alive and not yet handed out by accept()
    std::size_t unproven_connections = 0;  // incoming, alive and not yet marked proven
    // Stream bytes that arrived on the endpoint's connections and that no
    // reader has taken yet (each connection holds at most its receive window).
    std::uint64_t unread_stream_bytes = 0;
    // Memory that received data waiting for a reader takes: the unread
    // stream bytes and the waiting datagrams with their bookkeeping.
    std::uint64_t receive_memory = 0;
    // Connection objects of this endpoint still in memory, whatever their
    // state (closing ones, and ones only the application still holds, too).
    std::size_t live_connections = 0;
};

struct ConnectError {
    enum class Kind { Failed, TimedOut };
    Kind kind = Kind::Failed;
    Error error;
    // How the attempt's connection ended, where it got that far.
    std::optional<CloseReason> close_reason = std::nullopt;
};

// A host whose waiting set was full (or that serves another controller, or
// holds a penalty against this address) turned the attempt away before its
// handshake ended. The refusal rides in an Initial, where only a transport
// code can be sent, so the busy reason comes with CONNECTION_REFUSED.
bool refused_as_busy(const ConnectError& error);

class Endpoint {
public:
    Endpoint() = default;

    // The next incoming connection whose handshake completed. A handshake
    // that failed gives its error ("接受 QUIC 连接失败" with the cause); a closed
    // endpoint gives "endpoint 已关闭", now and for every later call.
    asio::awaitable<Result<Connection>> accept();

    // Opens a connection with the default client configuration and waits for
    // its handshake until the deadline.
    asio::awaitable<Result<Connection, ConnectError>> connect(asio::ip::udp::endpoint remote, std::string server_name,
                                                              std::chrono::steady_clock::time_point deadline);

    // Closes every connection with the code and reason; accepts end.
    void close(std::uint64_t code, std::string_view reason);
    // Closes as `close` does, then waits until the socket has taken every
    // packet still waiting for it, the connections' closes included, and
    // the peers have fallen silent (a peer that speaks is answered with the
    // close again), or until `limit` passed: a program that ends after this
    // has told its peers, also when a transfer kept its socket full or the
    // close was lost among the transfer's packets.
    asio::awaitable<void> close_and_flush(std::uint64_t code, std::string reason, std::chrono::milliseconds limit);

    // For a server whose application serves one connection at a time, once
    // it serves one: from now on a newcomer is refused as busy at its first
    // packet (no handshake, no place among the waiting, nothing held against
    // its address); the connections already here stay as they are.
    void refuse_newcomers();

    // Told, on the endpoint's own strand, the address of each newcomer this
    // server endpoint turns away by itself: refused at its first packet
    // (busy, a full waiting set, a source limit or penalty, a bad token),
    // whose handshake failed or ran out of time, or that ended before
    // accept() took it. A connection accept() handed out is the
    // application's to count. Set once, right after the endpoint is made.
    using TurnedAwayNotice = std::function<void(const asio::ip::address&)>;
    void on_turned_away(TurnedAwayNotice notice);

    // For an application that reads no datagrams (the host only sends them):
    // from now on, datagrams arriving on this endpoint's connections are
    // dropped at once instead of waiting for a reader.
    void drop_incoming_datagrams();

    asio::ip::udp::endpoint local_endpoint() const;
    EndpointStats stats() const;
    std::optional<ClientConfig> default_client_config() const;
    void set_default_client_config(ClientConfig config);

    bool valid() const { return handle_ != nullptr; }

private:
    friend class detail::EndpointImpl;
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::EndpointHandle> handle_;
};

struct QuicEndpoint {
    Endpoint endpoint;
    std::shared_ptr<FingerprintCell> seen;      // written by every handshake this endpoint opens
    std::shared_ptr<FingerprintCell> expected;  // the viewer's pin
    bool is_server = false;
};

// Turns a bound UDP socket into an endpoint; the socket is closed on failure.
Result<QuicEndpoint> make_endpoint(asio::ip::udp::socket socket, bool is_server);

// A server endpoint on a socket that anyone on the network can send to (the
// host's listening port, a punched socket): besides the waiting set of every
// server endpoint, it keeps at most max_waiting_per_address unproven
// connections per source address and max_waiting_per_network per network,
// and refuses newcomers from an address that `penalties` holds a penalty
// against. An unproven connection that ends for a reason of its own side
// earns its address a penalty once the address showed it is there (it came
// back with the token of a Retry, or sent a Handshake packet): a forged
// source earns its owner nothing. A proof forgives it. Nothing: no penalties.
Result<QuicEndpoint> make_guarded_endpoint(asio::ip::udp::socket socket, std::shared_ptr<SourcePenalties> penalties);

// Binds 0.0.0.0:`port` (tries times, 100 ms apart; 0 counts as 1) and makes an
// endpoint on it; the last attempt's error when every attempt fails. A server
// endpoint made here listens for anyone: it is a guarded endpoint, with
// `penalties` (see make_guarded_endpoint).
asio::awaitable<Result<QuicEndpoint>> bind_endpoint_socket(std::uint16_t port, std::uint32_t tries, bool is_server,
                                                           std::shared_ptr<SourcePenalties> penalties = nullptr);

}  // namespace qv::net
