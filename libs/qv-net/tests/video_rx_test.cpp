#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "memory_sink.hpp"
#include "qv/net/video_rx.hpp"
#include "qv/net/video_sender.hpp"
#include "qv/proto/frame.hpp"
#include "qv/testing/allocation_meter.hpp"
#include "video_frames.hpp"

namespace {

using qv::Bytes;
using qv::net::ReceivedFrame;
using qv::net::SendOutcome;
using qv::net::VideoRx;
using qv::net::testing::chunk_size;
using qv::net::testing::frame_of;
using qv::net::testing::MemorySink;
using qv::proto::FragmentHeader;
using qv::testing::AllocationMeter;

// Sends frames through a real sender and keeps each frame's datagrams apart.
class Wire {
public:
    Wire() { sender_.frag_size = chunk_size; }

    std::vector<Bytes> send(const Bytes& frame, bool key) {
        sink_.sent.clear();
        EXPECT_EQ(qv::net::send_frame(sender_, sink_, frame, key), SendOutcome::Sent);
        return std::move(sink_.sent);
    }

private:
    qv::net::VideoSender sender_;
    MemorySink sink_;
};

std::vector<ReceivedFrame> push_all(VideoRx& rx, const std::vector<Bytes>& datagrams) {
    std::vector<ReceivedFrame> frames;
    for (const auto& d : datagrams) {
        if (auto frame = qv::net::video_rx_push(rx, d)) frames.push_back(std::move(*frame));
    }
    return frames;
}

TEST(VideoRoundTrip, EverySingleLostFragmentIsRebuilt) {
    struct Case {
        bool key;
        std::size_t fragments;
        std::size_t short_by;
    };
    const Case cases[] = {{true, 4, 0},  {true, 5, 10},  {true, 13, 0}, {true, 13, 10},
                          {false, 9, 0}, {false, 16, 1}, {false, 40, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.fragments << " " << c.short_by);
        const Bytes frame = frame_of(c.fragments, c.short_by);
        for (std::size_t lost = 0; lost < c.fragments; ++lost) {
            Wire wire;
            auto datagrams = wire.send(frame, c.key);
            std::erase_if(datagrams, [&](const Bytes& d) {
                const auto h = FragmentHeader::parse(d);
                return !h->is_parity() && h->index == lost;
            });
            VideoRx rx;
            const auto frames = push_all(rx, datagrams);
            // A short last fragment belongs to no parity group.
            const bool repairable = !(c.short_by > 0 && lost + 1 == c.fragments);
            ASSERT_EQ(frames.size(), repairable ? 1u : 0u) << "lost " << lost;
            if (repairable) {
                EXPECT_EQ(frames[0].payload, frame);
                EXPECT_EQ(frames[0].key, c.key);
                EXPECT_EQ(frames[0].frame_id, 1u);
            }
        }
    }
}

// Each parity group rebuilds one lost fragment of its own, so a frame survives
// as many losses as it has groups, as long as no group loses two datagrams.
TEST(VideoRoundTrip, OneLostFragmentPerGroupIsRebuilt) {
    struct Case {
        bool key;
        std::size_t fragments;
        std::size_t short_by;
        std::vector<std::uint16_t> lost;         // data fragments
        std::vector<std::uint16_t> lost_parity;  // parity datagrams, by group start
        bool arrives;
    };
    // Key frames of 13 fragments: groups (0,4) (4,4) (8,4) and (12,1), or 12
    // alone when short. Delta frames of 16: groups (0,8) and (8,8).
    const Case cases[] = {
        {true, 13, 0, {0, 4, 8, 12}, {}, true},
        {true, 13, 10, {3, 7, 11}, {}, true},
        {true, 13, 0, {1, 6, 11}, {0}, false},
        {true, 13, 0, {1, 2}, {}, false},
        {true, 13, 10, {0, 12}, {}, false},
        {false, 16, 0, {7, 8}, {}, true},
        {false, 16, 0, {0, 7}, {}, false},
        {true, 40, 0, {0, 5, 10, 15, 16, 21, 26, 31, 32, 39}, {}, true},
        {true, 40, 0, {0, 5, 10, 15, 16, 21, 26, 31, 32, 35, 39}, {}, false},
    };
    for (const auto& c : cases) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.key << " " << c.fragments << " " << c.short_by << " lost "
                                            << testing::PrintToString(c.lost) << " parity "
                                            << testing::PrintToString(c.lost_parity) << " reversed " << reversed);
            Wire wire;
            const Bytes frame = frame_of(c.fragments, c.short_by);
            auto datagrams = wire.send(frame, c.key);
            std::erase_if(datagrams, [&](const Bytes& d) {
                const auto h = FragmentHeader::parse(d);
                const auto& lost = h->is_parity() ? c.lost_parity : c.lost;
                return std::find(lost.begin(), lost.end(), h->index) != lost.end();
            });
            if (reversed) std::reverse(datagrams.begin(), datagrams.end());
            VideoRx rx;
            const auto frames = push_all(rx, datagrams);
            ASSERT_EQ(frames.size(), c.arrives ? 1u : 0u);
            if (c.arrives) {
                EXPECT_EQ(frames[0].payload, frame);
                EXPECT_EQ(frames[0].key, c.key);
            }
        }
    }
}

