#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory_sink.hpp"
#include "qv/core/log.hpp"
#include "qv/net/video_keyframe.hpp"
#include "qv/net/video_sender.hpp"
#include "qv/proto/frame.hpp"
#include "qv/testing/environment.hpp"
#include "video_frames.hpp"

namespace {

using namespace std::chrono_literals;
using qv::Bytes;
using qv::net::SendOutcome;
using qv::net::VideoClock;
using qv::net::VideoSender;
using qv::net::testing::chunk_size;
using qv::net::testing::frame_of;
using qv::net::testing::MemorySink;
using qv::proto::FragmentHeader;

VideoSender sender_with_chunk() {
    VideoSender sender;
    sender.frag_size = chunk_size;
    return sender;
}

// The datagrams as "3" for fragment 3 and "P0/4" for the parity of group (0, 4).
std::string describe(const std::vector<Bytes>& datagrams) {
    std::string text;
    for (const auto& d : datagrams) {
        const auto h = FragmentHeader::parse(d);
        if (!text.empty()) text += ' ';
        text +=
            h->is_parity() ? "P" + std::to_string(h->index) + "/" + std::to_string(h->count) : std::to_string(h->index);
    }
    return text;
}

TEST(VideoSender, GroupsFragmentsUnderParity) {
    struct Case {
        bool key;
        std::size_t fragments;
        std::size_t short_by;
        std::string expected;
    };
    const Case cases[] = {
        {true, 3, 0, "0 1 2"},
        {true, 4, 0, "0 1 2 3 P0/4"},
        {true, 4, 10, "0 1 2 P0/3 3"},
        {true, 5, 10, "0 1 2 P0/3 3 P3/1 4"},
        {true, 13, 10, "0 1 2 3 P0/4 4 5 6 7 P4/4 8 9 10 11 P8/4 12"},
        {true, 13, 0, "0 1 2 3 P0/4 4 5 6 7 P4/4 8 9 10 11 P8/4 12 P12/1"},
        {false, 9, 0, "0 1 2 3 4 P0/5 5 6 7 8 P5/4"},
        {false, 16, 0, "0 1 2 3 4 5 6 7 P0/8 8 9 10 11 12 13 14 15 P8/8"},
        {false, 16, 1, "0 1 2 3 4 5 6 7 P0/8 8 9 10 11 12 13 14 P8/7 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto sender = sender_with_chunk();
        MemorySink sink;
        EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(c.fragments, c.short_by), c.key), SendOutcome::Sent);
        EXPECT_EQ(describe(sink.sent), c.expected);
        for (const auto& d : sink.sent) {
            const auto h = FragmentHeader::parse(d);
            EXPECT_EQ(h->frame_id, 1u);
            if (h->is_parity()) {
                EXPECT_EQ(h->flags, qv::proto::fragment_flag_parity);
            } else {
                EXPECT_EQ(h->is_key_frame(), c.key);
            }
        }
        EXPECT_EQ(sender.frames_sent, 1u);
        EXPECT_EQ(sender.datagrams_sent, c.fragments);
        EXPECT_EQ(sender.datagrams_sent + sender.parity_sent, sink.sent.size());
    }
}

TEST(VideoSender, ParityIsTheXorOfItsGroup) {
    auto sender = sender_with_chunk();
    MemorySink sink;
    qv::net::send_frame(sender, sink, frame_of(4), true);
    ASSERT_EQ(sink.sent.size(), 5u);
    Bytes expected(chunk_size, 0);
    for (int i = 0; i < 4; ++i) {
        for (std::size_t b = 0; b < chunk_size; ++b) expected[b] ^= sink.sent[i][9 + b];
    }
    EXPECT_EQ(Bytes(sink.sent[4].begin() + 9, sink.sent[4].end()), expected);
}

TEST(VideoSender, TimestampLeadsThePayload) {
    auto sender = sender_with_chunk();
    MemorySink sink;
    const Bytes frame = {0xAA, 0xBB};
    qv::net::send_frame(sender, sink, frame, false);
    ASSERT_EQ(sink.sent.size(), 1u);
    ASSERT_EQ(sink.sent[0].size(), 9u + 8 + 2);
    EXPECT_NE(qv::get_u64_be(std::span(sink.sent[0]).subspan(9)), 0u);
    EXPECT_EQ(sink.sent[0][17], 0xAA);
    EXPECT_EQ(sink.sent[0][18], 0xBB);
}

TEST(VideoSender, FragmentSizeFollowsTheConnection) {
    struct Case {
        std::optional<std::size_t> frag_size;
        std::size_t max_datagram;
        std::size_t largest;  // the largest datagram expected
    };
    const Case cases[] = {
        {std::nullopt, 700, 700},
        {std::nullopt, 1500, 1209},
        {std::nullopt, 265, 265},
        {300, 1500, 309},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_datagram);
        VideoSender sender;
        sender.frag_size = c.frag_size;
        MemorySink sink;
        sink.max_size = c.max_datagram;
        EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(5000, 1), false), SendOutcome::Sent);
        std::size_t largest = 0;
        for (const auto& d : sink.sent) largest = std::max(largest, d.size());
        EXPECT_EQ(largest, c.largest);
    }
}

