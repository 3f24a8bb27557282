// The bridge pumps. Once they run no error is reported to anyone: each failure
// ends a pump, and the QUIC connection on top notices the silence.
#include "tcpbridge_pumps.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "qv/core/bytes.hpp"

namespace qv::net::detail {

TcpWriteHalf::~TcpWriteHalf() {
    if (!link_) return;
    // "Not connected" means the peer is already gone: done either way.
    asio::error_code ignored;
    link_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void BridgeControl::cancel_outgoing() {
    if (!outgoing_running_) return;
    outgoing_running_ = false;
    outgoing_.emit(asio::cancellation_type::terminal);
}

void BridgeControl::stop() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        self->cancel_outgoing();
        if (self->incoming_running_) {
            self->incoming_running_ = false;
            self->incoming_.emit(asio::cancellation_type::terminal);
        }
    });
}

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t max_udp_payload = 65507;

asio::awaitable<bool> was_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> bridge_udp_to_tcp(TcpWriteHalf out, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side) {
    // A cancelled pump ends through its loop, so the write half is released
    // (and the sending side shut down) on every path.
    co_await asio::this_coro::throw_if_cancelled(false);
    // The datagram is received straight behind its length field, so each
    // frame goes out in one write without a copy.
    std::vector<std::uint8_t> frame(4 + bridge_max_datagram);
    asio::ip::udp::endpoint from;
    for (;;) {
        asio::error_code ec;
        auto payload = asio::buffer(frame.data() + 4, bridge_max_datagram);
        std::size_t length =
            co_await bridge->async_receive_from(payload, from, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        bool stopping = co_await was_cancelled();
        if (stopping) break;
        if (from != quic_side) continue;
        // A zero length would tell the peer that the stream is over.
        if (length == 0) continue;
        frame[0] = static_cast<std::uint8_t>(length >> 24);
        frame[1] = static_cast<std::uint8_t>(length >> 16);
        frame[2] = static_cast<std::uint8_t>(length >> 8);
        frame[3] = static_cast<std::uint8_t>(length);
        std::size_t written = co_await asio::async_write(out.socket(), asio::buffer(frame.data(), 4 + length),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec || written == 0) break;
    }
}

asio::awaitable<void> bridge_tcp_to_udp(TcpReadHalf in, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side,
                                        std::shared_ptr<BridgeControl> outgoing) {
    co_await asio::this_coro::throw_if_cancelled(false);
    std::array<std::uint8_t, 4> header{};
    std::vector<std::uint8_t> datagram;
    for (;;) {
        asio::error_code ec;
        co_await asio::async_read(in.link->socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::uint32_t length = get_u32_be(header);
        if (length == 0 || length > bridge_max_datagram) break;
        datagram.resize(length);
        co_await asio::async_read(in.link->socket, asio::buffer(datagram), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // Valid framing, but no IPv4 datagram can carry it: the send would
        // fail, and under Wine that failure completes twice.
        if (length > max_udp_payload) break;
        co_await bridge->async_send_to(asio::buffer(datagram), quic_side, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        bool stopping = co_await was_cancelled();
        if (stopping) break;
    }
    outgoing->cancel_outgoing();
    outgoing.reset();
}

std::shared_ptr<BridgeControl> start_bridge(asio::ip::tcp::socket stream, SharedUdpSocket bridge,
                                            asio::ip::udp::endpoint quic_side) {
    auto strand = asio::make_strand(stream.get_executor());
    auto control = std::make_shared<BridgeControl>(strand);
    auto link = std::make_shared<TcpLink>(std::move(stream));

    // Each completion handler keeps the control alive as long as its task, so
    // the cancellation signals outlive whatever they are bound to.
    auto outgoing_done = asio::bind_executor(strand, [control](std::exception_ptr) { control->outgoing_ended(); });
    asio::co_spawn(strand, bridge_udp_to_tcp(TcpWriteHalf(link), bridge, quic_side),
                   asio::bind_cancellation_slot(control->outgoing_slot(), std::move(outgoing_done)));
    auto incoming_done = asio::bind_executor(strand, [control](std::exception_ptr) { control->incoming_ended(); });
    asio::co_spawn(strand, bridge_tcp_to_udp(TcpReadHalf{std::move(link)}, std::move(bridge), quic_side, control),
                   asio::bind_cancellation_slot(control->incoming_slot(), std::move(incoming_done)));
    return control;
}

}  // namespace qv::net::detail
