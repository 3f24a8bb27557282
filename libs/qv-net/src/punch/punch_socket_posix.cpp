// Punch socket calls on POSIX sockets. Receives never block: poll() bounds
// the wait, so a duplicate that shares a non-blocking file description with
// its original behaves the same.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "punch_socket.hpp"

namespace qv::net::detail {

namespace {
std::string os_error_text(int code) { return std::system_category().message(code); }
}  // namespace

Result<void> set_receive_timeout(NativeSocket socket, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        return fail("设置接收超时失败", os_error_text(errno));
    }
    return {};
}

bool send_datagram(NativeSocket socket, std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) {
    const auto sent = sendto(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                             static_cast<socklen_t>(to.size()));
    return sent == static_cast<ssize_t>(bytes.size());
}

bool wait_readable(NativeSocket socket, std::chrono::milliseconds timeout) {
    pollfd entry{socket, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(timeout.count())) > 0 && (entry.revents & POLLIN) != 0;
}

std::optional<Received> receive_datagram(NativeSocket socket, std::span<std::uint8_t> buffer, bool peek) {
    Received received;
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
    if (copy < 0) return fail("复制 socket 失败", os_error_text(errno));
    return copy;
}

void close_native(NativeSocket socket) { ::close(socket); }
NativeSocket invalid_native() { return -1; }

}  // namespace qv::net::detail
