#pragma once
// One QUIC connection and its streams. Handles are cheap to copy and safe to
// use from any thread: every operation is carried out on the endpoint's
// strand, so all access to the underlying connection is serialised. The
// connection closes (code 0) once the last handle and stream are dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/net/datagram_sink.hpp"

namespace qv::net {

namespace detail {
class ConnectionImpl;
struct StreamState;
struct ConnectionHandle;
struct StreamHandle;
}  // namespace detail

// Why a connection ended; `display()` is the transport's diagnostic text.
struct CloseReason {
    enum class Kind {
        PeerApplication,  // the peer closed with an application code and reason
        PeerTransport,    // the peer closed with a transport error
        Local,            // this side closed it
        TimedOut,         // idle time-out
        Reset,            // stateless reset from the peer
        HandshakeFailed,  // TLS failure on this side (certificate check, ALPN, signature)
        TransportError,   // protocol violation or internal failure on this side
        VersionMismatch,  // the peer speaks no QUIC version we know
        EndpointClosed,   // the endpoint was closed or dropped
    };
    Kind kind = Kind::Local;
    std::uint64_t code = 0;
    std::string reason;  // application reason, or the detail of a failure

    std::string display() const;
    bool operator==(const CloseReason&) const = default;
};

// Datagram refusals are the ones the video sender already names.
std::string_view display(DatagramRefusal refusal);

struct ConnectionStats {
    std::chrono::nanoseconds smoothed_rtt{0};  // latest sample before the first smoothed value; 0 before any
    std::chrono::nanoseconds min_rtt{0};       // 0 before any sample
    std::chrono::nanoseconds latest_rtt{0};
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
    std::size_t path_mtu = 0;
};

// A QUIC stream as a byte stream. Bidirectional streams read and write;
// a unidirectional stream only writes (opened here) or only reads (accepted).
// Reading and writing may run in different tasks at the same time.
class QuicStream final : public ByteStream {
public:
    QuicStream() = default;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    // Sends FIN after the data already written; does not wait for acknowledgement.
    asio::awaitable<Result<void>> finish() override;
    // Abandons sending: RESET_STREAM with the code; unsent data is dropped.
    void reset(std::uint64_t code);
    // Abandons receiving: STOP_SENDING with the code; unread data is dropped.
    void stop(std::uint64_t code);

    std::int64_t id() const;
    bool valid() const { return state_ != nullptr; }

private:
    friend class detail::ConnectionImpl;
    QuicStream(std::shared_ptr<detail::ConnectionHandle> connection, std::shared_ptr<detail::StreamHandle> state);

    std::shared_ptr<detail::ConnectionHandle> connection_;
    std::shared_ptr<detail::StreamHandle> state_;
};

class Connection final : public DatagramSink {
public:
    Connection() = default;

    asio::awaitable<Result<QuicStream>> open_bidi();
    asio::awaitable<Result<QuicStream>> open_uni();
    asio::awaitable<Result<QuicStream>> accept_bidi();
    asio::awaitable<Result<QuicStream>> accept_uni();

    // Never waits. The datagram is queued (the oldest queued ones are dropped
    // when the 1 MiB send buffer would overflow) or refused at once.
    Result<void, DatagramRefusal> send_datagram(Bytes datagram) override;
    // The next received datagram, or the close reason once the connection ended.
    asio::awaitable<Result<Bytes>> read_datagram();
    // Largest datagram the path and the peer take now; none when the peer takes none.
    std::optional<std::size_t> max_datagram_size() const override;

    ConnectionStats stats() const;
    asio::ip::udp::endpoint remote_address() const;
    // None while the connection is open.
    std::optional<CloseReason> close_reason() const;
    // Resolves once the connection has ended, with the reason.
    asio::awaitable<CloseReason> closed();
    // Closes with an application code and reason ("bye" 0, "auth failed" 2).
    void close(std::uint64_t code, std::string_view reason);
    // The peer proved who it is. An incoming connection no longer counts
    // against its endpoint's cap and time limit for unproven ones; and the
    // receive window grows by a stream window for every stream the peer may
    // open at once, so that streams whose reader waits (files for the disk)
    // cannot hold the others up. Before this, a peer can make the connection
    // hold no more than the connection window.
    void mark_proven();

    // The application turned the peer away for a reason it counts on its own
    // (a wrong password, which the host's attempt limiter counts and whose
    // answer says when to try again): the connection leaves its endpoint's
    // unproven ones, and its end is held neither against its address nor in
    // its favour.
    void settle_unproven();

    bool valid() const { return handle_ != nullptr; }

private:
    friend class detail::ConnectionImpl;
    explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<detail::ConnectionHandle> handle_;
};

}  // namespace qv::net
