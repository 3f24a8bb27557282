/*
 * Words the reconnect window's status from a snapshot and a time given by the caller, so it reads
 * no clock.
 */
#include "ui/reconnect_notice.hpp"

#include <fmt/format.h>

namespace qv::viewer {

std::string reconnect_status_text(const ReconnectStatus& status, std::chrono::steady_clock::time_point now) {
    std::string text = fmt::format("与被控端的连接断开了，正在自动重连（第 {}/{} 次）。\n", status.attempt,
                                   status.reconnect_max);
    if (status.next_try > now) {
        // With 2.1 s left this says 3; the strict test above keeps a waiting countdown from
        // showing 0.
        const auto left = std::chrono::ceil<std::chrono::seconds>(status.next_try - now);
        text += fmt::format("{} 秒后重试 …", left.count());
    } else {
        text += "正在连接 …";
    }
    if (!status.last_failure.empty()) text += fmt::format("\n上次重连失败：{}", status.last_failure);
    return text;
}

}  // namespace qv::viewer
