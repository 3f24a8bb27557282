// The token bucket against a clock of the test's own.
#include <gtest/gtest.h>

#include "limits/token_bucket.hpp"

namespace qv::signal_server {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

TEST(TokenBucket, RefillsAtItsRateUpToItsBurst) {
    const Clock::time_point t0{1h};
    TokenBucket bucket(10, 5, t0);
    EXPECT_TRUE(bucket.try_take(5, t0));
    EXPECT_FALSE(bucket.try_take(1, t0)) << "nothing left";
    EXPECT_FALSE(bucket.try_take(1, t0 + 99ms));
    EXPECT_TRUE(bucket.try_take(1, t0 + 100ms)) << "ten a second: one after 100 ms";
    // A long quiet while saves no more than the burst.
    EXPECT_TRUE(bucket.try_take(5, t0 + 1h));
    EXPECT_FALSE(bucket.try_take(1, t0 + 1h));
    // A clock that steps back adds nothing.
    EXPECT_FALSE(bucket.try_take(1, t0 + 30min));
}

TEST(TokenBucket, DebtsQueueTakersBehindEachOther) {
    const Clock::time_point t0{1h};
    TokenBucket bucket(1000, 500, t0);
    EXPECT_EQ(bucket.take(500, t0), Clock::duration::zero());
    EXPECT_EQ(bucket.take(1000, t0), 1s) << "a thousand bytes owed at a thousand a second";
    EXPECT_EQ(bucket.take(500, t0), 1500ms) << "the next taker waits behind the first";
    EXPECT_EQ(bucket.debt_time(t0 + 1s), 500ms);
    EXPECT_EQ(bucket.debt_time(t0 + 1500ms), Clock::duration::zero());
    EXPECT_FALSE(bucket.try_take(1, t0 + 1500ms));
    EXPECT_TRUE(bucket.try_take(1, t0 + 1501ms));
}

}  // namespace
}  // namespace qv::signal_server