TEST(VideoSender, BacksOffAfterARefusal) {
    const auto t0 = VideoClock::time_point{} + 100s;
    auto sender = sender_with_chunk();
    MemorySink sink;
    sink.refuse_at = 1;
    EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(6), false, t0), SendOutcome::Failed);
    EXPECT_EQ(sink.sent.size(), 1u);  // nothing after the refused fragment, no parity
    EXPECT_EQ(sender.send_failures, 1u);
    EXPECT_EQ(sender.connection_lost, 1u);
    EXPECT_EQ(sender.next_frame_id, 2u);  // the failed frame used its id

    EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(1), false, t0 + 1s), SendOutcome::Skipped);
    EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(1), false, t0 - 1s), SendOutcome::Skipped);
    EXPECT_EQ(sender.skipped_frames, 2u);
    EXPECT_EQ(sender.next_frame_id, 2u);

    auto keyed = sender;
    EXPECT_EQ(qv::net::send_frame(keyed, sink, frame_of(1), true, t0 + 1s), SendOutcome::Sent);
    EXPECT_FALSE(keyed.backing_off);
    EXPECT_EQ(FragmentHeader::parse(sink.sent.back())->frame_id, 2u);

    EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(1), false, t0 + 1500ms), SendOutcome::Sent);
    EXPECT_EQ(sender.backoffs_expired, 1u);
    EXPECT_FALSE(sender.backoff_since);
}

TEST(VideoSender, RefusedParityIsIgnored) {
    auto sender = sender_with_chunk();
    MemorySink sink;
    sink.refuse_at = 4;  // the parity after fragments 0-3
    EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(4), true), SendOutcome::Sent);
    EXPECT_EQ(sender.parity_sent, 0u);
    EXPECT_EQ(sender.send_failures, 0u);
}

TEST(VideoSender, SimulatedLossDropsFragmentsButNeverParity) {
    auto sender = sender_with_chunk();
    sender.drop_rate = 0.5;
    MemorySink sink;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(qv::net::send_frame(sender, sink, frame_of(40), false), SendOutcome::Sent);
    }
    EXPECT_EQ(sender.simulated_drops + sender.datagrams_sent, 800u);
    EXPECT_GT(sender.simulated_drops, 300u);
    EXPECT_LT(sender.simulated_drops, 500u);
    EXPECT_EQ(sender.parity_sent, 20u * 5);
    EXPECT_EQ(sender.frames_sent, 20u);
}

// A path too small for one fragment, or without datagrams, does not heal by
// asking for key frames; it is reported once and the caller is not told to ask.
TEST(VideoSender, UnsendablePathIsReportedOnce) {
    std::vector<std::string> warnings;
    qv::log::install(
        [&](qv::log::Level level, std::string_view, std::string_view message) {
            if (level == qv::log::Level::Warn) warnings.emplace_back(message);
        },
        [](qv::log::Level, std::string_view) { return true; });

    const auto t0 = VideoClock::time_point{} + 100s;
    VideoSender sender;
    MemorySink sink;
    sink.max_size = 264;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), i == 0, t0 + i * 100ms), SendOutcome::Unsendable);
    }
    sink.max_size.reset();
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), true, t0 + 1s), SendOutcome::Unsendable);
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(sender.unsendable_frames, 6u);
    EXPECT_EQ(sender.send_failures, 0u);
    EXPECT_FALSE(sender.backing_off);

    // Back to a usable path: a delta cannot be decoded after the gap, so the
    // sender wants a key frame first and holds deltas until it comes.
    sink.max_size = 1200;
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), false, t0 + 2s), SendOutcome::Failed);
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), false, t0 + 2100ms), SendOutcome::Skipped);
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), true, t0 + 2200ms), SendOutcome::Sent);
    // Frame ids kept counting through the outage, so the viewer sees the gap.
    EXPECT_EQ(FragmentHeader::parse(sink.sent.front())->frame_id, 7u);

    sink.max_size = 100;
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(3000, 1), true, t0 + 3s), SendOutcome::Unsendable);
    EXPECT_EQ(warnings.size(), 2u);  // a new outage is a new report
    qv::log::install({}, {});
}

TEST(VideoSender, FrameTooBigForSixteenBitIndicesFails) {
    auto sender = sender_with_chunk();
    MemorySink sink;
    EXPECT_EQ(qv::net::send_frame(sender, sink, Bytes(65535 * chunk_size, 0), true), SendOutcome::Failed);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_TRUE(sender.backing_off);
}

