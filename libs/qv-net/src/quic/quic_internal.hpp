#pragma once
// The machinery behind Endpoint, Connection and QuicStream. Everything here
// except the few members marked otherwise is touched only on the endpoint's
// strand, which serialises all access to every ngtcp2 connection.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "quic_admission.hpp"
#include "quic_closed.hpp"
#include "quic_receive_buffer.hpp"
#include "quic_send_buffer.hpp"
#include "quic_socket.hpp"
#include "quic_tls.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net {
struct EndpointTestAccess;
}  // namespace qv::net

namespace qv::net::detail {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Wakes every coroutine waiting on it. The timer's expiry stays at "never",
// so cancel() is the wake-up and never disturbs later waits.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}
    asio::awaitable<void> wait();
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// True when the awaiting operation was cancelled from outside.
asio::awaitable<bool> cancelled();

inline constexpr std::size_t scid_length = 16;
// Room for any one packet either side writes (the largest MTU is 1452).
inline constexpr std::size_t max_packet_size = 2048;
// What one write of a connection gathers for the socket: a run of packets,
// and room for the longest packet after it.
inline constexpr std::size_t run_buffer_size = PacketIo::send_limit + max_packet_size;
// Connections that ended unproven, still answered from a few bytes each: a
// closing period (three PTOs, a few seconds) of strangers coming hundreds a
// second fits.
inline constexpr std::size_t max_closed_remembered = 2048;

// What a waiting received datagram costs besides its bytes: its place in the
// queue and its own allocation. An empty datagram (2 bytes on the wire) is
// charged this too, so that no datagram is free to keep.
inline constexpr std::size_t datagram_entry_cost = 64;
// At most this many received datagrams wait, whatever their size.
inline constexpr std::size_t max_waiting_datagrams = 4096;

class EndpointImpl;

// What an endpoint counts for its statistics, and what its connections are
// told of the application. Changed on the strand, read from any thread;
// connections share it, so that one outliving its endpoint still counts down
// what it holds.
struct EndpointCounters {
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> unproven{0};
    std::atomic<std::uint64_t> unread{0};
    std::atomic<std::uint64_t> receive_memory{0};
    std::atomic<std::size_t> live{0};
    // Nobody reads datagrams on this endpoint's connections.
    std::atomic<bool> drops_datagrams{false};
};

struct StreamState {
    StreamState(std::int64_t id, bool local, bool bidi, const asio::any_io_executor& ex)
        : id(id), local(local), bidi(bidi), readable(ex), writable(ex) {}

    std::int64_t id;
    bool local;
    bool bidi;

    // Receive side: data arrives in order from ngtcp2.
    ReceiveBuffer rx;
    bool rx_fin = false;                    // FIN received; reads end after the buffer
    bool rx_done = false;                   // the application read to the end, or stopped
    std::optional<std::uint64_t> rx_reset;  // RESET_STREAM code from the peer

    // Send side: bytes stay here until the peer acknowledges them.
    SendBuffer tx;
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_closed = false;                   // reset by us, or the stream is gone
    bool tx_released = false;                 // its unacknowledged bytes left the send window
    std::optional<std::uint64_t> tx_stopped;  // the peer stopped reading (STOP_SENDING)
    bool queued = false;
    bool blocked = false;

    bool closed_by_library = false;  // ngtcp2's stream_close came
    bool credited = false;           // stream-count credit given back

    Signal readable;
    Signal writable;

    bool has_unsent() const { return tx.has_unsent() || (fin_requested && !fin_sent); }
};

struct Snapshot {
    ConnectionStats stats;
    std::optional<std::size_t> max_datagram;
    std::optional<CloseReason> reason;
    asio::ip::udp::endpoint remote;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
public:
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, bool is_server, asio::ip::udp::endpoint remote,
                   TransportSettings settings);
    ~ConnectionImpl();

