#include "base/turned_away.hpp"

#include <fmt/format.h>

namespace qv::host {

void TurnedAwayTally::note(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (addresses_.size() < max_addresses) addresses_.insert(address);
}

std::optional<std::string> TurnedAwayTally::take_line(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!since_) {
        since_ = now;
        return std::nullopt;
    }
    if (now - *since_ < period) return std::nullopt;
    since_ = now;
    if (count_ == 0) return std::nullopt;
    auto line = fmt::format("最近一分钟拒绝了 {} 个连接，来自 {} 个地址", count_, addresses_.size());
    count_ = 0;
    addresses_.clear();
    return line;
}

}  // namespace qv::host
