// The send buffer against acknowledgement patterns: what stays held, where the
// acknowledged offset stands and how much each acknowledgement released.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "quic/quic_send_buffer.hpp"

namespace {

using qv::net::detail::SendBuffer;

struct Ack {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t released;  // how far acked() moved
};

struct AckCase {
    std::string name;
    std::vector<std::size_t> writes;  // chunk sizes appended, in order
    std::uint64_t sent;               // bytes handed out before the acknowledgements
    std::vector<Ack> acks;
    std::uint64_t acked;  // acked() at the end
    std::uint64_t held;   // bytes still in memory at the end
};

class SendBufferAcks : public ::testing::TestWithParam<AckCase> {};

TEST_P(SendBufferAcks, ReleasesOnlyTheAcknowledgedPrefix) {
    const auto& c = GetParam();
    SendBuffer buffer;
    std::uint8_t next = 0;
    for (std::size_t size : c.writes) {
        std::vector<std::uint8_t> chunk(size);
        for (auto& byte : chunk) byte = next++;
        buffer.append(chunk);
    }
    buffer.mark_sent(c.sent);
    for (const auto& ack : c.acks) {
        EXPECT_EQ(buffer.acknowledge(ack.offset, ack.length), ack.released)
            << "ack [" << ack.offset << ", " << ack.offset + ack.length << ")";
    }
    EXPECT_EQ(buffer.acked(), c.acked);
    EXPECT_EQ(buffer.held(), c.held);
    EXPECT_EQ(buffer.unacked(), buffer.end() - c.acked);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, SendBufferAcks,
    ::testing::Values(
        AckCase{"InOrder", {100, 100, 100}, 300, {{0, 100, 100}, {100, 100, 100}, {200, 100, 100}}, 300, 0},
        AckCase{"InOrderAcrossChunks", {100, 100, 100}, 300, {{0, 150, 150}, {150, 150, 150}}, 300, 0},
        // A range past a gap moves nothing until the gap is acknowledged.
        AckCase{"OutOfOrder", {100, 100, 100}, 300, {{200, 100, 0}, {100, 100, 0}, {0, 100, 300}}, 300, 0},
        AckCase{"OverlappingRangesPastAGap",
                {100, 100, 100},
                300,
                {{120, 50, 0}, {150, 100, 0}, {110, 20, 0}, {0, 110, 250}},
                250,
                100},
        // Part of a chunk acknowledged: the chunk stays whole until all of it is.
        AckCase{"Partial", {100, 100}, 200, {{0, 50, 50}}, 50, 200},
        AckCase{"PartialThenRest", {100, 100}, 200, {{0, 50, 50}, {50, 100, 100}}, 150, 100},
        AckCase{"Duplicate", {100, 100}, 200, {{0, 100, 100}, {0, 100, 0}, {50, 50, 0}}, 100, 100},
        AckCase{"DuplicatePastAGap", {100, 100, 100}, 300, {{200, 100, 0}, {200, 100, 0}, {0, 200, 300}}, 300, 0},
        // Nothing beyond what went out can be acknowledged.
        AckCase{"BeyondSent", {100, 100}, 100, {{0, 150, 100}}, 100, 100},
        AckCase{"WhollyBeyondSent", {100, 100}, 100, {{150, 50, 0}, {0, 100, 100}}, 100, 100},
        AckCase{"Empty", {100}, 100, {{0, 0, 0}}, 0, 100}),
    [](const auto& info) { return info.param.name; });

TEST(SendBuffer, UnsentPiecesFollowTheSentOffsetAcrossChunks) {
    SendBuffer buffer;
    std::vector<std::uint8_t> data(250);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    buffer.append(std::span(data).first(100));
    buffer.append(std::span(data).subspan(100, 100));
    buffer.append(std::span(data).subspan(200));
    buffer.mark_sent(130);
    EXPECT_EQ(buffer.acknowledge(0, 130), 130u);

    std::array<std::span<const std::uint8_t>, 16> pieces{};
    std::size_t count = buffer.unsent(pieces);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(pieces[0].size(), 70u);
    EXPECT_EQ(pieces[0].front(), 130);
    EXPECT_EQ(pieces[1].size(), 50u);
    EXPECT_EQ(pieces[1].front(), 200);

    // A short output takes only the first pieces.
    std::array<std::span<const std::uint8_t>, 1> one{};
    EXPECT_EQ(buffer.unsent(one), 1u);
    EXPECT_EQ(one[0].front(), 130);

    buffer.mark_sent(1000);
    EXPECT_EQ(buffer.sent(), buffer.end());
    EXPECT_FALSE(buffer.has_unsent());
    EXPECT_EQ(buffer.unsent(pieces), 0u);
}

TEST(SendBuffer, ClearDropsTheBytesAndKeepsLateAcknowledgementsHarmless) {
    SendBuffer buffer;
    std::vector<std::uint8_t> data(100, 7);
    buffer.append(data);
    buffer.mark_sent(100);
    buffer.clear();
    EXPECT_EQ(buffer.held(), 0u);
    EXPECT_EQ(buffer.unacked(), 100u);
    EXPECT_EQ(buffer.acknowledge(0, 100), 100u);
    EXPECT_EQ(buffer.unacked(), 0u);
}

}  // namespace