    static Result<std::shared_ptr<ConnectionImpl>> create_client(std::shared_ptr<EndpointImpl> endpoint,
                                                                 const ClientConfig& config,
                                                                 asio::ip::udp::endpoint remote,
                                                                 std::string_view server_name);
    // `original_dcid`: when the client came back with our Retry token, the
    // destination ID of its first Initial (the token carried it).
    static Result<std::shared_ptr<ConnectionImpl>> create_server(std::shared_ptr<EndpointImpl> endpoint,
                                                                 const ServerConfig& config,
                                                                 asio::ip::udp::endpoint remote,
                                                                 const ngtcp2_pkt_hd& initial,
                                                                 const ngtcp2_cid* original_dcid = nullptr);

    Strand& strand();

    // Strand only.
    void on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp ts);
    void write();
    void close_local(std::uint64_t code, std::string_view reason, CloseReason::Kind kind);
    void on_endpoint_gone();
    // The application took this incoming connection from the accept queue.
    void claimed();
    // Sends one packet as it is (made by ngtcp2 for this connection) to the
    // remote address of the path ngtcp2 wrote it for.
    bool send(std::span<const std::uint8_t> packet, const ngtcp2_path& path);
    // Handshaking or established: not closing, draining or closed.
    bool open() const { return phase_ == Phase::Handshaking || phase_ == Phase::Established; }
    // Incoming and not yet taken by the application.
    bool unclaimed() const { return waiting_; }
    // Where the peer is now.
    const asio::ip::udp::endpoint& peer() const { return remote_; }
    // Why it ended; nothing while it is open.
    const std::optional<CloseReason>& ended_reason() const { return reason_; }
    std::shared_ptr<EndpointImpl> owner() const { return endpoint_.lock(); }
    // The peer proved who it is (once): see Connection::mark_proven.
    void proven();
    // Incoming: the peer showed that it receives what we send to its
    // address (RFC 9000, 8.1): it came back with the token of our Retry, or
    // sent a Handshake packet that its keys open, which takes our Initial
    // answer. Crypto data at the Handshake level is that packet; the client
    // always sends its Finished in one. Until then the address may be forged.
    void address_shown() { address_shown_ = true; }
    bool address_is_shown() const { return address_shown_; }
    // Its close had to wait until the peer's packets made room for it.
    bool close_was_held_back() const { return close_held_back_; }
    // Closed by its endpoint to make room: gone without a word to accept(),
    // which would otherwise report (and pause for) every one of them.
    void turn_away(std::uint64_t code, std::string_view reason);

    asio::awaitable<Result<void>> wait_handshake(Clock::time_point deadline, bool& timed_out);
    asio::awaitable<Result<std::shared_ptr<StreamState>>> open_stream(bool bidi);
    asio::awaitable<Result<std::shared_ptr<StreamState>>> accept_stream(bool bidi);
    asio::awaitable<Result<std::size_t>> read(std::shared_ptr<StreamState> stream, std::span<std::uint8_t> buffer);
    asio::awaitable<Result<void>> write_stream(std::shared_ptr<StreamState> stream, std::span<const std::uint8_t> data);
    asio::awaitable<Result<void>> finish_checked(std::shared_ptr<StreamState> stream);
    void finish_stream(const std::shared_ptr<StreamState>& stream);
    void reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
    void stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code);
    void release_stream(const std::shared_ptr<StreamState>& stream);
    asio::awaitable<Result<Bytes>> read_datagram();
    asio::awaitable<CloseReason> wait_closed();

    // Any thread.
    Result<void, DatagramRefusal> queue_datagram(Bytes datagram);
    Snapshot snapshot() const;

    // ngtcp2 callbacks (strand).
    int on_stream_open(std::int64_t id);
    int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length);
    int on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    int on_stream_close(std::int64_t id);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_extend_stream_data(std::int64_t id);
    int on_extend_local_streams();
    int on_handshake_completed();
    int on_datagram(const std::uint8_t* data, std::size_t length);
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
    int on_remove_connection_id(const ngtcp2_cid* cid);
    // ngtcp2 ended its check of `path`: the peer answered there, the check
    // failed, or ngtcp2 dropped it for another path.
    void on_path_checked(const ngtcp2_path& path, ngtcp2_path_validation_result result);
    void on_qlog(const void* data, std::size_t length);

    // Handle plumbing (the public classes befriend this one).
    static Connection make_handle(std::shared_ptr<ConnectionImpl> impl);
    static QuicStream make_stream(std::shared_ptr<ConnectionHandle> connection, std::shared_ptr<StreamState> state);
    static const std::shared_ptr<ConnectionHandle>& handle_of(const Connection& connection);
    void schedule_write();

    // Closing, and a packet of the peer's came within `quiet`: the peer may
    // not have our close yet (a lost close is answered again when it speaks).
    bool closing_and_heard_within(Clock::duration quiet) const {
        return phase_ == Phase::Closing && Clock::now() - last_heard_ < quiet;
    }

    ngtcp2_conn* conn = nullptr;
    TlsLink tls_link;
    bool stateless_reset_received = false;
    std::string callback_failure;

