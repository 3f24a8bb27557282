#pragma once
// QUIC carried over a TCP stream (a relay stream or a TCP simultaneous open):
// the QUIC endpoint sits on a loopback UDP socket and talks to a second
// loopback socket, the bridge, whose datagrams travel on the stream as frames
// of a 4-byte big-endian length (1 to 65535) followed by the datagram.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net {

struct QuicOverTcp {
    // The peer address the QUIC endpoint talks to: a client connects here.
    asio::ip::udp::endpoint bridge_address;
    QuicEndpoint quic;
};

// Takes over a connected TCP stream; from here on it carries frames only. The
// bridge runs until the stream ends in either direction, or until the endpoint
// is gone (it passes on what the endpoint sent before it went, such as its
// connections' CONNECTION_CLOSE). On failure the stream is closed.
asio::awaitable<Result<QuicOverTcp>> quic_over_tcp(asio::ip::tcp::socket stream, bool is_server);

}  // namespace qv::net
