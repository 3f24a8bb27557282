// What an endpoint keeps of connections that ended unproven: their close,
// under each of their IDs, for their closing period, and only the newest.
#include <gtest/gtest.h>

#include "quic/quic_closed.hpp"

namespace qv::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = ClosedConnections::Clock;

TEST(QuicClosed, AnswersEachIdWithItsCloseUntilItsPeriodEnds) {
    ClosedConnections closed(8);
    const auto now = Clock::now();
    closed.add({"a1", "a2"}, Bytes{1, 2, 3}, now + 10s);
    closed.add({"b1"}, Bytes{}, now + 20s);

    for (const char* key : {"a1", "a2"}) {
        auto found = closed.find(key, now);
        ASSERT_TRUE(found.known) << key;
        EXPECT_EQ(*found.close_packet, (Bytes{1, 2, 3}));
    }
    auto draining = closed.find("b1", now);
    ASSERT_TRUE(draining.known);
    EXPECT_TRUE(draining.close_packet->empty()) << "the peer closed first: its packets are dropped";
    EXPECT_FALSE(closed.find("c1", now).known);

    EXPECT_FALSE(closed.find("a1", now + 10s).known) << "its closing period is over";
    EXPECT_TRUE(closed.find("b1", now + 10s).known);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_FALSE(closed.find("b1", now + 20s).known);
    EXPECT_EQ(closed.size(), 0u);
}

// Strangers ending faster than closing periods pass cannot grow it: the
// oldest go, and an ID a newer entry took stays with that one.
TEST(QuicClosed, KeepsOnlyTheNewest) {
    ClosedConnections closed(3);
    const auto now = Clock::now();
    for (int i = 0; i < 1000; ++i)
        closed.add({std::to_string(i), "shared"}, Bytes{static_cast<std::uint8_t>(i)}, now + 60s);
    EXPECT_EQ(closed.size(), 3u);
    EXPECT_FALSE(closed.find("996", now).known);
    for (const char* key : {"997", "998", "999"}) EXPECT_TRUE(closed.find(key, now).known) << key;
    auto shared = closed.find("shared", now);
    ASSERT_TRUE(shared.known);
    EXPECT_EQ(*shared.close_packet, (Bytes{static_cast<std::uint8_t>(999)}));
}

}  // namespace
}  // namespace qv::net::detail