private:
    // `retry_scid`: the server's ID in the Retry the client answered (server only).
    Result<void> init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                           std::uint32_t version, const ngtcp2_cid* retry_scid = nullptr);
    int read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet, ngtcp2_tstamp ts);
    void handle_read_error(int rv);
    void handle_fatal(int rv);
    // Writes the CONNECTION_CLOSE for `error`, sends it and keeps it in
    // close_packet_; when ngtcp2 may not send that much yet, keeps `error`
    // in pending_close_ instead.
    void send_connection_close(const ngtcp2_connection_close_error& error);
    // Writes and sends pending_close_: false when it does not fit yet.
    bool write_connection_close();
    // A packet that came while the close waits for room.
    void write_pending_close(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                             ngtcp2_tstamp ts);
    // After a call into ngtcp2: notes where it sends now (see remote_).
    void follow_path();
    void set_remote(const asio::ip::udp::endpoint& address);
    void on_timer();
    void arm_timer();
    void enter_period(Phase phase, CloseReason reason);
    void finalize();
    void terminate_waiters();
    // What one call of a packet writer left in the buffer.
    struct PacketWrite {
        enum class Kind { Packet, Again, Done, Failed } kind;
        std::size_t size = 0;          // of the packet, for Packet
        asio::ip::udp::endpoint to{};  // where it goes, for Packet
    };
    void take_queued_datagram();
    // One packet led by the current datagram; more frames may join it.
    PacketWrite write_datagram_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts);
    // One packet of stream data from the next stream in turn, or of ngtcp2's own frames.
    PacketWrite write_stream_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts);
    std::shared_ptr<StreamState> find_stream(std::int64_t id);
    std::shared_ptr<StreamState> next_sending_stream();
    void enqueue_sending(const std::shared_ptr<StreamState>& stream);
    void maybe_credit(const std::shared_ptr<StreamState>& stream);
    void drop_stream_tx(StreamState& stream);
    // Received stream bytes in and out of the streams' buffers. Bytes let go
    // (read, or dropped unread) go back to the peer as connection credit.
    void take_in(std::size_t length);
    void let_go(std::size_t length);
    void discard_unread(StreamState& stream);
    // Memory that received data holds (stream blocks, waiting datagrams)
    // grew or shrank by the difference.
    void count_held(std::size_t before, std::size_t after);
    // No longer an incoming connection waiting to be claimed: claimed, or
    // (`ended`) gone before anyone took it.
    void stop_waiting(bool ended);
    void count_congestion();
    void update_snapshot();
    Error closed_error() const;
    std::optional<std::size_t> compute_max_datagram();

    // The endpoint owns its connections (by connection ID and in its set), so
    // a connection only looks its endpoint up: a strong pointer back would
    // make a cycle that only the endpoint's shutdown breaks, and a runtime
    // stopped before that shutdown runs would never free either of them.
    std::shared_ptr<EndpointImpl> endpoint() const { return endpoint_.lock(); }
    std::weak_ptr<EndpointImpl> endpoint_;
    Strand strand_;
    bool is_server_;
    // The peer's address: where the connection began, then each address
    // whose path the peer answered on, and where ngtcp2 goes back to when
    // its check of another ends unanswered. While ngtcp2 checks a new
    // address it sends there (at most three times what came from it), but
    // the peer is not taken to be there until it answers. Closing answers
    // and the closed record go here; ngtcp2's own packets go on the path it
    // writes each for.
    asio::ip::udp::endpoint remote_;
    // Where ngtcp2 sent when last looked at: after each call into it, and
    // at the end of each of its checks.
    asio::ip::udp::endpoint sending_to_;
    // Where ngtcp2 goes back to if the address it checks does not answer.
    // It is the address it sent on when it began the first of a run of
    // checks, and stays through the run: a check dropped for another
    // address hands its way back on, and so does a second check of an
    // address whose first answer was small.
    std::optional<asio::ip::udp::endpoint> way_back_;
    // A check failed: ngtcp2 goes back once the callback returns.
    bool check_failed_ = false;
    TransportSettings settings_;
    std::shared_ptr<const void> config_;  // keeps the TLS configuration alive
    Session session_;
    sockaddr_storage local_addr_{};
    sockaddr_storage remote_addr_{};
    ngtcp2_socklen local_len_ = 0;
    ngtcp2_socklen remote_len_ = 0;

    Phase phase_ = Phase::Handshaking;
    std::optional<CloseReason> reason_;
    std::vector<std::string> cids_;
    bool accepted_ = false;  // handed to the endpoint's accept queue
    bool proven_ = false;
    bool address_shown_ = false;
    bool waiting_ = false;  // incoming and not yet claimed (counted by the endpoint)
    std::shared_ptr<EndpointCounters> counters_;
    std::uint64_t unread_ = 0;  // received stream bytes nobody has read yet
    std::uint64_t held_ = 0;    // memory those bytes and the waiting datagrams take

    std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> incoming_bidi_;
    std::deque<std::shared_ptr<StreamState>> incoming_uni_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::uint64_t unacked_bytes_ = 0;

    Signal handshake_signal_;
    Signal streams_signal_;  // incoming streams, stream credit
    Signal window_signal_;   // send window space
    Signal datagram_signal_;
    Signal closed_signal_;

    std::deque<Bytes> datagrams_in_;
    std::size_t datagrams_in_cost_ = 0;  // their bytes and bookkeeping

    mutable std::mutex shared_mutex_;  // guards the members below (any thread)
    std::deque<Bytes> datagrams_out_;
    std::size_t datagrams_out_bytes_ = 0;
    bool flush_posted_ = false;
    bool lost_ = false;
    Snapshot snapshot_;

    std::optional<Bytes> current_datagram_;
    int datagram_misses_ = 0;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_ = UINT64_MAX;
    Bytes close_packet_;
    Clock::time_point last_heard_ = Clock::now();  // the peer's last packet
    CloseAnswers close_answers_;                   // how often close_packet_ goes out again to remote_
    // Where ngtcp2 wrote close_packet_ for, and how often it goes there again.
    asio::ip::udp::endpoint close_to_;
    CloseAnswers close_to_answers_;
    // A close that did not fit in what ngtcp2 may send yet.
    struct PendingClose {
        ngtcp2_connection_close_error error;
        std::string reason;  // what error.reason points to
    };
    std::optional<PendingClose> pending_close_;
    bool close_held_back_ = false;  // the close waited for room
    bool write_scheduled_ = false;

    std::uint64_t sent_packets_ = 0;
    std::uint64_t lost_packets_ = 0;
    std::uint64_t congestion_events_ = 0;
    ngtcp2_tstamp last_recovery_start_ = UINT64_MAX;
    std::uint64_t last_cwnd_ = 0;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
    friend struct qv::net::EndpointTestAccess;  // tests hold its sending as a full socket would

