#include "keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qv::signal::detail {

void set_keepalive(asio::ip::tcp::socket& socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int idle_seconds = static_cast<int>(idle.count());
    const int interval_seconds = static_cast<int>(interval.count());
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
}

}  // namespace qv::signal::detail
