// A stream's received bytes: whatever sizes they arrive and are read in,
// they come out in order, and the memory held stays near the bytes waiting.
#include <random>

#include <gtest/gtest.h>

#include "quic/quic_receive_buffer.hpp"

namespace qv::net::detail {
namespace {

// At most twice the waiting bytes, the first block's part already read, and
// each block's bookkeeping.
std::size_t held_bound(std::size_t waiting) {
    const std::size_t blocks = waiting / ReceiveBuffer::block_size + 2;
    return 2 * waiting + ReceiveBuffer::block_size + blocks * ReceiveBuffer::block_overhead;
}

TEST(ReceiveBuffer, BytesComeOutInOrderAndMemoryFollowsTheWaitingBytes) {
    struct Case {
        const char* name;
        std::size_t largest_delivery;
        std::size_t largest_read;
        int rounds;
        int read_every;
    };
    const Case cases[] = {
        {"one-byte deliveries, rare large reads", 1, 50'000, 100'000, 1000},
        {"small deliveries, small reads", 7, 3, 300, 3},
        {"packet-sized deliveries", 1400, 4096, 300, 3},
        {"deliveries beyond a block", 70'000, 65'536, 300, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        ReceiveBuffer buffer;
        std::uint8_t next_in = 0;
        std::uint8_t next_out = 0;
        std::size_t times_over_bound = 0;
        for (int round = 0; round < c.rounds; ++round) {
            Bytes delivery(1 + random() % c.largest_delivery);
            for (auto& b : delivery) b = next_in++;
            buffer.append(delivery);
            if (buffer.held() > held_bound(buffer.size())) ++times_over_bound;
            if (round % c.read_every == c.read_every - 1) {
                std::vector<std::uint8_t> out(1 + random() % c.largest_read);
                const std::size_t n = buffer.read(out);
                ASSERT_EQ(n, std::min(out.size(), n + buffer.size()));
                for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next_out++);
                if (buffer.held() > held_bound(buffer.size())) ++times_over_bound;
            }
        }
        EXPECT_EQ(times_over_bound, 0u);
        std::vector<std::uint8_t> rest(buffer.size());
        EXPECT_EQ(buffer.read(rest), rest.size());
        for (const auto b : rest) ASSERT_EQ(b, next_out++);
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(buffer.held(), 0u) << "a buffer read to its end holds nothing";
    }
}

TEST(ReceiveBuffer, ClearDropsEverything) {
    ReceiveBuffer buffer;
    buffer.append(Bytes(100'000, 1));
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.held(), 0u);
    buffer.append(Bytes{9});
    std::uint8_t out = 0;
    EXPECT_EQ(buffer.read({&out, 1}), 1u);
    EXPECT_EQ(out, 9);
}

}  // namespace
}  // namespace qv::net::detail