public:
    EndpointImpl(asio::ip::udp::socket socket, bool is_server, std::optional<ServerConfig> server_config);

    void start();
    Strand strand;
    asio::ip::udp::socket socket;
    bool is_server;
    std::optional<ServerConfig> server_config;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> token_secret{};  // keys the Retry tokens
    asio::ip::udp::endpoint local;

    // Set before the endpoint starts (tests shorten them).
    Clock::duration handshake_limit = incoming_handshake_limit;
    Clock::duration proof_limit = incoming_proof_limit;
    // A guarded endpoint: limits per source address and network, and the
    // host's penalties when it shares them.
    bool per_source = false;
    std::shared_ptr<SourcePenalties> penalties;
    AdmissionLimits admission;

    PacketIo io;
    // Where a connection's write() gathers its packets (strand only).
    Bytes packet_buffer = Bytes(run_buffer_size);

    // Strand only.
    // Sends a run of packets (see PacketIo::send). False when the socket is
    // full: the rest waits in order and the connection is told to stop.
    bool send_packets(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets, std::size_t segment);
    // Sends a connection's CONNECTION_CLOSE ahead of whatever waits for the
    // socket: the packets behind which it would wait are of no use to a
    // peer that is told the connection ended.
    void send_close(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet);
    // True once the socket has taken every packet given to it and no
    // closing connection heard its peer within `quiet`: a peer that got the
    // close falls silent, one whose close was lost speaks and is answered.
    bool goodbye_settled(Clock::duration quiet) const;
    // Sends a reply that keeps no state (Version Negotiation, Retry, a
    // stateless reset or refusal): dropped, never queued, while the socket is
    // backed up or when it cannot take it now.
    void send_stateless(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet);
    void want_send(std::shared_ptr<ConnectionImpl> connection);
    void add_cid(const std::string& key, const std::shared_ptr<ConnectionImpl>& connection);
    void remove_cid(const std::string& key);
    void remove_connection(const ConnectionImpl* connection);
    // A connection that ended unproven goes at once; its peer's late packets
    // are answered with `close_packet` (dropped when empty), at a limited
    // rate, until `until` (see ClosedConnections).
    void remember_closed(std::vector<std::string> keys, const asio::ip::udp::endpoint& peer, Bytes close_packet,
                         Clock::time_point until);
    void push_accepted(Result<Connection> incoming);
    // Takes a connection that ended unclaimed out of the accept queue.
    void drop_waiting(const ConnectionImpl* connection);
    // The application marked the connection proven.
    void admit(const ConnectionImpl* connection);
    // The application answered the connection itself (see Connection::settle_unproven).
    void settle(const ConnectionImpl* connection) { admit_without_proof(connection); }
    void close_all(std::uint64_t code, std::string_view reason, CloseReason::Kind kind);
    void shutdown();
    asio::awaitable<Result<Connection>> accept();
    asio::awaitable<Result<Connection, ConnectError>> connect(asio::ip::udp::endpoint remote, std::string server_name,
                                                              Clock::time_point deadline);

    // A newcomer turned away by the endpoint itself (see Endpoint::on_turned_away).
    void tell_turned_away(const asio::ip::address& address) {
        if (turned_away_notice) turned_away_notice(address);
    }
    Endpoint::TurnedAwayNotice turned_away_notice;  // strand only

    std::atomic<bool> closed{false};
    std::atomic<bool> refusing_newcomers{false};  // see Endpoint::refuse_newcomers
    const std::shared_ptr<EndpointCounters> counters = std::make_shared<EndpointCounters>();
    static Endpoint make_handle(std::shared_ptr<EndpointImpl> impl);
    static std::shared_ptr<EndpointImpl> impl_of(const Endpoint& endpoint);

    mutable std::mutex config_mutex;
    std::optional<ClientConfig> default_client_config;

