/*
 * Swaps a failed send's error for a fixed message when the connection's close reason is local;
 * otherwise returns it unchanged.
 */
#include "files/send_interruption.hpp"

namespace qv::viewer {

Error send_failure_shown(const net::Connection& connection, Error error) {
    const auto reason = connection.close_reason();
    if (!reason || reason->kind != net::CloseReason::Kind::Local) return error;
    return Error("发送没有完成：本机结束了这次会话（画面窗口已关闭或控制端已退出）");
}

}  // namespace qv::viewer
