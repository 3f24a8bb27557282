#pragma once
// The two pumps of one TCP bridge and what they share. Both run on one strand,
// so the TCP connection, the bridge socket and the cancellation below are only
// ever touched from one thread at a time.
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

namespace qv::net::detail {

// Largest datagram a frame may carry; the length field says 1 to this.
inline constexpr std::size_t bridge_max_datagram = 65535;

// The TCP connection both directions hold; it closes with its last holder.
struct TcpLink {
    explicit TcpLink(asio::ip::tcp::socket stream) : socket(std::move(stream)) {}
    asio::ip::tcp::socket socket;
};

// The sending direction. Letting go of it shuts down the sending side, so the
// peer's incoming pump reads the end of the stream even while our incoming
// pump still holds the connection open.
class TcpWriteHalf {
public:
    explicit TcpWriteHalf(std::shared_ptr<TcpLink> link) : link_(std::move(link)) {}
    TcpWriteHalf(TcpWriteHalf&& other) noexcept = default;
    TcpWriteHalf& operator=(TcpWriteHalf&&) = delete;
    ~TcpWriteHalf();

    asio::ip::tcp::socket& socket() { return link_->socket; }

private:
    std::shared_ptr<TcpLink> link_;
};

struct TcpReadHalf {
    std::shared_ptr<TcpLink> link;
};

using SharedUdpSocket = std::shared_ptr<asio::ip::udp::socket>;
using BridgeStrand = asio::strand<asio::any_io_executor>;

// The task handles of one bridge's pumps. Everything but quic_side_gone()
// runs on the bridge's strand.
class BridgeControl : public std::enable_shared_from_this<BridgeControl> {
public:
    BridgeControl(BridgeStrand strand, const SharedUdpSocket& bridge) : strand_(std::move(strand)), bridge_(bridge) {}

    const BridgeStrand& strand() const { return strand_; }
    asio::cancellation_slot outgoing_slot() { return outgoing_.slot(); }
    asio::cancellation_slot incoming_slot() { return incoming_.slot(); }
    void outgoing_ended() { outgoing_running_ = false; }
    void incoming_ended() { incoming_running_ = false; }

    // Once set, the outgoing pump passes on what is left on the bridge socket
    // and ends.
    bool draining() const { return draining_; }

    void cancel_outgoing();
    // The QUIC endpoint is gone; safe from any thread. Its last packets (a
    // CONNECTION_CLOSE, the data just before it) may still wait on the bridge
    // socket: the outgoing pump forwards them before it shuts down our sending
    // side. The incoming pump ends at once, as nothing is left to deliver to.
    void quic_side_gone();

private:
    BridgeStrand strand_;
    std::weak_ptr<asio::ip::udp::socket> bridge_;
    asio::cancellation_signal outgoing_;
    asio::cancellation_signal incoming_;
    bool outgoing_running_ = true;
    bool incoming_running_ = true;
    bool draining_ = false;
};

// QUIC side to TCP: every datagram from `quic_side` becomes one frame. Ends
// once the socket is empty after `control` starts draining.
asio::awaitable<void> bridge_udp_to_tcp(TcpWriteHalf out, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side,
                                        std::shared_ptr<BridgeControl> control);

// TCP to QUIC side: every frame becomes one datagram to `quic_side`. When it
// ends it cancels the outgoing pump through `outgoing`, unless that one is
// draining.
asio::awaitable<void> bridge_tcp_to_udp(TcpReadHalf in, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side,
                                        std::shared_ptr<BridgeControl> outgoing);

// Splits the stream into its two directions and starts both pumps on a new
// strand of the stream's executor. Neither is awaited; the returned control
// ends them early.
std::shared_ptr<BridgeControl> start_bridge(asio::ip::tcp::socket stream, SharedUdpSocket bridge,
                                            asio::ip::udp::endpoint quic_side);

}  // namespace qv::net::detail
