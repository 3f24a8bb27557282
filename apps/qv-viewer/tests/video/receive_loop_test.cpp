// The receive loop's frame decisions on a manual clock against the recording
// decoder, its report, and the whole loop on loopback QUIC fed by the host's
// video datagram sender.
#include <algorithm>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../qv-host/tests/quic_pair.hpp"
#include "fake_decoder.hpp"
#include "fake_kernel.hpp"
#include "qv/core/byte_stream.hpp"
#include "qv/net/video_sender.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "video/receive_loop.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using qv::host::testing::fake_handle;
using testing::fake_decoder;

// Every payload byte is the low byte of the frame number, so the decoder's record shows which
// frames reached it.
net::ReceivedFrame frame(std::uint32_t id, bool key, std::size_t size = 10) {
    net::ReceivedFrame f;
    f.frame_id = id;
    f.key = key;
    f.payload.assign(size, static_cast<std::uint8_t>(id));
    return f;
}

// A loop on a manual clock with the recording decoder, collecting its lines
// and the key-frame requests' reason bytes.
struct LoopRig {
    // Times are counted from this point and passed in by hand, so the tests exercise waits and
    // limits without sleeping.
    LoopClock::time_point start = LoopClock::time_point{} + 1h;
    std::vector<std::string> lines;
    std::vector<std::uint8_t> reasons;
    DecodePath decoder{fake_handle(), std::make_shared<VideoSize>(), false};
    // Built in the constructor body, after the decoder has opened. It is declared after `decoder`,
    // to which its setup points, and is therefore destroyed first.
    std::optional<ReceiveLoop> loop;

    // The callbacks capture `this`, so a rig must stay where it was built. `out` is not owned and
    // has to outlive the rig.
    explicit LoopRig(bool trace = false, WritingFile* out = nullptr) {
        // The recording decoder is shared by all rigs. Building a second rig in a test wipes the
        // first one's record, so check the first before that.
        fake_decoder().reset();
        // A constructor cannot use a fatal assertion, so failure is thrown.
        if (!decoder.open()) throw std::runtime_error("decoder did not open");
        ReceiveLoopSetup setup;
        setup.trace = trace;
        setup.decoder = &decoder;
        setup.out_file = out;
        setup.print = [this](std::string_view line) { lines.emplace_back(line); };
        // The fifth byte of a control message is the reason for the request: 1 for a gap, 3 for
        // replaced frames.
        setup.send_control = [this](const ControlMessage& message) { reasons.push_back(message[4]); };
        loop.emplace(std::move(setup), start);
    }
    LoopClock::time_point at(std::chrono::milliseconds ms) const { return start + ms; }
    // Hands a whole frame straight to the loop, past datagrams and reassembly. A failed ASSERT
    // ends only this helper, not the test.
    void feed(std::uint32_t id, bool key, std::chrono::milliseconds ms) {
        auto handled = loop->on_frame(frame(id, key), at(ms));
        ASSERT_TRUE(handled) << handled.error().display();
    }
    std::vector<std::uint8_t> decoded() {
        // Copied under the lock, so callers can compare the result without holding it.
        std::lock_guard lock(fake_decoder().mutex);
        return fake_decoder().decoded;
    }
};

TEST(ReceiveLoopFrames, AGapHoldsDeltaFramesBackUntilAKeyFrameAndAsksOnce) {
    LoopRig rig;
    rig.feed(7, false, 0ms);  // the first frame is never a gap
    rig.feed(8, false, 10ms);
    rig.feed(10, false, 20ms);
    rig.feed(11, false, 120ms);
    rig.feed(12, false, 220ms);
    rig.feed(13, true, 230ms);
    // Frame 9 is missing, so 10, 11 and 12 are held back and key frame 13 ends the wait. The one
    // request goes out at 20 ms; 120 and 220 ms are still within the 300 ms limit.
    EXPECT_EQ(rig.decoded(), (std::vector<std::uint8_t>{7, 8, 13}));
    EXPECT_EQ(rig.reasons, (std::vector<std::uint8_t>{1}));
    const auto& state = rig.loop->state();
    EXPECT_EQ(state.skipped_frames, 3u);
    EXPECT_EQ(state.keyframe_requests, 1u);
    EXPECT_EQ(state.frames, 3u);
    EXPECT_EQ(state.key_frames, 1u);
    // Three decoded frames of 10 bytes each. Skipped frames add nothing to the frame or byte
    // counts.
    EXPECT_EQ(state.bytes, 30u);
    EXPECT_FALSE(state.waiting_since);
    // The message is evaluated only when the check fails, and then there is a first line to read.
    EXPECT_TRUE(rig.lines.empty()) << "no trace lines without QV_TRACE_VIDEO: " << rig.lines.front();
}