TEST(VideoRoundTrip, RepairHappensAsSoonAsParityArrives) {
    Wire wire;
    const auto datagrams = wire.send(frame_of(4), true);  // 0 1 2 3 P0/4
    VideoRx rx;
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagrams[0]));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagrams[1]));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagrams[2]));
    EXPECT_TRUE(qv::net::video_rx_push(rx, datagrams[4]));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagrams[3]));  // late: already done
    EXPECT_EQ(rx.completed, 1u);
    EXPECT_EQ(rx.datagrams, 4u);
}

TEST(VideoRoundTrip, TwoLostFragmentsOfOneGroupGiveNoFrame) {
    Wire wire;
    auto first = wire.send(frame_of(8), true);  // 0 1 2 3 P0/4 4 5 6 7 P4/4
    first.erase(first.begin() + 2, first.begin() + 4);
    const auto second = wire.send(frame_of(3), false);
    VideoRx rx;
    EXPECT_TRUE(push_all(rx, first).empty());
    EXPECT_EQ(rx.replaced, 0u);  // still open
    const auto frames = push_all(rx, second);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_id, 2u);
    EXPECT_EQ(rx.replaced, 1u);
}

TEST(VideoRoundTrip, ReorderedAndDuplicatedDatagramsOfAFrame) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(seed);
        Wire wire;
        const Bytes frame = frame_of(23, 17);
        auto datagrams = wire.send(frame, seed % 2 == 0);
        const auto copies = datagrams;
        datagrams.insert(datagrams.end(), copies.begin(), copies.end());
        std::mt19937 shuffle(seed);
        std::shuffle(datagrams.begin(), datagrams.end(), shuffle);
        VideoRx rx;
        const auto frames = push_all(rx, datagrams);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, frame);
        EXPECT_EQ(frames[0].key, seed % 2 == 0);
        EXPECT_EQ(rx.replaced, 0u);
    }
}

// A parity datagram's count is its group's length; a frame it opens must
// still wait for all of its fragments and take the key flag from them.
TEST(VideoRoundTrip, ParityFirstDoesNotSetTheFrameShape) {
    Wire wire;
    const Bytes frame = frame_of(5, 10);
    auto datagrams = wire.send(frame, true);                                       // 0 1 2 P0/3 3 P3/1 4
    std::rotate(datagrams.begin(), datagrams.begin() + 5, datagrams.begin() + 6);  // P3/1 first
    ASSERT_TRUE(FragmentHeader::parse(datagrams[0])->is_parity());
    VideoRx rx;
    const auto frames = push_all(rx, datagrams);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, frame);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(rx.incomplete, 0u);
}

