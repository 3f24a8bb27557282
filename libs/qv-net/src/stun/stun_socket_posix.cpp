#include "stun_socket.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace qv::net::detail {

std::optional<std::chrono::milliseconds> receive_timeout(NativeSocket socket) {
    timeval value{};
    socklen_t size = sizeof value;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, &size) != 0) return std::nullopt;
    return std::chrono::milliseconds(value.tv_sec * 1000 + (value.tv_usec + 999) / 1000);
}

bool set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

Received receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer) {
    Received received;
    socklen_t length = static_cast<socklen_t>(received.source.capacity());
    const auto n = ::recvfrom(socket, buffer.data(), buffer.size(), 0, received.source.data(), &length);
    if (n < 0) {
        received.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveStatus::timed_out : ReceiveStatus::failed;
        return received;
    }
    received.source.resize(length);
    received.status = ReceiveStatus::datagram;
    received.size = static_cast<std::size_t>(n);
    return received;
}

}  // namespace qv::net::detail

namespace qv::net::detail {

bool send_datagram(NativeSocket socket, std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to) {
    return ::sendto(socket, data.data(), data.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
           static_cast<ssize_t>(data.size());
}

}  // namespace qv::net::detail
