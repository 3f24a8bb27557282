// The session's tasks one by one: stream dispatch and the control reader on
// loopback QUIC, the video sender into the viewer's reassembly, and the
// kernel callbacks against the recording kernel.
#include <algorithm>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/channel_routes.hpp"
#include "fake_kernel.hpp"
#include "media/capture_gate.hpp"
#include "media/encoder_binding.hpp"
#include "media/video_sender.hpp"
#include "printed_lines.hpp"
#include "quic_pair.hpp"
#include "qv/core/pause.hpp"
#include "qv/net/video_rx.hpp"
#include "qv/testing/run_task.hpp"
#include "streams/control_reader.hpp"
#include "streams/session_task.hpp"
#include "streams/stream_dispatch.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using testing::Printed;
using qv::host::testing::fake_handle;
using qv::host::testing::fake_kernel;

// Runs the parts of a host session one at a time: the stream acceptor, control reader and video
// sender as coroutines on an io context, the encoder and capture callbacks as direct calls. The
// kernel is a recording fake, so effects are read back as lines such as "encoder_set_bitrate
// 3600", counted here by their prefix. Control messages write the plan, and the video sender reads
// it and drives the kernel. Plan, capture gate and fake kernel outlive a single test, so tests set
// them before relying on them.
std::size_t count_calls(std::string_view prefix) {
    const auto calls = fake_kernel().calls_now();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

class SessionTasks : public testing::QuicPair {
protected:
    // The recorded calls are wiped before the handle is made, so "kernel_create" is the first
    // entry a test finds. Plan 2 with priority 1 is the start the sender test counts on; it prints
    // it as 1080P 标清 / 流畅优先.
    void SetUp() override {
        fake_kernel().reset();
        plan_state().quality_plan.store(2);
        plan_state().plan_priority.store(1);
        QuicPair::SetUp();
        kernel = fake_handle();
    }
    // Empty until SetUp fills it, because the handle may only be created after the fake kernel has
    // been reset.
    std::optional<kernel::KernelHandle> kernel;
};

// ---- stream dispatch ------------------------------------------------------

// Opens a stream, writes `pieces` a moment apart, optionally finishes, and
// reads the host's half to its end.
asio::awaitable<std::string> ask(net::Connection viewer, std::vector<std::string> pieces, bool finish) {
    auto opening = viewer.open_bidi();
    auto stream = co_await std::move(opening);
    // This text matches no expected answer, so a failed open cannot pass for a stream the host
    // ended without a reply, whose answer is empty.
    if (!stream) co_return "open failed";
    for (const std::string& piece : pieces) {
        auto writing = stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        (void)co_await std::move(writing);
        // Without the gap, pieces could travel in one packet and the split tags would no longer be
        // tested as split.
        co_await pause(40ms);
    }
    // Finishing ends only the viewer's half. The host then sees where a short tag such as "QVI"
    // stops, while its own half can still be read below.
    if (finish) {
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
    }
    auto reading = qv::testing::read_to_end(*stream);
    const Bytes answer = co_await std::move(reading);
    co_return std::string(answer.begin(), answer.end());
}

TEST_F(SessionTasks, StreamsAreDispatchedByTheirTag) {
    std::atomic<int> served{0};
    // The only route in the table, so every other tag in the cases must go unanswered. The handler
    // finishes its half after writing, because ask reads until the end of the stream.
    const StreamRoute routes[] = {{tag_input, [&served](ChannelStream channel) -> asio::awaitable<void> {
                                       ++served;
                                       const std::uint8_t seen[] = {'s', 'e', 'e', 'n'};
                                       auto writing = channel.stream.write_all(seen);
                                       (void)co_await std::move(writing);
                                       auto finishing = channel.stream.finish();
                                       (void)co_await std::move(finishing);
                                   }}};
    const SessionTask accepting =
        SessionTask::spawn(io.get_executor(), accept_streams_task(host, *kernel, 1920, 1080, routes));

    // A stream that never completes its tag holds only its own handler.
    auto idle = run([](net::Connection viewer) -> asio::awaitable<Result<net::QuicStream>> {
        auto opening = viewer.open_bidi();
        auto stream = co_await std::move(opening);
        if (stream) {
            const std::uint8_t first[] = {'Q'};
            auto writing = stream->write_all(first);
            (void)co_await std::move(writing);
        }
        // The stream is handed back so that the test can hold it open, still one byte into its
        // tag, while the cases below run.
        co_return stream;
    }(viewer));
    ASSERT_TRUE(idle);

    struct Case {
        std::string_view name;
        std::vector<std::string> pieces;
        std::string answer;
    };
    // An empty answer means that no reply bytes came before the end of the host's half.
    const Case cases[] = {
        {"tag in one piece", {"QVI1"}, "seen"},
        {"tag split over packets", {"QV", "I", "1"}, "seen"},
        {"unknown tag", {"QVZZ"}, ""},
        {"authentication tag after authentication", {"QVA1"}, ""},
        {"host-only tag from the viewer", {"QVCQ"}, ""},
        {"tag without a channel yet", {"QVCB"}, ""},
        {"stream ends after three bytes", {"QVI"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(ask(viewer, c.pieces, true)), c.answer);
    }
    // Only the two QVI1 rows, whole and split, reach the handler; the idle stream and the other
    // five rows do not.
    EXPECT_EQ(served.load(), 2);

    // The handler refers to the local counter, so the task is stopped and waited for before the
    // test's locals go away.
    run(accepting.abort_and_wait());
    EXPECT_TRUE(accepting.finished());
}

TEST_F(SessionTasks, TheHostsRoutesAnswerFileStreamsWithReceipts) {
    const std::vector<StreamRoute> routes = host_stream_routes({});
    const SessionTask accepting =
        SessionTask::spawn(io.get_executor(), accept_streams_task(host, *kernel, 1920, 1080, routes));
    // Offers refused before anything touches the disk.
    const std::string empty_name = std::string("QVFL") + std::string(1, '\0') + std::string(1, '\0');
    // The zero bytes are added by count, since a string built from a literal would stop at the
    // first zero. Here they make a file count of 0, the number the receipt repeats.
    const std::string no_files = std::string("QVCP") + std::string(4, '\0');
    // A receipt is a zero byte, the text's length in two bytes with the low one first, then the
    // text in UTF-8. This text has 19 characters of three bytes and 5 of one, so 57 + 5 = 62,
    // which is 0x3e.
    EXPECT_EQ(run(ask(viewer, {empty_name}, true)),
              std::string(1, '\0') + "\x3e" + std::string(1, '\0') + "文件提议非法：文件名超长（>255 字节）或为空");
    // Here 11 characters of three bytes and 4 of one give 33 + 4 = 37, or 0x25. Rewording either
    // message means changing its length byte too.
    EXPECT_EQ(run(ask(viewer, {no_files}, true)),
              std::string(1, '\0') + "\x25" + std::string(1, '\0') + "文件数量非法（0，上限 64）");
    // Accepting ends with the connection.
    viewer.close(0, "bye");
    EXPECT_TRUE(run(accepting.wait_for(5s)));
}

// ---- control reader -------------------------------------------------------

asio::awaitable<void> send_control(net::Connection viewer, std::vector<std::vector<std::uint8_t>> pieces) {
    // Each message travels on a one-way stream of its own, so the end of the stream marks the end
    // of the message and a missing mode byte can be noticed.
    auto opening = viewer.open_uni();
    auto stream = co_await std::move(opening);
    if (!stream) co_return;
    for (const auto& piece : pieces) {
        auto writing = stream->write_all(piece);
        (void)co_await std::move(writing);
        co_await pause(30ms);
    }
    auto finishing = stream->finish();
    (void)co_await std::move(finishing);
}

TEST_F(SessionTasks, ControlMessagesSetThePlanAndAskForKeyFrames) {
    Printed printed;
    // A fresh limiter has no earlier request to count against, so the first key frame request is
    // honoured.
    auto limiter = std::make_shared<net::KeyframeRequestLimiter>();
    const SessionTask reading =
        SessionTask::spawn(io.get_executor(), control_reader_task(host, *kernel, limiter, printed.output()));

    using Message = std::vector<std::vector<std::uint8_t>>;
    // Four of the eight messages print a line. In a QVQ1 message the plan follows the tag and the
    // priority follows the plan, so the 12-byte one leaves plan 3 and priority 0.
    const Message messages[] = {
        {{'Q', 'V', 'R', 'F', 7}},                       // unknown reason reads as 1
        {{'Q', 'V', 'Q', '1', 1, 1}},                    // plan 1, smoothness first
        {{'Q', 'V', 'Q', '1', 4, 1}},                    // no such plan: ignored
        {{'Q', 'V', 'C'}, {'A', 1}},                     // split over packets: Ask
        {{'Q', 'V', 'C', 'A'}},                          // no mode: ignored
        {{'Q', 'V', 'Q', '1', 3, 0, 9, 9, 9, 9, 9, 9}},  // 12 bytes, the first 8 count
        {{'Q', 'V', 'R', 'F', 2}},                       // too soon after the first: dropped
        {{'X', 'X'}},                                    // malformed
    };
    // QUIC keeps no order between streams, so each message is sent to its end, pause included,
    // before the next one starts. Six messages in seven pieces come before the second QVRF; at 30
    // ms each that is about 210 ms, well inside the 500 ms interval, so it is dropped.
    for (const Message& message : messages) run(send_control(viewer, message));
    const std::vector<std::string> expected = {
        "收到关键帧请求（帧号断档），已催 IDR（连续第 1 次，最小间隔 500ms）",
        "画面计划切换：720P 标清 / 流畅优先（码率上限 50%）",
        "剪贴板文件模式：传输前先询问控制端",
        "画面计划切换：1080P 高帧率 / 文字优先（码率上限 100%）",
    };
    // Waits up to about 2 s for the expected number of lines. The further 100 ms give a line that
    // should not be there time to appear.
    for (int i = 0; i < 100 && printed.now().size() < expected.size(); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(printed.now(), expected);
    EXPECT_EQ(count_calls("encoder_request_keyframe"), 1u);
    EXPECT_EQ(plan_state().quality_plan.load(), 3);
    EXPECT_EQ(plan_state().plan_priority.load(), 0);
    EXPECT_EQ(plan_state().clip_file_mode.load(), ClipFileMode::Ask);
    // SetUp does not restore this mode, so the test puts it back itself for those that follow.
    plan_state().clip_file_mode.store(ClipFileMode::Auto);

    viewer.close(0, "bye");
    EXPECT_TRUE(run(reading.wait_for(5s))) << "the reader ends with the connection";
}

// ---- video sender ---------------------------------------------------------

std::vector<Bytes> numbered_frames(std::size_t count) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; ++i) {
        // Every tenth frame has 20,000 bytes and must be split over many datagrams; the others
        // grow from 937 bytes for frame 1 to 2,343 for frame 39.
        Bytes frame(i % 10 == 0 ? 20'000 : 900 + 37 * i);
        // The contents depend on both frame number and position, modulo 256: frame 1 starts with
        // 31, 38, 45. Frames delivered in the wrong order therefore do not compare equal.
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::uint8_t>(i * 31 + k * 7);
        frames.push_back(std::move(frame));
    }
    return frames;
}

asio::awaitable<std::vector<Bytes>> receive_frames(net::Connection viewer, std::size_t wanted) {
    // Keeps the pieces of unfinished frames between datagrams. A push returns a frame only when
    // its datagram completes one, so the loop usually turns more often than frames come out.
    net::VideoRx rx;
    std::vector<Bytes> received;
    while (received.size() < wanted) {
        auto reading = viewer.read_datagram();
        auto datagram = co_await std::move(reading);
        // When the connection ends, the frames so far are returned, and the caller's comparison
        // fails on the shorter list.
        if (!datagram) break;
        if (auto frame = net::video_rx_push(rx, *datagram)) received.push_back(std::move(frame->payload));
    }
    co_return received;
}

TEST_F(SessionTasks, FramesReachTheViewerWholeAndPlansSwitchOnceSettled) {
    Printed printed;
    auto channel = std::make_shared<FrameChannel>(io.get_executor());
    const VideoSenderSetup setup{2560, 1440, 6000, 18};
    const auto frames = numbered_frames(40);
    auto receiving = asio::co_spawn(io, receive_frames(viewer, frames.size()), asio::use_future);
    auto sending = asio::co_spawn(io,
                                  video_sender_task(host, *kernel, channel, setup,
                                                    std::make_shared<net::KeyframeRequestLimiter>(), printed.output()),
                                  asio::use_future);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Plan 1 then stays in place from frame 5 to frame 30, 25 pauses of 25 ms or about 625 ms,
        // which is long enough to settle and be applied.
        if (i == 5) plan_state().quality_plan.store(1);
        // A flip to plan 0 and back within 250 ms is never applied.
        if (i == 30) plan_state().quality_plan.store(0);
        // Plan 0 has stood for only three pauses by now, about 75 ms.
        if (i == 33) plan_state().quality_plan.store(1);
        ASSERT_TRUE(channel->push(EncodedFrame{frames[i], i % 10 == 0}));
        std::this_thread::sleep_for(25ms);
    }
    // The channel is closed only after the receiver has all the frames, so closing cannot cut off
    // any still on their way through the sender.
    ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
    channel->close();
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready) << "the sender ends when its channel closes";
    const VideoSenderTotals totals = sending.get();
    EXPECT_EQ(totals.frames, frames.size());
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    EXPECT_EQ(totals.bytes, bytes);
    EXPECT_EQ(receiving.get(), frames);

    // ElementsAre wants exactly these lines in this order, so applying plan 0, or plan 1 a second
    // time, would fail the test.
    EXPECT_THAT(
        printed.now(),
        ::testing::ElementsAre(
            "会话起始计划：1080P 标清 / 流畅优先（目标 2560x1440 / 3600kbps）",
            "切档执行：720P 标清 码率 1000kbps（上限 1000kbps），屏幕 2560x1440 → 目标 1280x720，尺寸指令=true，"
            "编码帧率=30fps（指令=true）"));
    // The starting plan keeps the screen's own 2560x1440 and reaches the kernel as a resize to
    // 0x0; plan 1 names its target of 1280x720.
    EXPECT_THAT(fake_kernel().calls_now(),
                ::testing::ElementsAre("kernel_create", "encoder_set_bitrate 3600", "encoder_resize 0x0",
                                       "encoder_set_bitrate 1000", "encoder_resize 1280x720", "encoder_set_fps 30"));
    EXPECT_EQ(capture_gate().current_kbps.load(), 1000u);
    // The size after the switch to plan 1: 1280 x 720 = 921,600 pixels.
    EXPECT_EQ(capture_gate().picture_pixels.load(), 921'600u);
}

// Takes nothing: every datagram is refused while the path claims room.
struct RefusingPath final : net::DatagramSink {
    // Giving a size tells the sender that datagrams can be sent, so the refusal is met at the send
    // itself and not before.
    std::optional<std::size_t> max_datagram_size() const override { return 1400; }
    Result<void, net::DatagramRefusal> send_datagram(Bytes) override {
        return std::unexpected(net::DatagramRefusal::ConnectionLost);
    }
};

TEST_F(SessionTasks, RefusedFramesAskForKeyFramesThroughTheSharedLimit) {
    struct Case {
        std::string_view name;
        bool viewer_asked_just_now;
        std::size_t keyframes;
    };
    // With a fresh limiter the first of six refusals takes the one request allowed within the
    // interval, giving 1. In the second row the viewer's request has already taken it, so the
    // refusals add none.
    for (const Case c : {Case{"first refusal asks once", false, 1}, Case{"the viewer's request counts", true, 0}}) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each row has to clear the recorded calls itself;
        // otherwise the first row's key frame would be counted in the second.
        fake_kernel().reset();
        RefusingPath refusing;
        auto limiter = std::make_shared<net::KeyframeRequestLimiter>();
        if (c.viewer_asked_just_now) {
            ASSERT_TRUE(limiter->request().honoured);
        }
        auto channel = std::make_shared<FrameChannel>(io.get_executor());
        // Key frames pass the sender's back-off, so each one is refused anew.
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(channel->push(EncodedFrame{Bytes(3000, 1), true}));
        Printed printed;
        auto sending = asio::co_spawn(io,
                                      send_video_frames({refusing, [] { return net::ConnectionStats{}; }}, *kernel,
                                                        channel, {1920, 1080, 6000, 35}, limiter, printed.output()),
                                      asio::use_future);
        // Long enough for the sender to work through the six queued frames, yet shorter than the
        // limiter's 500 ms, after which a second request could be honoured.
        std::this_thread::sleep_for(200ms);
        channel->close();
        ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
        const VideoSenderTotals totals = sending.get();
        // Frames the path refused do not enter the totals.
        EXPECT_EQ(totals.frames, 0u);
        EXPECT_EQ(count_calls("encoder_request_keyframe"), c.keyframes);
    }
}