TEST(VideoRoundTrip, LateDatagramOfAnOlderFrameDoesNotEndTheCurrentOne) {
    Wire wire;
    auto first = wire.send(frame_of(3), false);
    const Bytes second_frame = frame_of(3, 0, 9);
    auto second = wire.send(second_frame, false);
    VideoRx rx;
    EXPECT_TRUE(push_all(rx, {first[0], first[1]}).empty());
    EXPECT_TRUE(push_all(rx, {second[0], second[1]}).empty());
    EXPECT_EQ(rx.replaced, 1u);  // frame 1 given up for frame 2
    EXPECT_TRUE(push_all(rx, {first[2]}).empty());
    const auto frames = push_all(rx, {second[2]});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, second_frame);
    EXPECT_EQ(rx.replaced, 1u);
}

TEST(VideoRoundTrip, FramesInOrderWithTimestampAndLatency) {
    Wire wire;
    VideoRx rx;
    std::vector<ReceivedFrame> frames;
    const Bytes empty;
    for (const Bytes& f : {empty, frame_of(1), frame_of(6, 3)}) {
        auto got = push_all(rx, wire.send(f, false));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, f);
        EXPECT_LT(got[0].latency_us, 10'000'000u);
        frames.push_back(std::move(got[0]));
    }
    EXPECT_EQ(frames[2].frame_id, 3u);
    EXPECT_EQ(rx.completed, 3u);
    EXPECT_EQ(rx.latency_samples.values().size(), 3u);
}

TEST(VideoRoundTrip, LargestFrameOfSixteenBitFragmentCount) {
    Wire wire;
    Bytes frame(65535 * chunk_size - 8);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i >> 8);
    auto datagrams = wire.send(frame, false);
    EXPECT_EQ(FragmentHeader::parse(datagrams.front())->count, 65535u);
    // Lose the last full fragment: the last group rebuilds it.
    std::erase_if(datagrams, [](const Bytes& d) {
        const auto h = FragmentHeader::parse(d);
        return !h->is_parity() && h->index == 65534;
    });
    VideoRx rx;
    const auto frames = push_all(rx, datagrams);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].payload == frame);
}

Bytes datagram(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::uint8_t flags, const Bytes& body) {
    Bytes d;
    FragmentHeader{id, index, count, flags}.append_to(d);
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

TEST(VideoRx, IgnoresShortStaleAndUnfinishableInput) {
    VideoRx rx;
    EXPECT_FALSE(qv::net::video_rx_push(rx, Bytes(8, 0)));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(0, 0, 1, 2, Bytes(8, 0))));  // not above last_done_id 0
    EXPECT_EQ(rx.datagrams, 0u);

    // A one-fragment frame of 5 bytes cannot hold the time stamp.
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(4, 0, 1, 2, Bytes(5, 0))));
    EXPECT_EQ(rx.incomplete, 1u);

    // The only fragment lost and no parity: nothing to rebuild from.
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(5, 1, 2, 2, Bytes(10, 0))));
    // Parity over fragments of different lengths cannot rebuild either.
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(6, 0, 3, 0, Bytes(20, 1))));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(6, 2, 3, 2, Bytes(12, 2))));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(6, 0, 3, 4, Bytes(20, 3))));
    EXPECT_EQ(rx.replaced, 1u);
    EXPECT_EQ(rx.completed, 0u);
    EXPECT_TRUE(rx.current);
}

// An empty fragment adds nothing to the time stamp; the frame is the same as
// without it.
TEST(VideoRx, EmptyFragmentBeforeTheTimeStamp) {
    Bytes stamped(8, 0);
    stamped.insert(stamped.end(), {'a', 'b'});
    VideoRx rx;
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, 0, 2, 0, {})));
    const auto frame = qv::net::video_rx_push(rx, datagram(1, 1, 2, 2, stamped));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, (Bytes{'a', 'b'}));
}

