#pragma once
// Connections turned away before they began to authenticate (strangers that
// sent nothing after the authentication stream's tag), told as one line now
// and then instead of two lines each: a host on the network meets them by
// the thousand. Shared by the authentications, which note them, and the
// controller loop, which prints the line on its tick.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/ip/address.hpp>

namespace qv::host {

class TurnedAwayTally {
public:
    static constexpr std::chrono::seconds period{60};
    // Distinct addresses remembered per period; beyond them the count of
    // addresses stops growing, the count of connections does not.
    static constexpr std::size_t max_addresses = 4096;

    void note(const asio::ip::address& address);

    // "最近一分钟拒绝了 N 个连接，来自 M 个地址" once a period has passed since
    // the last look that ended one, when any were turned away in it; the
    // first look starts the first period.
    std::optional<std::string> take_line(std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> since_;
    std::size_t count_ = 0;
    std::set<asio::ip::address> addresses_;
};

}  // namespace qv::host
