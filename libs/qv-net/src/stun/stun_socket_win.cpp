#include "stun_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace qv::net::detail {

std::optional<std::chrono::milliseconds> receive_timeout(NativeSocket socket) {
    DWORD value = 0;
    int size = sizeof value;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&value), &size) != 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

bool set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
    const DWORD value = static_cast<DWORD>(timeout.count());
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

Received receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer) {
    Received received;
    int length = static_cast<int>(received.source.capacity());
    const int n = ::recvfrom(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                             received.source.data(), &length);
    if (n == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        received.status =
            (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) ? ReceiveStatus::timed_out : ReceiveStatus::failed;
        return received;
    }
    received.source.resize(static_cast<std::size_t>(length));
    received.status = ReceiveStatus::datagram;
    received.size = static_cast<std::size_t>(n);
    return received;
}

}  // namespace qv::net::detail

namespace qv::net::detail {

bool send_datagram(NativeSocket socket, std::span<const std::uint8_t> data, const asio::ip::udp::endpoint& to) {
    return ::sendto(socket, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0, to.data(),
                    static_cast<int>(to.size())) == static_cast<int>(data.size());
}

}  // namespace qv::net::detail
