// Endpoint sockets on Windows: non-blocking mode, and no WSAECONNRESET from
// ICMP port-unreachable reports, which would otherwise fail the next receive.
#include <winsock2.h>
#include <mstcpip.h>

#include "quic_internal.hpp"

namespace qv::net::detail {

Result<void> prepare_endpoint_socket(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail("设置非阻塞失败", ec.message());
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR) {
        return fail("关闭 UDP 连接重置报告失败", asio::error_code(WSAGetLastError(), asio::system_category()).message());
    }
    return {};
}

}  // namespace qv::net::detail
