// The TCP bridge's incoming pump on a loopback connection: the input is what
// the peer's bridge sent, length-prefixed frames, and then the end of its
// stream. The QUIC side receives the datagrams of the valid frames, in order
// and unchanged, and nothing from an invalid length on (loopback may drop a
// datagram when its buffer is full, never change or reorder one).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "check.hpp"
#include "loopback_pair.hpp"
#include "tcpbridge/tcpbridge_pumps.hpp"

namespace {

using Datagram = std::vector<std::uint8_t>;

// The datagrams the frames carry, up to the first that is not one.
std::vector<Datagram> frames_of(std::span<const std::uint8_t> input) {
    std::vector<Datagram> frames;
    std::size_t at = 0;
    while (input.size() - at >= 4) {
        const std::size_t length = std::size_t(input[at]) << 24 | std::size_t(input[at + 1]) << 16 |
                                   std::size_t(input[at + 2]) << 8 | input[at + 3];
        if (length == 0 || length > 65507 || input.size() - at - 4 < length) break;
        frames.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            input.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    return frames;
}

// The peer's bridge: the frames, then the end of its stream.
asio::awaitable<void> send_frames(asio::ip::tcp::socket& peer, std::span<const std::uint8_t> bytes) {
    asio::error_code ec;
    co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using asio::ip::tcp;
    using asio::ip::udp;
    asio::io_context io;
    auto [ours, peer] = qv::fuzz::loopback_pair(io);
    auto bridge = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket quic_side(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    quic_side.non_blocking(true);

    auto control = std::make_shared<qv::net::detail::BridgeControl>(asio::make_strand(io.get_executor()), bridge);
    auto link = std::make_shared<qv::net::detail::TcpLink>(std::move(ours));
    bool ended = false;
    asio::co_spawn(io,
                   qv::net::detail::bridge_tcp_to_udp(qv::net::detail::TcpReadHalf{link}, bridge,
                                                      quic_side.local_endpoint(), control),
                   [&](std::exception_ptr) { ended = true; });
    asio::co_spawn(io, send_frames(peer, std::span(data, size)), asio::detached);

    std::vector<Datagram> received;
    Datagram buffer(65536);
    const auto take_waiting = [&] {
        for (;;) {
            udp::endpoint from;
            asio::error_code ec;
            const auto n = quic_side.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) return;
            received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    while (!ended && io.run_one() > 0) take_waiting();
    take_waiting();

    qv::fuzz::check(ended, "the pump ends with the stream");
    const auto expected = frames_of(std::span(data, size));
    std::size_t next = 0;
    for (const auto& datagram : received) {
        while (next < expected.size() && expected[next] != datagram) ++next;
        qv::fuzz::check(next < expected.size(), "every datagram is a valid frame's, in order");
        ++next;
    }
    return 0;
}