TEST(ReceiveLoopFrames, AWaitOfOnlyDeltaFramesEndsAfterItsLimitAndAsksAtOnce) {
    LoopRig rig(true);
    rig.feed(1, true, 0ms);
    rig.feed(3, false, 100ms);   // gap: wait, request
    rig.feed(4, false, 400ms);   // 300 ms on: asks again
    rig.feed(5, false, 500ms);   // limited
    rig.feed(6, false, 1300ms);  // 1.2 s of waiting: let through, asked at once
    EXPECT_EQ(rig.decoded(), (std::vector<std::uint8_t>{1, 6}));
    // Requests at 100, 400 and 1300 ms. The frame at 500 ms comes only 100 ms after the last
    // request and sends none.
    EXPECT_EQ(rig.reasons, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(rig.loop->state().wait_timeouts, 1u);
    EXPECT_EQ(rig.loop->state().skipped_frames, 3u);
    // The wait runs from the gap at 100 ms to 1300 ms, hence 1200 ms. The single missing frame is
    // number 2.
    const std::vector<std::string> expected{
        "[video] t=100ms 帧断档：缺 1 帧（1→3），开始等 IDR",
        "[video] t=1300ms IDR 等待超时 1200ms，放行积压 delta（可能花屏）",
    };
    EXPECT_EQ(rig.lines, expected);
}

TEST(ReceiveLoopFrames, NumbersThatGoBackCountAsAGapAndAKeyFrameEndsItsOwnWait) {
    LoopRig rig(true);
    rig.feed(50, false, 0ms);
    // The same frame opens the wait and ends it: a request goes out, the reported wait is 0 ms and
    // the frame is decoded.
    rig.feed(2, true, 10ms);  // the host restarted its numbering with a key frame
    EXPECT_EQ(rig.decoded(), (std::vector<std::uint8_t>{50, 2}));
    EXPECT_EQ(rig.reasons, (std::vector<std::uint8_t>{1}));
    // The count of missing frames is 32-bit unsigned: 2 - 50 - 1 = -49, which wraps to 4294967247.
    EXPECT_EQ(rig.lines.at(0), "[video] t=10ms 帧断档：缺 4294967247 帧（50→2），开始等 IDR");
    EXPECT_EQ(rig.lines.at(1), "[video] t=10ms IDR 到达：等了 0ms");
    // Wrapping from the largest number to 0 is no gap.
    LoopRig wrap;
    // The number after 0xFFFFFFFF is 0 by the same wrapping, so the next frame is the expected
    // one.
    wrap.feed(0xFFFFFFFFu, false, 0ms);
    wrap.feed(0, false, 10ms);
    EXPECT_TRUE(wrap.reasons.empty());
}

TEST(ReceiveLoopFrames, DecoderTroubleAsksForAKeyFrame) {
    // Replaced frames: reason 3, and deltas wait for the key frame.
    LoopRig rig;
    rig.feed(1, true, 0ms);
    // The decoder reports replaced frames while frame 2 goes in. Frame 2 itself still counts as
    // decoded, and the wait begins with frame 3.
    fake_decoder().replaced = 2;
    rig.feed(2, false, 10ms);
    rig.feed(3, false, 20ms);
    rig.feed(4, true, 30ms);
    EXPECT_EQ(rig.decoded(), (std::vector<std::uint8_t>{1, 2, 4}));
    // Reason 3 goes out at 10 ms, and the waiting frame at 20 ms asks with reason 1. Each reason
    // has its own interval, so the first does not hold back the second.
    EXPECT_EQ(rig.reasons, (std::vector<std::uint8_t>{3, 1}));

    // A dead decoder: reopened, reported once, a key-frame request, and the
    // picture comes back with the next key frame instead of freezing.
    LoopRig dead;
    dead.feed(1, true, 0ms);
    // Frame 2 is lost to the failing decoder, and frame 3 is held back because the reopened one
    // needs a key frame to start from.
    fake_decoder().decode_statuses = {QV_KERNEL_CREATE_FAILED};
    dead.feed(2, false, 10ms);
    dead.feed(3, false, 20ms);
    dead.feed(4, true, 30ms);
    fake_decoder().decode_statuses = {QV_KERNEL_CREATE_FAILED};
    dead.feed(5, false, 400ms);
    dead.feed(6, true, 450ms);
    EXPECT_EQ(dead.decoded(), (std::vector<std::uint8_t>{1, 4, 6}));
    // The first request is sent at 10 ms. Frame 5 fails at 400 ms, 390 ms later and past the
    // limit, so the second failure asks again at once.
    EXPECT_EQ(dead.reasons, (std::vector<std::uint8_t>{1, 1}));
    // Two reopens but one line: the message is not repeated for the second.
    EXPECT_EQ(dead.lines, (std::vector<std::string>{"解码器失效，已重新打开并请求关键帧"}));
    EXPECT_EQ(dead.decoder.reopens(), 2u);
}

TEST(ReceiveLoopFrames, FramesGoToTheOutFileAndAWriteErrorEndsTheLoop) {
    qv::testing::TempFolder folder;
    // The file begins with longer contents of another kind, so leftovers from an earlier run would
    // show in the comparison.
    const fs::path path = folder.file("码流.h264", "an earlier run's stream, written over");
    {
        auto out = create_or_truncate_file(path);
        ASSERT_TRUE(out) << out.error().message();
        // The rig borrows the file, which is declared before it and so outlives it.
        LoopRig rig(false, out->get());
        rig.feed(1, true, 0ms);
        rig.feed(2, false, 5ms);
        // Closed before the file is read back, so that everything written is in it and an error on
        // closing is seen.
        ASSERT_TRUE((*out)->close());
    }
    EXPECT_EQ(read_file(path).value(), std::string(10, '\1') + std::string(10, '\2'));

    // On Linux /dev/full can be opened, but writing to it fails for lack of space, which makes the
    // write error repeatable.
    auto full = create_or_truncate_file("/dev/full");
    ASSERT_TRUE(full) << full.error().message();
    LoopRig failing(false, full->get());
    // Calls the loop directly because `feed` would treat the expected error as a failure.
    auto handled = failing.loop->on_frame(frame(1, true), failing.at(0ms));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().message(), "写入码流文件失败");
}

