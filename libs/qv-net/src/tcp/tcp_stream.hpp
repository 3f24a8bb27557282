#pragma once
// Helpers shared by the TCP paths (the QUIC bridge and simultaneous open).
#include <string>

#include <asio/ip/tcp.hpp>

namespace qv::net::detail {

// Closes the stream; an error (already closed, reset) changes nothing for the caller.
void close_quietly(asio::ip::tcp::socket& stream);

// "192.0.2.1:48220" or "[2001:db8::1]:48220".
std::string tcp_endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qv::net::detail
