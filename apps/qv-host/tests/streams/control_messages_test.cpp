// Control messages: parsing, reading a stream to its end, the key-frame
// limiter's timeline and what each message changes.
#include <gtest/gtest.h>

#include "qv/core/memory_stream.hpp"
#include "qv/testing/run_task.hpp"
#include "streams/control_messages.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// Joins the tag's characters, without a terminating zero, to the raw bytes of `tail`:
// bytes("QVQ1", {3}) is five bytes, the last with the value 3 and not the digit '3'.
std::vector<std::uint8_t> bytes(std::string_view tag, std::initializer_list<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> all(tag.begin(), tag.end());
    all.insert(all.end(), tail);
    return all;
}

TEST(ControlMessages, ParseTable) {
    struct Case {
        std::vector<std::uint8_t> message;
        ControlMessage expected;
    };
    // The rows fix how each message treats its optional bytes. A bare QVRF counts as reason 1,
    // while QVQ1 and QVCA without their first byte give monostate. A bad second byte of QVQ1 only
    // falls back to priority 0, but plan 4 voids the whole message.
    const std::vector<Case> cases = {
        {bytes("QVRF"), KeyframeRequest{1}},
        {bytes("QVRF", {3}), KeyframeRequest{3}},
        {bytes("QVRF", {7}), KeyframeRequest{7}},  // named as 1 below
        {bytes("QVQ1", {3}), PlanChoice{3, 0}},
        {bytes("QVQ1", {1, 1}), PlanChoice{1, 1}},
        {bytes("QVQ1", {1, 2}), PlanChoice{1, 0}},
        {bytes("QVQ1", {4, 1}), std::monostate{}},
        {bytes("QVQ1"), std::monostate{}},
        {bytes("QVCA", {2}), ClipModeChoice{ClipFileMode::Auto}},
        {bytes("QVCA", {1}), ClipModeChoice{ClipFileMode::Ask}},
        {bytes("QVCA"), std::monostate{}},
        {bytes("QVR"), std::monostate{}},
        {bytes("QVXX", {1}), std::monostate{}},
    };
    for (const auto& c : cases) {
        const ControlMessage got = parse_control_message(c.message);
        // Stops at a wrong alternative, since the std::get calls below would throw on it. For
        // monostate this index is the whole check.
        ASSERT_EQ(got.index(), c.expected.index()) << std::string(c.message.begin(), c.message.end());
        if (const auto* k = std::get_if<KeyframeRequest>(&got)) {
            EXPECT_EQ(k->reason, std::get<KeyframeRequest>(c.expected).reason);
        }
        if (const auto* p = std::get_if<PlanChoice>(&got)) {
            EXPECT_EQ(p->plan, std::get<PlanChoice>(c.expected).plan);
            EXPECT_EQ(p->priority, std::get<PlanChoice>(c.expected).priority);
        }
        if (const auto* m = std::get_if<ClipModeChoice>(&got)) {
            EXPECT_EQ(m->mode, std::get<ClipModeChoice>(c.expected).mode);
        }
    }
    // The parser passes reason 7 on unchanged, so the naming has to cope with it; likewise a plan
    // index of 9 still yields a plan.
    EXPECT_EQ(refresh_reason_name(7), "帧号断档");
    EXPECT_EQ(quality_plan_at(9).name, "1080P 高清");
    EXPECT_EQ(quality_plan_at(3).fps, 35u);
}

TEST(ControlMessages, StreamsAreReadToTheirEndAndCapped) {
    auto pipe = memory_pipe({.max_read_chunk = 3});
    // Both ends run together. The writer's coroutine uses captures held in a temporary lambda,
    // which lives only until this full expression ends, so it has to finish inside run_pair.
    const auto [written, read] = qv::testing::run_pair(
        [&]() -> asio::awaitable<bool> {
            const auto message = bytes("QVQ1", {3, 1, 9, 9, 9, 9, 9, 9});  // 12 bytes, split in reads of 3
            auto wrote = co_await pipe.first->write_all(message);
            auto done = co_await pipe.first->finish();
            co_return wrote&& done;
        }(),
        read_control_stream(*pipe.second, 5s));
    EXPECT_TRUE(written);
    ASSERT_TRUE(read);
    // Eight bytes are kept, the tag and four more; the other four 9s are dropped, yet the writer
    // still succeeds.
    EXPECT_EQ(*read, bytes("QVQ1", {3, 1, 9, 9}));

    // A stream that never ends gives up after the time limit.
    auto silent = memory_pipe();
    const auto start = std::chrono::steady_clock::now();
    // `silent.first` stays alive and unfinished, so neither data nor an end arrives and only the
    // 200 ms limit can end the read.
    const auto nothing = qv::testing::run_task(read_control_stream(*silent.second, 200ms));
    EXPECT_FALSE(nothing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ControlMessages, KeyframeLimiterTimelineAndEffects) {
    const auto t0 = std::chrono::steady_clock::now();
    net::KeyframeRequestLimiter limiter;
    PlanState state;
    std::vector<std::string> out;
    const HostOutput output{[&](std::string_view l) { out.emplace_back(l); }, [](std::string_view) {}};
    int keyframes = 0;
    const std::function<void()> request = [&] { ++keyframes; };
    // Times are passed in, so nothing sleeps. Six requests give three key frames and three lines:
    // a request held back neither calls `request` nor prints.
    for (const int ms : {0, 300, 600, 1200, 1500, 3100}) {
        apply_control_message(KeyframeRequest{7}, limiter, state, output, request, t0 + std::chrono::milliseconds(ms));
    }
    EXPECT_EQ(keyframes, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "收到关键帧请求（帧号断档），已催 IDR（连续第 1 次，最小间隔 500ms）");
    EXPECT_EQ(out[1], "收到关键帧请求（帧号断档），已催 IDR（连续第 2 次，最小间隔 700ms）");
    // The count is back at 1 and the interval at 500 ms, so a run of requests does end.
    EXPECT_EQ(out[2], "收到关键帧请求（帧号断档），已催 IDR（连续第 1 次，最小间隔 500ms）");

    // `t0` lies before the times already given to the limiter, and the choice still takes effect.
    apply_control_message(PlanChoice{3, 0}, limiter, state, output, request, t0);
    EXPECT_EQ(state.quality_plan.load(), 3);
    EXPECT_EQ(state.plan_priority.load(), 0);
    EXPECT_EQ(out.back(), "画面计划切换：1080P 高帧率 / 文字优先（码率上限 100%）");
    apply_control_message(ClipModeChoice{ClipFileMode::Ask}, limiter, state, output, request, t0);
    EXPECT_EQ(state.clip_file_mode.load(), ClipFileMode::Ask);
    EXPECT_EQ(out.back(), "剪贴板文件模式：传输前先询问控制端");
    apply_control_message(std::monostate{}, limiter, state, output, request, t0);
    // Three key-frame lines, one for the plan and one for the clipboard mode; monostate adds none.
    EXPECT_EQ(out.size(), 5u);
}

}  // namespace
}  // namespace qv::host
