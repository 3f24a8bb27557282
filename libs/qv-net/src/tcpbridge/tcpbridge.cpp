// quic_over_tcp: two loopback UDP sockets, a QUIC endpoint on one of them,
// and the pumps that carry the other's datagrams over the TCP stream.
#include "qv/net/tcpbridge.hpp"

#include <functional>

#include <asio/this_coro.hpp>

#include "quic/quic_internal.hpp"
#include "qv/core/files.hpp"
#include "tcp/tcp_stream.hpp"
#include "tcpbridge_pumps.hpp"

namespace qv::net {

namespace {

using asio::ip::udp;
using detail::close_quietly;

}  // namespace

asio::awaitable<Result<QuicOverTcp>> quic_over_tcp(asio::ip::tcp::socket stream, bool is_server) {
    asio::error_code ec;
    stream.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        close_quietly(stream);
        co_return fail("设置 TCP_NODELAY 失败", os_error_text(ec));
    }

    auto executor = stream.get_executor();
    const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    udp::socket quic_socket(executor);
    quic_socket.open(udp::v4(), ec);
    if (!ec) quic_socket.bind(loopback, ec);
    if (ec) {
        close_quietly(stream);
        co_return fail("绑定回环 UDP（QUIC 端）失败", os_error_text(ec));
    }
    udp::endpoint quic_side = quic_socket.local_endpoint(ec);
    if (ec) {
        close_quietly(stream);
        co_return fail("取回环 UDP 地址失败", os_error_text(ec));
    }

    auto bridge_socket = std::make_shared<udp::socket>(executor);
    bridge_socket->open(udp::v4(), ec);
    if (!ec) bridge_socket->bind(loopback, ec);
    if (ec) {
        close_quietly(stream);
        co_return fail("绑定回环 UDP（桥端）失败", os_error_text(ec));
    }
    udp::endpoint bridge_address = bridge_socket->local_endpoint(ec);
    if (ec) {
        close_quietly(stream);
        co_return fail("取回环 UDP 地址失败", os_error_text(ec));
    }

    // Filled in once the pumps run; the endpoint cannot go before that.
    auto control_holder = std::make_shared<std::weak_ptr<detail::BridgeControl>>();
    auto gone = [control_holder] {
        if (auto control = control_holder->lock()) control->quic_side_gone();
    };
    auto endpoint = detail::make_watched_endpoint(std::move(quic_socket), is_server, std::move(gone));
    if (!endpoint) {
        close_quietly(stream);
        co_return fail("在回环 UDP 上创建 QUIC 端点失败", endpoint.error());
    }

    auto control = detail::start_bridge(std::move(stream), std::move(bridge_socket), quic_side);
    *control_holder = control;
    co_return QuicOverTcp{bridge_address, std::move(*endpoint)};
}

}  // namespace qv::net
