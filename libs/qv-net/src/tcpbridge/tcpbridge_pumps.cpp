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
    if (!outgoing_running_ || draining_) return;
    outgoing_running_ = false;
    outgoing_.emit(asio::cancellation_type::terminal);
}

void BridgeControl::quic_side_gone() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->outgoing_running_ && !self->draining_) {
            self->draining_ = true;
            // Wakes the pump from its wait; what is queued stays on the socket.
            if (auto bridge = self->bridge_.lock()) {
                asio::error_code ignored;
                bridge->cancel(ignored);
            }
        }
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

asio::awaitable<void> bridge_udp_to_tcp(TcpWriteHalf out, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side,
                                        std::shared_ptr<BridgeControl> control) {
    // A cancelled pump ends through its loop, so the write half is released
    // (and the sending side shut down) on every path.
    co_await asio::this_coro::throw_if_cancelled(false);
    // Datagrams are received straight behind their length fields; what has
    // queued up on the socket meanwhile goes out in the same write.
    constexpr std::size_t batch_limit = 4 * (4 + bridge_max_datagram);
    std::vector<std::uint8_t> frames(batch_limit);
    asio::error_code ec;
    bridge->non_blocking(true, ec);
    if (ec) co_return;
    asio::ip::udp::endpoint from;
    auto add_frame = [&](std::size_t at, std::size_t length) {
        frames[at] = static_cast<std::uint8_t>(length >> 24);
        frames[at + 1] = static_cast<std::uint8_t>(length >> 16);
        frames[at + 2] = static_cast<std::uint8_t>(length >> 8);
        frames[at + 3] = static_cast<std::uint8_t>(length);
        return 4 + length;
    };
    for (;;) {
        std::size_t used = 0;
        // The endpoint sent nothing more after it went: a drain ends at the
        // first empty read instead of waiting.
        bool draining = control->draining();
        if (!draining) {
            auto payload = asio::buffer(frames.data() + 4, bridge_max_datagram);
            std::size_t length =
                co_await bridge->async_receive_from(payload, from, asio::redirect_error(asio::use_awaitable, ec));
            draining = control->draining();
            if (ec && !(draining && ec == asio::error::operation_aborted)) break;
            bool stopping = co_await was_cancelled();
            if (stopping) break;
            // A zero length would tell the peer that the stream is over.
            if (!ec && from == quic_side && length > 0) used = add_frame(0, length);
        }
        bool failed = false;
        bool emptied = false;
        while (batch_limit - used >= 4 + bridge_max_datagram) {
            auto more = asio::buffer(frames.data() + used + 4, bridge_max_datagram);
            std::size_t length = bridge->receive_from(more, from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                emptied = true;
                break;
            }
            if (ec) {
                failed = true;
                break;
            }
            if (from == quic_side && length > 0) used += add_frame(used, length);
        }
        if (used > 0) {
            std::size_t written = co_await asio::async_write(out.socket(), asio::buffer(frames.data(), used),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec || written == 0) break;
        }
        if (failed || (draining && emptied)) break;
    }
}

asio::awaitable<void> bridge_tcp_to_udp(TcpReadHalf in, SharedUdpSocket bridge, asio::ip::udp::endpoint quic_side,
                                        std::shared_ptr<BridgeControl> outgoing) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Frames are small and come in runs: one read takes as many as have
    // arrived, and each complete one is delivered straight from the buffer.
    std::vector<std::uint8_t> buffer(4 * (4 + bridge_max_datagram));
    std::size_t begin = 0;
    std::size_t end = 0;
    bool running = true;
    while (running) {
        while (end - begin >= 4) {
            std::uint32_t length = get_u32_be(std::span<const std::uint8_t>(buffer.data() + begin, 4));
            if (length == 0 || length > bridge_max_datagram) {
                running = false;
                break;
            }
            if (end - begin < 4 + length) break;
            // Valid framing, but no IPv4 datagram can carry it: the send would
            // fail, and under Wine that failure completes twice.
            if (length > max_udp_payload) {
                running = false;
                break;
            }
            asio::error_code ec;
            auto datagram = asio::buffer(buffer.data() + begin + 4, length);
            co_await bridge->async_send_to(datagram, quic_side, asio::redirect_error(asio::use_awaitable, ec));
            bool stopping = co_await was_cancelled();
            if (ec || stopping) {
                running = false;
                break;
            }
            begin += 4 + length;
        }
        if (!running) break;
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        asio::error_code ec;
        auto space = asio::buffer(buffer.data() + end, buffer.size() - end);
        std::size_t n = co_await in.link->socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        end += n;
    }
    outgoing->cancel_outgoing();
    outgoing.reset();
}

std::shared_ptr<BridgeControl> start_bridge(asio::ip::tcp::socket stream, SharedUdpSocket bridge,
                                            asio::ip::udp::endpoint quic_side) {
    auto strand = asio::make_strand(stream.get_executor());
    auto control = std::make_shared<BridgeControl>(strand, bridge);
    auto link = std::make_shared<TcpLink>(std::move(stream));

    // Each completion handler keeps the control alive as long as its task, so
    // the cancellation signals outlive whatever they are bound to.
    auto outgoing_done = asio::bind_executor(strand, [control](std::exception_ptr) { control->outgoing_ended(); });
    asio::co_spawn(strand, bridge_udp_to_tcp(TcpWriteHalf(link), bridge, quic_side, control),
                   asio::bind_cancellation_slot(control->outgoing_slot(), std::move(outgoing_done)));
    auto incoming_done = asio::bind_executor(strand, [control](std::exception_ptr) { control->incoming_ended(); });
    asio::co_spawn(strand, bridge_tcp_to_udp(TcpReadHalf{std::move(link)}, std::move(bridge), quic_side, control),
                   asio::bind_cancellation_slot(control->incoming_slot(), std::move(incoming_done)));
    return control;
}

}  // namespace qv::net::detail
