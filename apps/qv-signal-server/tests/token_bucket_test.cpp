#include <gtest/gtest.h>

#include "limits/token_bucket.hpp"

namespace qv::signal_server {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

TEST(TokenBucket, StartsFull) {
    const Clock::time_point t0{};
    TokenBucket bucket(10, 5, t0);
    EXPECT_TRUE(bucket.try_take(5, t0));
    EXPECT_FALSE(bucket.try_take(1, t0));
}

}  // namespace
}  // namespace qv::signal_server