// ---- kernel callbacks -----------------------------------------------------

TEST(EncodedPackets, CopiedIntoTheChannelUntilItCloses) {
    asio::io_context io;
    auto channel = std::make_shared<FrameChannel>(io.get_executor());
    EncoderBinding binding(fake_handle(), FrameSender(channel));
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88};
    // The binding's address is the context pointer through which the callback finds its channel,
    // and the 1 after the length marks a key frame. The three calls after it, with no data, no
    // length and no context, must be ignored.
    on_encoded_packet(unit, sizeof unit, 1, 0, &binding);
    on_encoded_packet(nullptr, 4, 0, 0, &binding);
    on_encoded_packet(unit, 0, 0, 0, &binding);
    on_encoded_packet(unit, sizeof unit, 0, 0, nullptr);
    const auto first = qv::testing::run_task(channel->next());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, Bytes(unit, unit + sizeof unit));
    EXPECT_TRUE(first->key);

    binding.frames.close();
    on_encoded_packet(unit, sizeof unit, 0, 0, &binding);
    EXPECT_FALSE(qv::testing::run_task(channel->next())) << "a closed channel ends the sender's wait at once";
}

// Rows are padded: 256 x 4 + 32 = 1056 bytes each, or 152,064 for 144 rows. The pixel buffer is
// sized from stride and height, so these must stay declared ahead of it, since members are
// initialized in the order of their declaration.
struct Picture {
    std::uint32_t width = 256;
    std::uint32_t height = 144;
    std::uint32_t stride = 256 * 4 + 32;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t(stride) * height, 0x30);
    // The result points into this picture's pixels and copies nothing, so refilling them also
    // changes what a FrameInfo made earlier shows.
    FrameInfo frame() const { return FrameInfo{pixels.data(), width, height, stride, 0, 7, 0, 1}; }
};

