#pragma once
// Connections turned away, counted for a line a minute, so that the user
// sees how many strangers call however few of them are told line by line:
// - every connection turned away, at any stage: refused at its first packet
//   (busy, a full waiting set, a penalty), a handshake that never completed,
//   silence past a time limit, a refusal of what it sent, a right proof after
//   another controller got in. Those told line by line (wrong passwords)
//   are counted too: the line is the minute's whole count;
// - of those, the refusals because a lock-out was in force, beyond the first
//   from each address in that lock-out, which is told in full so that the
//   user sees who keeps the host locked: one address may call as fast as it
//   can while the lock lasts.
// Shared by the endpoints and the authentications, which note them, and the
// controller loop, which prints the lines on its tick.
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
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds period{60};
    // Distinct addresses remembered per period for each count; beyond them
    // the count of addresses stops growing, the count of connections does not.
    static constexpr std::size_t max_addresses = 4096;
    // Addresses whose first refusal in one lock-out is told in full; the
    // refusals of any others are only counted.
    static constexpr std::size_t max_told_per_lock_out = 64;

    // A connection from `address` turned away.
    void note(const asio::ip::address& address);

    // A refusal from `address` because the lock-out that ends at `lock_end`
    // was in force: true when it is to be told in full (the first from that
    // address in that lock-out, while fewer than max_told_per_lock_out
    // addresses have been), otherwise counted for the period's line.
    bool tell_lock_refusal(const asio::ip::address& address, Clock::time_point lock_end);

    struct Lines {
        // "最近一分钟拒绝了 N 个连接，来自 M 个地址": every one turned away.
        std::optional<std::string> turned_away;
        // "最近一分钟锁定期间又拒绝了 N 个连接，来自 M 个地址（…）": the lock
        // refusals not told in full.
        std::optional<std::string> locked_out;
    };
    // The lines of the period, once a period has passed since the last look
    // that ended one, each when any connection of its kind came in it; the
    // first look starts the first period.
    Lines take_lines(Clock::time_point now);

private:
    struct Count {
        std::size_t connections = 0;
        std::set<asio::ip::address> addresses;

        void add(const asio::ip::address& address);
        // The period's line (`what` before the counts), and a fresh count.
        std::optional<std::string> take(std::string_view what, std::string_view after);
    };

    std::mutex mutex_;
    std::optional<Clock::time_point> since_;
    Count turned_away_;
    Count locked_out_;
    // The lock-out whose refusals are being told, and who has been told in it.
    std::optional<Clock::time_point> lock_end_;
    std::set<asio::ip::address> told_;
};

}  // namespace qv::host
