// The tally of connections turned away: what is told of a lock-out's
// refusals, and what the period's lines count.
#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/turned_away.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

asio::ip::address address(int n) {
    return asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(0xC6120000u + n));  // 198.18.x.x
}

// However many addresses call during one lock-out, and however often, a
// bounded number of first refusals is told; a new lock-out tells again.
TEST(TurnedAwayTally, ALockOutTellsTheFirstRefusalOfABoundedNumberOfAddresses) {
    TurnedAwayTally tally;
    const auto start = TurnedAwayTally::Clock::now();
    ASSERT_FALSE(tally.take_lines(start).locked_out);
    const auto lock = start + 30s;
    constexpr int callers = TurnedAwayTally::max_told_per_lock_out + 6;
    int told = 0;
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < callers; ++n) told += tally.tell_lock_refusal(address(n), lock) ? 1 : 0;
    }
    EXPECT_EQ(told, static_cast<int>(TurnedAwayTally::max_told_per_lock_out));
    EXPECT_FALSE(tally.take_lines(start + 59s).locked_out) << "a line before the minute was up";
    EXPECT_EQ(tally.take_lines(start + 60s).locked_out,
              fmt::format("最近一分钟锁定期间又拒绝了 {} 个连接，来自 {} 个地址（尝试次数过多，未逐条记下）",
                          3 * callers - told, callers));
    EXPECT_FALSE(tally.take_lines(start + 120s).locked_out) << "a line for a minute without refusals";

    // The next lock-out: each address's first refusal is told again.
    EXPECT_TRUE(tally.tell_lock_refusal(address(0), lock + 60s));
    EXPECT_FALSE(tally.tell_lock_refusal(address(0), lock + 60s));
    const auto lines = tally.take_lines(start + 180s);
    EXPECT_EQ(lines.locked_out, "最近一分钟锁定期间又拒绝了 1 个连接，来自 1 个地址（尝试次数过多，未逐条记下）");
    EXPECT_FALSE(lines.turned_away) << "a lock refusal counted twice: its caller notes every connection itself";
}

}  // namespace
}  // namespace qv::host
