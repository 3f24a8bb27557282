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

using NativeSocket = asio::ip::udp::socket::native_handle_type;

// The receive time-out in force; nothing when it cannot be read. Zero means none.
std::optional<std::chrono::milliseconds> receive_timeout(NativeSocket socket);
bool set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout);

enum class ReceiveStatus { datagram, timed_out, failed };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t size = 0;
    asio::ip::udp::endpoint source;
};

Received receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer);
bool send_datagram(NativeSocket socket, std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to);

}  // namespace qv::net::detail