TEST(ReceiveLoopTrace, StallsAndTheTwoSecondWindowAreReported) {
    LoopRig rig(true);
    // One millisecond short of the 2000 ms that count as a stall, so no line is expected.
    rig.loop->on_tick(rig.at(1999ms));
    rig.loop->on_tick(rig.at(2500ms));
    rig.loop->on_tick(rig.at(3000ms));  // one stall, one line
    // Too short to complete a frame, yet it ends the stall and counts as one received piece.
    const std::uint8_t runt[] = {1, 2, 3};
    ASSERT_TRUE(rig.loop->on_datagram(runt, rig.at(3500ms)));
    rig.feed(1, true, 3600ms);  // the first window began with the loop
    rig.feed(2, false, 4600ms);
    rig.feed(3, false, 5600ms);
    // No datagram had come before 3500 ms, so the stall is measured from the start of the loop.
    // The statistics come at 3600 and 5600 ms, exactly 2000 ms apart, with none at 4600. `feed`
    // bypasses reassembly, so the counts of complete and incomplete frames stay 0.
    const std::vector<std::string> expected{
        "[video] t=2500ms 停流：≥2000ms 未收到视频分片，mtu 0",
        "[video] t=3500ms 恢复：停流 3.5s，mtu 0",
        "[video] t=3600ms 统计：fps≈0 0kbps 画面0x0 完整0 不完整0 顶掉0 等IDR=false 请求IDR=0 rtt=0ms 分片1 "
        "最大分片间隔3500ms",
        "[video] t=5600ms 统计：fps≈1 0kbps 画面0x0 完整0 不完整0 顶掉0 等IDR=false 请求IDR=0 rtt=0ms 分片0 "
        "最大分片间隔0ms",
    };
    EXPECT_EQ(rig.lines, expected);
}

