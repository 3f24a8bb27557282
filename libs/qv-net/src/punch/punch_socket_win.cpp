// Punch socket calls on Winsock. Receives wait in select() first, so the
// 50 ms bound holds whatever mode the (shared) socket is in; a datagram that
// does not fit fails with WSAEMSGSIZE and is reported as too long.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "punch_socket.hpp"

namespace qv::net::detail {

std::string last_socket_error() { return std::system_category().message(WSAGetLastError()); }

bool wait_readable(NativeSocket socket, std::chrono::milliseconds timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval limit{};
    limit.tv_sec = static_cast<long>(timeout.count() / 1000);
    limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    return select(0, &readable, nullptr, nullptr, &limit) > 0;
}

std::optional<Arrival> take_datagram(NativeSocket socket, std::span<std::uint8_t> buffer, bool peek) {
    Arrival received;
    int length = static_cast<int>(received.from.capacity());
    const int n = recvfrom(socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()),
                           peek ? MSG_PEEK : 0, received.from.data(), &length);
    if (n == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
        received.from.resize(static_cast<std::size_t>(length));
        received.size = buffer.size() + 1;
        return received;
    }
    received.from.resize(static_cast<std::size_t>(length));
    received.size = static_cast<std::size_t>(n);
    return received;
}

Result<NativeSocket> duplicate_native(NativeSocket socket) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0) {
        return fail("复制 socket 失败", last_socket_error());
    }
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) return fail("复制 socket 失败", last_socket_error());
    return copy;
}

void close_native(NativeSocket socket) { closesocket(socket); }
NativeSocket invalid_native() { return INVALID_SOCKET; }

}  // namespace qv::net::detail