// A host that sends nonsense gets no frame, and costs the viewer memory and
// work in proportion to what it sent, not to what its headers claim.
TEST(VideoRxAgainstAHostileHost, OneDatagramNamingAFarFragmentHoldsLittle) {
    const Bytes far_fragments[] = {datagram(1, 65534, 65535, 0, {}), datagram(2, 65535, 1, 0, {}),
                                   datagram(3, 65535, 65535, 4, {})};
    VideoRx rx;
    AllocationMeter meter;
    for (const Bytes& d : far_fragments) {
        EXPECT_FALSE(qv::net::video_rx_push(rx, d));
        EXPECT_LT(meter.live_bytes(), 16 * 1024);
    }
}

TEST(VideoRxAgainstAHostileHost, ParityThatCannotFillAGapCostsLittleWork) {
    constexpr std::uint16_t count = 500;
    constexpr std::uint16_t gap = 250;
    VideoRx rx;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (i != gap) {
            EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, i, count, 0, Bytes(2, 7))));
        }
    }
    // Every group covers the gap and a fragment before it, none can fill it (the
    // parity is shorter than the fragments).
    constexpr std::size_t parities = 300;
    AllocationMeter meter;
    for (std::size_t i = 0; i < parities; ++i) {
        const auto start = static_cast<std::uint16_t>(gap - 1 - i % 200);
        const auto length = static_cast<std::uint16_t>(gap - start + 1 + i / 200);
        EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, start, length, 4, Bytes(1, 1))));
    }
    EXPECT_LT(meter.allocations(), 4 * parities);
    // The fragment itself still finishes the frame.
    EXPECT_TRUE(qv::net::video_rx_push(rx, datagram(1, gap, count, 0, Bytes(2, 7))));
}

TEST(VideoRxAgainstAHostileHost, ParityOfAFrameThatNeverCompletesStaysBounded) {
    VideoRx rx;
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, 0, 4, 0, Bytes(50, 1))));
    EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, 3, 4, 0, Bytes(50, 1))));
    AllocationMeter meter;
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        const auto start = static_cast<std::uint16_t>(i * 7919);
        // A group of fragments 1 or 2 alone would rebuild them from its parity.
        if (start == 1 || start == 2) continue;
        const auto length = static_cast<std::uint16_t>(1 + i % 5);
        EXPECT_FALSE(qv::net::video_rx_push(rx, datagram(1, start, length, 4, Bytes(100, 2))));
    }
    // At most one parity per group, and groups only within the frame's four
    // fragments.
    EXPECT_LT(meter.live_bytes(), 4 * 1024);
    EXPECT_EQ(rx.completed, 0u);
}

TEST(VideoRx, PercentileIsNearestRank) {
    const std::vector<std::uint64_t> values = {5, 1, 3};
    EXPECT_EQ(qv::net::percentile(values, 50), 3u);
    EXPECT_EQ(qv::net::percentile(values, 95), 5u);
    EXPECT_EQ(qv::net::percentile(values, 0), 1u);
    EXPECT_EQ(qv::net::percentile(values, 1000), 5u);
    EXPECT_EQ(qv::net::percentile({}, 50), 0u);
}

TEST(VideoRx, LatencySamplesStayBoundedAndRepresentative) {
    qv::net::LatencySamples samples;
    const std::uint64_t total = 4 * qv::net::LatencySamples::capacity;
    for (std::uint64_t i = 0; i < total; ++i) samples.add(i);
    EXPECT_EQ(samples.values().size(), qv::net::LatencySamples::capacity);
    EXPECT_EQ(samples.seen(), total);
    // A sample of the whole run, not of its start or its end.
    const double median = static_cast<double>(qv::net::percentile(samples.values(), 50));
    EXPECT_NEAR(median, static_cast<double>(total) / 2, static_cast<double>(total) * 0.02);
}

}  // namespace