TEST(ReceiveLoopReport, EveryPercentileIsNearestRank) {
    LoopRig rig;
    // Ten decoded pictures with latencies 1..10 µs, as the decoder thread reports them.
    {
        std::lock_guard lock(rig.decoder.sink().mutex);
        for (std::uint64_t i = 1; i <= 10; ++i) rig.decoder.sink().decode_latency_samples.push_back(i);
    }
    // Teardown comes first so that the decoder adds no more samples while the report is made.
    rig.decoder.teardown();
    rig.loop->print_statistics(rig.at(2000ms), std::string("out.h264"));
    // Nearest rank picks an existing sample: for ten of them p50 is the 5th, 5 µs, and p95 is rank
    // 9.5 rounded up, the 10th, 10 µs. Interpolating would give 5.5 for p50. With no frames
    // received the average is 0.0 and not a division error.
    const std::vector<std::string> expected{
        "收到 0 帧 / 0 字节 / 关键帧 0 / 平均 0.0 fps",
        "解码统计：0 帧 / 0.0 MB / 输出 0x0",
        "解码延迟 p50 5us p95 10us（Media Foundation）",
        "码流已写入 out.h264",
    };
    EXPECT_EQ(rig.lines, expected);
}

class ReceiveLoopQuic : public host::testing::QuicPair {};

TEST_F(ReceiveLoopQuic, FramesFromTheSenderAreDecodedAndAGapAsksTheHostForAKeyFrame) {
    fake_decoder().reset();
    DecodePath decoder(fake_handle(), std::make_shared<VideoSize>(), false);
    ASSERT_TRUE(decoder.open());
    std::vector<std::string> lines;
    // Guards `lines` in case the loop prints from another thread than the one that reads them.
    std::mutex lines_mutex;
    ReceiveLoopSetup setup;
    setup.decoder = &decoder;
    setup.print = [&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    };
    setup.send_control = connection_control_sender(io.get_executor(), viewer);
    ReceiveLoop loop(std::move(setup), LoopClock::now());

    // The host's half of the test: three frames, a gap, a wait for the viewer's request, a key
    // frame, then the close that ends the viewer's loop. It returns the request it read, empty if
    // none came.
    auto host_side = [this]() -> asio::awaitable<Bytes> {
        using namespace asio::experimental::awaitable_operators;
        net::VideoSender sender = net::video_sender_new();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        auto send = [&](std::uint8_t id, bool key) -> asio::awaitable<void> {
            net::send_frame(sender, host, Bytes(3000, id), key);
            // Spaces the frames 20 ms apart so that the viewer has time to take each one.
            pause.expires_after(20ms);
            auto pausing = pause.async_wait(asio::use_awaitable);
            co_await std::move(pausing);
        };
        for (std::uint8_t id = 1; id <= 3; ++id) {
            auto sending = send(id, id == 1);
            co_await std::move(sending);
        }
        // The next number would be 4. Adding 2 makes it 6, which the viewer sees as a gap of two.
        sender.next_frame_id += 2;  // frames 4 and 5 never leave
        // The viewer asks on a unidirectional stream of its own; frame 6 goes
        // again should loopback lose it.
        Bytes request;
        // At most 20 rounds of 500 ms, so a request that never comes fails the test after about 10
        // s and does not hang it.
        for (int round = 0; round < 20 && request.empty(); ++round) {
            // Sending moves the number on, so it is set back each round. It also leaves 7 as the
            // next number for the key frame.
            sender.next_frame_id = 6;
            net::send_frame(sender, host, Bytes(3000, 6), false);
            asio::steady_timer limit(co_await asio::this_coro::executor, 500ms);
            auto accepting = host.accept_uni();
            auto waiting = limit.async_wait(asio::use_awaitable);
            // Whichever finishes first cancels the other: index 0 means the accept ended, index 1
            // that the time ran out.
            auto first = std::move(accepting) || std::move(waiting);
            auto accepted = co_await std::move(first);
            if (accepted.index() != 0 || !std::get<0>(accepted)) continue;
            // The stream lives inside `accepted`, which stays in scope until the read has
            // finished.
            auto reading = qv::testing::read_to_end(*std::get<0>(accepted));
            request = co_await std::move(reading);
        }
        auto last = send(7, true);
        co_await std::move(last);
        // Gives key frame 7 time to arrive and be decoded. Closing at once could discard it.
        pause.expires_after(300ms);
        auto settling = pause.async_wait(asio::use_awaitable);
        co_await std::move(settling);
        host.close(0, "bye");
        co_return request;
    };
    auto both = [&]() -> asio::awaitable<std::pair<Bytes, Result<SessionEnd>>> {
        using namespace asio::experimental::awaitable_operators;
        auto sending = host_side();
        auto receiving = loop.run(viewer);
        // Waits for both halves. The receiving one ends because the host closes the connection.
        auto [request, end] = co_await (std::move(sending) && std::move(receiving));
        co_return std::pair{std::move(request), std::move(end)};
    };
    auto [request, end] = run(both());

    EXPECT_EQ(request, (Bytes{'Q', 'V', 'R', 'F', 1}));
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(end->kind, SessionEndKind::ConnectionEnded);
    // Frames 1 to 3 go before the viewer reads; loopback rarely loses one,
    // but the point here is the gap: frame 6 held back, 7 shown.
    const auto decoded = fake_decoder().decoded;
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.back(), 7);
    // Frame 6 may have been sent several times, but as a delta frame behind a gap it must not
    // reach the decoder.
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), 6), 0);
    EXPECT_EQ(end->frames, decoded.size());
    // At least one and not exactly one, because frame 6 may be repeated.
    EXPECT_GE(loop.state().skipped_frames, 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("连接结束：")) << lines.back();
    EXPECT_NE(lines.back().find(fmt::format("（本场 {} 帧 / ", decoded.size())), std::string::npos) << lines.back();
    EXPECT_EQ(loop.rx().incomplete, 0u) << "datagrams " << loop.rx().datagrams << " replaced " << loop.rx().replaced;

    lines.clear();
    // The decoder is stopped before the report, as in the percentile test above.
    decoder.teardown();
    loop.print_statistics(LoopClock::now(), std::nullopt);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].starts_with("重组统计：分片 ")) << lines[2];
    // One more complete frame than was decoded: frame 6 was put together and then held back.
    // Without an output file no line about one is printed.
    EXPECT_NE(lines[2].find(fmt::format(" / 完整 {} / ", decoded.size() + 1)), std::string::npos) << lines[2];
}

