#include "base/turned_away.hpp"

#include <fmt/format.h>

namespace qv::host {

void TurnedAwayTally::Count::add(const asio::ip::address& address) {
    ++connections;
    if (addresses.size() < max_addresses) addresses.insert(address);
}

std::optional<std::string> TurnedAwayTally::Count::take(std::string_view what, std::string_view after) {
    if (connections == 0) return std::nullopt;
    auto line = fmt::format("{} {} 个连接，来自 {} 个地址{}", what, connections, addresses.size(), after);
    connections = 0;
    addresses.clear();
    return line;
}

void TurnedAwayTally::note(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    turned_away_.add(address);
}

bool TurnedAwayTally::tell_lock_refusal(const asio::ip::address& address, Clock::time_point lock_end) {
    std::lock_guard lock(mutex_);
    if (lock_end_ != lock_end) {
        lock_end_ = lock_end;
        told_.clear();
    }
    if (told_.size() < max_told_per_lock_out && told_.insert(address).second) return true;
    locked_out_.add(address);
    return false;
}

TurnedAwayTally::Lines TurnedAwayTally::take_lines(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!since_) {
        since_ = now;
        return {};
    }
    if (now - *since_ < period) return {};
    since_ = now;
    return {turned_away_.take("最近一分钟拒绝了", ""),
            locked_out_.take("最近一分钟锁定期间又拒绝了", "（尝试次数过多，未逐条记下）")};
}

}  // namespace qv::host