private:
    asio::awaitable<void> receive_loop();
    void handle_datagram(const asio::ip::udp::endpoint& from, std::span<std::uint8_t> data, ngtcp2_tstamp ts,
                         std::set<std::shared_ptr<ConnectionImpl>>& touched);
    void accept_initial(const asio::ip::udp::endpoint& from, std::span<std::uint8_t> data, ngtcp2_tstamp ts,
                        std::set<std::shared_ptr<ConnectionImpl>>& touched);
    void send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc);
    void send_stateless_reset(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc, std::size_t size);
    // Answers an Initial packet with a CONNECTION_CLOSE, keeping no state.
    void refuse_initial(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial, std::uint64_t error,
                        std::string_view reason);
    // Asks the client to come back with a token that proves its address.
    void send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial, ngtcp2_tstamp ts);
    // The destination ID of the client's first Initial, when the Retry token
    // of this Initial is ours, fresh and issued to this address.
    std::optional<ngtcp2_cid> verify_retry_token(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& initial,
                                                 ngtcp2_tstamp ts) const;
    // Whether a newcomer from `address` may wait among the unproven.
    Admission admission_of(const asio::ip::address& address);
    void forget_ended_unproven();
    // Takes the connection out of the unproven ones; when it ended for a
    // reason of its peer's, its address earns a penalty (see charge).
    void leave_unproven(const ConnectionImpl* connection);
    // Takes it out of the unproven ones without judging its address.
    void admit_without_proof(const ConnectionImpl* connection);
    // An unproven connection ended against its address: a penalty, when the
    // address showed it is its sender's.
    void charge(const ConnectionImpl& connection, const asio::ip::address& address);
    // The address it came from while it waits unproven, else null.
    const asio::ip::address* unproven_address(const ConnectionImpl* connection) const;
    void give_way(const std::shared_ptr<ConnectionImpl>& connection, std::uint64_t code, std::string_view reason);
    void arm_proof_timer();
    void on_proof_timer();
    void resume_sending();
    void flush_pending();
    // Closes the socket once no operation waits on it, cancelling them till then.
    void close_when_idle();

    std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> by_cid_;
    std::set<std::shared_ptr<ConnectionImpl>> connections_;
    std::deque<Result<Connection>> accept_queue_;
    Signal accept_signal_;
    struct Unproven {
        std::shared_ptr<ConnectionImpl> connection;
        asio::ip::address address;
        asio::ip::address network;
        Clock::time_point since;
    };
    std::deque<Unproven> unproven_;  // oldest first
    DroppedOnce dropped_once_;
    asio::steady_timer proof_timer_;
    Clock::time_point proof_timer_at_ = Clock::time_point::max();
    bool shut_down_ = false;
    bool receiving_ = false;  // the receive loop waits on the socket
    asio::steady_timer closing_timer_;
    int closing_cancels_ = 0;  // cancels sent since the shutdown, bounded
    struct PendingRun {
        asio::ip::udp::endpoint to;
        Bytes packets;
        std::size_t segment;
    };
    std::deque<PendingRun> pending_;  // packets the socket could not take yet
    ClosedConnections closed_ = ClosedConnections(max_closed_remembered);
    bool flushing_ = false;
    std::vector<std::shared_ptr<ConnectionImpl>> waiting_to_send_;
};