TEST_F(ReceiveLoopQuic, TheTimeLimitEndsTheLoopWhileDatagramsKeepComing) {
    std::vector<std::string> lines;
    ReceiveLoopSetup setup;
    setup.seconds = 1;
    // No decoder and no control sender are set up. The loop still has to receive and count frames.
    setup.print = [&](std::string_view line) { lines.emplace_back(line); };
    const auto began = std::chrono::steady_clock::now();
    // The loop starts from the same instant as the measurement, so the elapsed time below covers
    // its whole second.
    ReceiveLoop loop(std::move(setup), began);
    std::atomic<bool> stop{false};
    auto host_side = [&]() -> asio::awaitable<void> {
        net::VideoSender sender = net::video_sender_new();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!stop.load()) {
            // Every frame is a key frame, so a lost one cannot leave the loop waiting.
            net::send_frame(sender, host, Bytes(500, 1), true);
            pause.expires_after(20ms);
            auto pausing = pause.async_wait(asio::use_awaitable);
            co_await std::move(pausing);
        }
    };
    auto viewer_side = [&]() -> asio::awaitable<Result<SessionEnd>> {
        auto ending = loop.run(viewer);
        auto end = co_await std::move(ending);
        // Set whether the loop ended well or with an error. Otherwise the host's half would send
        // for ever and the joint wait would not return.
        stop = true;
        co_return end;
    };
    // The host's sender is awaited too: it reads `stop` until its last pause
    // ends, which may be after the loop has returned.
    auto both = [&]() -> asio::awaitable<Result<SessionEnd>> {
        using namespace asio::experimental::awaitable_operators;
        auto sending = host_side();
        auto receiving = viewer_side();
        auto end = co_await (std::move(sending) && std::move(receiving));
        co_return end;
    };
    auto end = run(both());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(end) << end.error().display();
    EXPECT_EQ(end->kind, SessionEndKind::TimeLimit);
    EXPECT_GT(end->frames, 0u);
    // Only the lower bound is checked, since a busy machine may take longer.
    EXPECT_GE(took, 1s);
    EXPECT_EQ(lines.back(), "达到 1s，停止接收");
}

}  // namespace
}  // namespace qv::viewer