TEST(CapturedFrames, TheGateDecidesWhatReachesTheEncoder) {
    fake_kernel().reset();
    asio::io_context io;
    EncoderBinding binding(fake_handle(), FrameSender(std::make_shared<FrameChannel>(io.get_executor())));
    // The gate and the plan are the process's: nothing another test left counts.
    plan_state().quality_plan.store(2);
    plan_state().plan_priority.store(1);
    // With skipping allowed, the unchanged picture below can be counted as skipped.
    capture_gate().no_skip.store(false);
    capture_gate().reset_for_session(256, 144);
    Picture picture;

    // Frames that do not describe their buffer are refused unread.
    for (const auto broken : {FrameInfo{picture.pixels.data(), 0, 144, 1056, 0, 0, 0, 1},
                              FrameInfo{picture.pixels.data(), 256, 0, 1056, 0, 0, 0, 1},
                              FrameInfo{picture.pixels.data(), 256, 144, 256 * 4 - 1, 0, 0, 0, 1},
                              FrameInfo{nullptr, 256, 144, 1056, 0, 0, 0, 1}}) {
        // One field is wrong in each: no width, no height, a stride of 1023 bytes for rows of
        // 1024, and no pixels.
        on_captured_frame(&broken, &binding);
    }
    const FrameInfo whole = picture.frame();
    on_captured_frame(nullptr, &binding);
    on_captured_frame(&whole, nullptr);
    EXPECT_EQ(count_calls("encoder_"), 0u);

    // The first frame goes to the encoder packed; the same picture again is a still screen.
    on_captured_frame(&whole, &binding);
    // The stride of 1024 is 256 x 4, so the 32 bytes of padding at the end of each row are gone.
    EXPECT_EQ(count_calls("encoder_submit 256x144 stride 1024"), 1u);
    on_captured_frame(&whole, &binding);
    EXPECT_EQ(binding.counters.submitted.load(), 1u);
    EXPECT_EQ(binding.counters.skipped.load(), 1u);

    // A new scene asks for a key frame and is submitted.
    std::fill(picture.pixels.begin(), picture.pixels.end(), 0xC0);
    const FrameInfo scene = picture.frame();
    on_captured_frame(&scene, &binding);
    EXPECT_EQ(count_calls("encoder_request_keyframe"), 1u);
    EXPECT_EQ(binding.counters.submitted.load(), 2u);

    // Once the screen has been still for a quarter second, one refresh.
    on_captured_frame(&scene, &binding);
    // The first unchanged frame falls within the quarter second and submits nothing; 300 ms later
    // the second one brings the refresh. The totals include the scene change, hence two key frame
    // requests and three submissions.
    std::this_thread::sleep_for(300ms);
    on_captured_frame(&scene, &binding);
    EXPECT_EQ(count_calls("capture_request_frame"), 1u);
    EXPECT_EQ(count_calls("encoder_request_keyframe"), 2u);
    EXPECT_EQ(binding.counters.submitted.load(), 3u);

    // A refused submission counts as failed.
    fake_kernel().submit_status = QV_KERNEL_BAD_ARGUMENT;
    // The picture has to change again, or the gate would hold it back as a still screen and the
    // encoder would have nothing to refuse.
    std::fill(picture.pixels.begin(), picture.pixels.end(), 0x10);
    const FrameInfo next = picture.frame();
    on_captured_frame(&next, &binding);
    EXPECT_EQ(binding.counters.submit_failed.load(), 1u);

    // A new session starts without the old probe: its first frame is submitted.
    fake_kernel().submit_status = QV_KERNEL_OK;
    capture_gate().reset_for_session(256, 144);
    // This is the very picture refused a moment ago. The total goes from 3 to 4, because the
    // refused attempt was counted only under submit_failed.
    on_captured_frame(&next, &binding);
    EXPECT_EQ(binding.counters.submitted.load(), 4u);
}

}  // namespace
}  // namespace qv::host
