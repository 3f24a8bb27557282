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

namespace qv::net::detail {

Result<void> set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout);

// True when the datagram left the socket (an error is only that: the caller ignores it).
bool send_datagram(NativeSocket socket, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to);

// Waits up to `timeout` for a datagram to read.
bool wait_readable(NativeSocket socket, std::chrono::milliseconds timeout);

struct Received {
    std::size_t size = 0;  // larger than the buffer when the datagram did not fit
    asio::ip::udp::endpoint from;
};
// One datagram, without waiting. With `peek` it stays queued. Nothing when
// there was nothing to read or the receive failed.
std::optional<Received> receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer, bool peek);

Result<NativeSocket> duplicate_native(NativeSocket socket);
void close_native(NativeSocket socket);
NativeSocket invalid_native();

}  // namespace qv::net::detail