// The test knobs: a number outside its range is held to it, anything else
// leaves the knob off; either is named with what runs instead.
TEST(VideoSender, ReadsItsEnvironmentValuesOrNamesThem) {
    const auto chunk_note = [](std::string_view value, std::string_view why, std::string_view instead) {
        return fmt::format("环境变量 QV_FRAG_CHUNK 的值「{}」{}，{}", value, why, instead);
    };
    const std::string by_path = "视频分片按连接能带的大小切";
    const struct {
        std::optional<std::string> value;
        std::optional<std::size_t> chunk;
        std::optional<std::string> note;
    } chunks[] = {
        {std::nullopt, {}, {}},
        {" ", {}, {}},
        {"700", 700, {}},
        {"+700", 700, {}},
        {" 700\t", 700, {}},
        {"256", 256, {}},
        {"1200", 1200, {}},
        {"100", 256, chunk_note("100", "不在 256 到 1200 之间", "视频分片改按 256 字节切")},
        {"0", 256, chunk_note("0", "不在 256 到 1200 之间", "视频分片改按 256 字节切")},
        {"5000", 1200, chunk_note("5000", "不在 256 到 1200 之间", "视频分片改按 1200 字节切")},
        {"18446744073709551615", 1200,
         chunk_note("18446744073709551615", "不在 256 到 1200 之间", "视频分片改按 1200 字节切")},
        {"18446744073709551616", {}, chunk_note("18446744073709551616", "不是整数", by_path)},
        {"7 00", {}, chunk_note("7 00", "不是整数", by_path)},
        {"-5", {}, chunk_note("-5", "不是整数", by_path)},
        {"abc", {}, chunk_note("abc", "不是整数", by_path)},
    };
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const qv::testing::ScopedEnv set("QV_FRAG_CHUNK", c.value);
        const auto setting = qv::net::frag_chunk_setting();
        EXPECT_EQ(setting.value, c.chunk);
        EXPECT_EQ(setting.note, c.note);
        EXPECT_EQ(qv::net::video_sender_new().frag_size, c.chunk);
    }

    const auto rate_note = [](std::string_view value, std::string_view why, std::string_view instead) {
        return fmt::format("环境变量 QV_DROP_RATE 的值「{}」{}，{}", value, why, instead);
    };
    const std::string unreadable = "不是 0 到 0.5 之间的小数";
    const struct {
        std::optional<std::string> value;
        double rate;
        std::optional<std::string> note;
    } rates[] = {
        {std::nullopt, 0.0, {}},
        {"", 0.0, {}},
        {"0", 0.0, {}},
        {"0.1", 0.1, {}},
        {" 0.1 ", 0.1, {}},
        {"+0.25", 0.25, {}},
        {"1e-1", 0.1, {}},
        {"0.5", 0.5, {}},
        {"0.9", 0.5, rate_note("0.9", "不在 0 到 0.5 之间", "按 0.5 模拟丢包")},
        {"-1", 0.0, rate_note("-1", "不在 0 到 0.5 之间", "不模拟丢包")},
        {"abc", 0.0, rate_note("abc", unreadable, "不模拟丢包")},
        {"0.1x", 0.0, rate_note("0.1x", unreadable, "不模拟丢包")},
        {"++0.1", 0.0, rate_note("++0.1", unreadable, "不模拟丢包")},
        {"inf", 0.0, rate_note("inf", unreadable, "不模拟丢包")},
        {"nan", 0.0, rate_note("nan", unreadable, "不模拟丢包")},
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        const qv::testing::ScopedEnv set("QV_DROP_RATE", c.value);
        const auto setting = qv::net::drop_rate_setting();
        EXPECT_EQ(setting.value, c.rate);
        EXPECT_EQ(setting.note, c.note);
    }
}

TEST(KeyframeRequestLimiter, SpacesRequestsByTheirStreak) {
    const auto t0 = VideoClock::time_point{} + 100s;
    qv::net::KeyframeRequestLimiter limiter;
    struct Step {
        std::chrono::milliseconds at;
        bool honoured;
    };
    // After the first, 700 ms apart, then 900; 1.5 s of quiet starts over.
    const Step steps[] = {{0ms, true},     {400ms, false}, {700ms, true},  {1500ms, false}, {1600ms, true},
                          {2400ms, false}, {2500ms, true}, {4000ms, true}, {4600ms, false}, {4700ms, true}};
    for (const auto& s : steps) {
        EXPECT_EQ(limiter.request(t0 + s.at).honoured, s.honoured) << s.at.count();
    }
}

TEST(KeyframeRequestLimiter, TheFirstRequestIsHonouredWhateverTheClockReads) {
    // A clock that started just now reads close to its origin.
    qv::net::KeyframeRequestLimiter limiter;
    const auto early = VideoClock::time_point{} + 1ms;
    const auto decision = limiter.request(early);
    EXPECT_TRUE(decision.honoured);
    EXPECT_EQ(decision.streak, 1u);
    EXPECT_FALSE(limiter.request(early + 100ms).honoured);
}

}  // namespace