// Handles: the last copy's destruction closes what it stands for.
struct EndpointHandle {
    std::shared_ptr<EndpointImpl> impl;
    ~EndpointHandle();
};

struct ConnectionHandle {
    std::shared_ptr<ConnectionImpl> impl;
    ~ConnectionHandle();
};

struct StreamHandle {
    std::shared_ptr<ConnectionImpl> connection;
    std::shared_ptr<StreamState> state;
    ~StreamHandle();
};

std::string cid_key(const std::uint8_t* data, std::size_t length);

// How a server endpoint treats its sources before they prove themselves.
struct SourceRules {
    bool per_source = false;
    std::shared_ptr<SourcePenalties> penalties;
};

// make_endpoint after the socket is prepared, with any server configuration.
Result<QuicEndpoint> make_endpoint_with(asio::ip::udp::socket socket, std::optional<ServerConfig> server_config,
                                        std::function<void()> on_gone = {}, SourceRules rules = {});
// make_endpoint, except that `on_gone` runs once the endpoint's machinery is
// destroyed: after the caller dropped every handle of the endpoint and the
// endpoint closed its connections (or the runtime went, with what it held).
Result<QuicEndpoint> make_watched_endpoint(asio::ip::udp::socket socket, bool is_server, std::function<void()> on_gone,
                                           SourceRules rules = {});

// bind_endpoint_socket with the wait between two attempts handed in, so that
// tests count the pauses instead of sitting through them.
using BindPause = std::function<asio::awaitable<void>()>;
asio::awaitable<Result<QuicEndpoint>> bind_endpoint_socket_pausing(
    std::uint16_t port, std::uint32_t tries, bool is_server, BindPause pause,
    std::shared_ptr<SourcePenalties> penalties = nullptr);

}  // namespace qv::net::detail
