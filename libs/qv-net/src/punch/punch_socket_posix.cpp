// Punch socket calls on POSIX sockets. Receives never block: poll() bounds
// the wait, so a duplicate that shares a non-blocking file description with
// its original behaves the same.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "punch_socket.hpp"

namespace qv::net::detail {

std::string last_socket_error() { return std::system_category().message(errno); }

bool wait_readable(NativeSocket socket, std::chrono::milliseconds timeout) {
    pollfd entry{socket, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<Arrival> take_datagram(NativeSocket socket, std::span<std::uint8_t> buffer, bool peek) {
    Arrival received;
    socklen_t length = static_cast<socklen_t>(received.from.capacity());
    // MSG_TRUNC makes the call report the datagram's real length.
    const int flags = MSG_DONTWAIT | MSG_TRUNC | (peek ? MSG_PEEK : 0);
    const auto n = recvfrom(socket, buffer.data(), buffer.size(), flags, received.from.data(), &length);
    if (n < 0) return std::nullopt;
    received.from.resize(length);
    received.size = static_cast<std::size_t>(n);
    return received;
}

Result<NativeSocket> duplicate_native(NativeSocket socket) {
    const int copy = fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail("复制 socket 失败", last_socket_error());
    return copy;
}

void close_native(NativeSocket socket) { ::close(socket); }
NativeSocket invalid_native() { return -1; }

}  // namespace qv::net::detail
