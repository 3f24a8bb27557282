// Endpoint sockets on POSIX systems: non-blocking mode is all they need.
#include "quic_internal.hpp"

namespace qv::net::detail {

Result<void> prepare_endpoint_socket(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail("设置非阻塞失败", ec.message());
    return {};
}

}  // namespace qv::net::detail
