#pragma once
// The blocking receive with SO_RCVTIMEO that STUN needs, on the native
// socket: asio's own blocking receive would wait again after a time-out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

namespace qv::net::detail {

// The receive time-out in force; nothing when it cannot be read. Zero means none.
std::optional<std::chrono::milliseconds> receive_timeout(asio::ip::udp::socket& socket);
bool set_receive_timeout(asio::ip::udp::socket& socket, std::chrono::milliseconds timeout);

enum class ReceiveStatus { datagram, timed_out, failed };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t size = 0;
    asio::ip::udp::endpoint source;
};

Received receive_datagram(asio::ip::udp::socket& socket, std::span<std::uint8_t> buffer);

}  // namespace qv::net::detail
