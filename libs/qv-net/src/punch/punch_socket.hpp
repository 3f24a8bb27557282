#pragma once
// Platform part of the punch: plain blocking socket calls on a native handle,
// which may be a duplicate that no asio object owns.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <asio/ip/udp.hpp>

#include "qv/core/error.hpp"
#include "qv/net/punch.hpp"
#include "stun/stun_socket.hpp"  // set_receive_timeout, send_datagram

namespace qv::net::detail {

// The text of the last socket error of this thread.
std::string last_socket_error();

// Waits up to `timeout` for a datagram to read.
bool wait_readable(NativeSocket socket, std::chrono::milliseconds timeout);

struct Arrival {
    std::size_t size = 0;  // larger than the buffer when the datagram did not fit
    asio::ip::udp::endpoint from;
};
// One datagram, without waiting. With `peek` it stays queued. Nothing when
// there was nothing to read or the receive failed.
std::optional<Arrival> take_datagram(NativeSocket socket, std::span<std::uint8_t> buffer, bool peek);

Result<NativeSocket> duplicate_native(NativeSocket socket);
void close_native(NativeSocket socket);
NativeSocket invalid_native();

}  // namespace qv::net::detail
