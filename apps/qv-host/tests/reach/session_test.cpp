// A whole session on loopback QUIC against the recording kernel: what it
// opens and closes and in which order, when it ends, and what it tells.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_kernel.hpp"
#include "media/capture_gate.hpp"
#include "quic_pair.hpp"
#include "qv/core/log.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "reach/session.hpp"
#include "streams/control_messages.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using qv::host::testing::fake_handle;
using qv::host::testing::fake_kernel;

// Runs whole sessions over a real loopback QUIC connection while a fake kernel records the encoder
// and capture calls. Each test sets up the shared context, services and output, starts whatever
// will end the session (a timer, a thread or a deadline), and then usually blocks in run_with
// until the session returns. What the session printed, logged and notified reaches the Lines
// record through callbacks, and the tests compare it with the kernel's list of calls. The trigger
// has to be armed before the blocking call, and helper threads have to be joined before the first
// assertion that can leave the test.
constexpr std::uint32_t screen_width = 256;
constexpr std::uint32_t screen_height = 144;

// One mutex covers the four lists and the counter, because the session's callbacks run on the
// pool's threads while the test thread waits. The tests also read the lists directly, but only
// once the session has returned.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::string> log;
    std::vector<std::string> toasts;
    int refreshes = 0;

    // The list passed in must belong to this same object, since its own mutex is what protects the
    // search. The mutex is not recursive, so a caller must not already hold it. A match anywhere
    // within a line counts.
    bool has(const std::vector<std::string>& lines, std::string_view text) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != l.npos; });
    }
};

class SessionTest : public testing::QuicPair {
protected:
    explicit SessionTest(int workers = 3) : QuicPair(workers) {}

    // The fake kernel is shared by all tests, so it is reset first, and calls or failures left by
    // an earlier test cannot show up in this one. The values set here are the ones the assertions
    // on the encoder and capture configuration expect.
    void SetUp() override {
        fake_kernel().reset();
        fake_kernel().packet_bytes = 3000;
        // Plan 2 is what brings the encoder to 18 frames a second although the capture rate below
        // is 30.
        plan_state().quality_plan.store(2);
        QuicPair::SetUp();
        context.kernel = fake_handle();
        context.screen = kernel::ScreenInfo{1, screen_width, screen_height};
        context.kbps = 3000;
        context.capture_fps = 30;
        context.monitor = 1;
        services.append_connection_log = [this](std::string_view t) { remember(lines.log, t); };
        services.refresh_main_window = [this] {
            std::lock_guard lock(lines.mutex);
            ++lines.refreshes;
        };
        // Title and body are joined with a bar, so one string comparison checks both and their
        // pairing.
        services.notify = [this](std::string_view title, std::string_view body) {
            remember(lines.toasts, std::string(title) + "|" + std::string(body));
        };
        // A fixed time makes the notification texts exact, so they can be compared whole.
        services.local_time_text = [] { return std::string("2026-12-14 23:30:00"); };
        services.flags = &flags;
        output = HostOutput{[this](std::string_view l) { remember(lines.out, l); },
                            [this](std::string_view l) { remember(lines.err, l); }};
    }

    void remember(std::vector<std::string>& where, std::string_view text) {
        std::lock_guard lock(lines.mutex);
        where.emplace_back(text);
    }

    // Blocks the test thread until the session returns and hands back its result. The deadline is
    // read at the call, so a test sets it beforehand.
    Result<void> run_with(ControllerVisit visit) {
        return run(run_session(context, deadline, output, host, std::move(visit), services));
    }

    // Closes the viewer's side after `after`, from a timer on the pool.
    void viewer_leaves_after(std::chrono::milliseconds after) {
        // The handler holds the timer's shared pointer, which keeps the timer alive after this
        // function has returned; destroying it early would cancel the wait and close the viewer at
        // once.
        auto timer = std::make_shared<asio::steady_timer>(io, after);
        timer->async_wait([timer, viewer = viewer](asio::error_code) mutable { viewer.close(0, "bye"); });
    }

    // How the viewer's connection ended, or nothing while it is still open
    // after a few seconds.
    std::optional<net::CloseReason> viewer_sees_close() {
        // The connection is a parameter, so it is kept in the coroutine's own frame; a capture
        // would live only in the lambda object.
        return run([](net::Connection connection) -> asio::awaitable<std::optional<net::CloseReason>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
            auto closing = connection.closed();
            auto waiting = limit.async_wait(asio::use_awaitable);
            // Whichever finishes first wins and the other is cancelled. Index 0 is the close,
            // index 1 the five-second limit, which is reported as no value.
            auto first = co_await (std::move(closing) || std::move(waiting));
            if (first.index() != 0) co_return std::nullopt;
            co_return std::get<0>(first);
        }(viewer));
    }

    SessionContext context;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the run-time limit
    HostFlags flags;
    SessionServices services;
    HostOutput output;
    Lines lines;
};

TEST_F(SessionTest, ViewerLeavesAndEverythingIsClosedInOrder) {
    testing::CaptureThread capture(screen_width, screen_height);
    // The viewer asks for key frames all along, so the control reader is busy
    // with the encoder when the session ends.
    std::atomic<bool> asking{true};
    // Runs beside the session from a thread of its own. Once the viewer has left, opening a stream
    // fails and the coroutine returns early, so the loop just keeps turning until the flag drops.
    std::thread asker([&] {
        while (asking) {
            run([](net::Connection viewer) -> asio::awaitable<int> {
                auto opening = viewer.open_uni();
                auto stream = co_await std::move(opening);
                if (!stream) co_return 0;
                const std::uint8_t message[] = {'Q', 'V', 'R', 'F', 2};
                auto writing = stream->write_all(message);
                (void)co_await std::move(writing);
                auto finishing = stream->finish();
                (void)co_await std::move(finishing);
                co_return 0;
            }(viewer));
            std::this_thread::sleep_for(50ms);
        }
    });
    // The video sender's end, in the same record as the kernel calls.
    log::install(
        [](log::Level, std::string_view, std::string_view message) {
            if (message.starts_with("推流结束")) fake_kernel().record("video sender ended");
        },
        [](log::Level, std::string_view) { return true; });
    viewer_leaves_after(1500ms);
    // The arrival lies 3 s back and the viewer leaves after 1.5 s, so the visit lasts a little
    // over 4.5 s: the printed duration starts with "4." and the whole seconds read 4. Counting
    // from the session's start would give 1.
    const auto arrival = std::chrono::steady_clock::now() - 3s;
    const Result<void> served = run_with({"127.0.0.1:5000", arrival});
    // The thread is stopped and the log hook removed before the first assertion. An early return
    // with the thread still joinable would terminate the process, and the hook would stay on for
    // later tests.
    asking = false;
    asker.join();
    log::install(nullptr, nullptr);
    ASSERT_TRUE(served) << served.error().display();

    const auto calls = fake_kernel().calls_now();
    // Runs parallel to the calls: the same index gives a call and its time.
    const auto times = fake_kernel().call_times;
    // Gives the first index of a name, or the size of the list when it is missing. The chain of
    // comparisons below ends with encoder_close being less than the size, which proves that all
    // four calls were made as well as their order.
    const auto at = [&](std::string_view name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    ASSERT_LT(at("encoder_open"), at("capture_start"));
    ASSERT_LT(at("capture_start"), at("capture_stop"));
    ASSERT_LT(at("capture_stop"), at("encoder_close"));
    ASSERT_LT(at("encoder_close"), std::ssize(calls));
    EXPECT_LT(at("video sender ended"), at("encoder_close")) << "the video sender ended by itself before the close";
    // The asker was still sending requests as the session ended, so a key frame request reaching
    // the encoder after its close would show up here.
    for (auto i = at("encoder_close") + 1; i < std::ssize(calls); ++i) {
        EXPECT_FALSE(calls[i].starts_with("encoder_") || calls[i].starts_with("capture_")) << calls[i];
    }
    // The stride is 256 pixels of 4 bytes, 1024.
    EXPECT_GT(std::count(calls.begin(), calls.end(), "encoder_submit 256x144 stride 1024"), 5);
    EXPECT_GE(std::count(calls.begin(), calls.end(), "encoder_request_keyframe"), 1);
    // The video sender ends as soon as its channel closes, well inside its allowance.
    EXPECT_LT(times[at("encoder_close")] - times[at("capture_stop")], 400ms);

    const EncoderConfig& config = fake_kernel().encoder_config;
    EXPECT_EQ(config.width, screen_width);
    EXPECT_EQ(config.height, screen_height);
    EXPECT_EQ(config.fps, 18u) << "plan 2";
    EXPECT_EQ(config.kbps, 3000u);
    // One and a half times the 3000 of the context.
    EXPECT_EQ(config.max_kbps, 4500u);
    // Three seconds of frames at the encoder's rate: 3 × 18 = 54. At the capture rate of 30 it
    // would be 90.
    EXPECT_EQ(config.gop, 54u);
    EXPECT_EQ(config.prefer_hardware, 1u);
    EXPECT_EQ(fake_kernel().capture_config.monitor_index, 1);
    EXPECT_EQ(fake_kernel().capture_config.fps, 30);
    EXPECT_EQ(fake_kernel().capture_config.flags, QV_CAPTURE_PREFER_WGC);

    EXPECT_TRUE(lines.has(lines.out, "控制端断开（Some(")) << "the close reason is named";
    EXPECT_TRUE(lines.has(lines.out, "本次会话结束（4."));  // counted from the arrival, 3 s before the session
    EXPECT_TRUE(lines.has(lines.out, "继续等待下一个控制端 …"));
    // Matches the entire list, so an extra or repeated entry fails too.
    EXPECT_THAT(lines.log, ::testing::ElementsAre("连接  127.0.0.1:5000", "断开  持续 4 秒"));
    EXPECT_THAT(lines.toasts, ::testing::ElementsAre("控制端已连接|127.0.0.1:5000\n连接时间：2026-12-14 23:30:00",
                                                     "控制端已断开|断开时间：2026-12-14 23:30:00\n本次时长：4 秒"));
    EXPECT_EQ(lines.refreshes, 2);
    EXPECT_FALSE(flags.connected.load());
    EXPECT_FALSE(flags.controller().has_value());
}

// The runtime of a single worker: a call that blocks it stops everything else.
class SessionOnOneWorkerTest : public SessionTest {
protected:
    SessionOnOneWorkerTest() : SessionTest(1) {}
};

// Closing the encoder can take seconds (it waits for a rebuild under way):
// it runs off the runtime, whose timers keep their beat meanwhile.
TEST_F(SessionOnOneWorkerTest, ASlowEncoderCloseLeavesTheRuntimeItsBeat) {
    fake_kernel().close_time = 2s;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> beats;
    std::atomic<bool> beating{true};
    // The coroutine reaches its locals through this lambda's captures, so the lambda and those
    // locals must outlive it. Waiting for beat_ended before the first assertion sees to that.
    auto beat = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (beating) {
            {
                std::lock_guard lock(mutex);
                beats.push_back(std::chrono::steady_clock::now());
            }
            timer.expires_after(50ms);
            auto waiting = timer.async_wait(asio::use_awaitable);
            co_await std::move(waiting);
        }
    };
    // Started before the session, so that it is already beating on the one worker they share when
    // the close comes.
    auto beat_ended = asio::co_spawn(io, beat(), asio::use_future);
    viewer_leaves_after(300ms);
    const Result<void> served = run_with({"127.0.0.1:5000", std::chrono::steady_clock::now()});
    beating = false;
    beat_ended.wait();
    ASSERT_TRUE(served) << served.error().display();
    const auto calls = fake_kernel().calls_now();
    // Without a close on record, the slow step was never reached and an even beat would prove
    // nothing.
    ASSERT_NE(std::find(calls.begin(), calls.end(), "encoder_close"), calls.end());

    std::lock_guard lock(mutex);
    // A gap needs two beats; with fewer, the longest gap would stay zero and the check below would
    // pass for nothing.
    ASSERT_GE(beats.size(), 2u);
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < beats.size(); ++i) longest = std::max(longest, beats[i] - beats[i - 1]);
    // A worker held by the close would leave a gap of the close's 2 s.
    EXPECT_LT(longest, 1s) << "the timer missed its beat while the encoder closed";
}

TEST_F(SessionTest, ExitRequestAndDeadlineEndTheSession) {
    struct Case {
        bool exit;
        bool deadline;
    };
    // Both rounds use the same connection, which works because the session leaves it open for its
    // caller.
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(c.exit ? "exit" : "deadline");
        lines.out.clear();
        std::optional<std::thread> tray;
        // New flags for each round, so the exit requested in the first cannot end the second. They
        // are local to the round, so services.flags has to be pointed at them before the session
        // starts.
        HostFlags fresh;
        services.flags = &fresh;
        if (c.exit) {
            // The delay lets the session get under way, so the request meets a running session and
            // not one about to start.
            tray.emplace([&] {
                std::this_thread::sleep_for(300ms);
                fresh.request_exit();
            });
        }
        if (c.deadline) deadline = std::chrono::steady_clock::now() + 300ms;
        const auto started = std::chrono::steady_clock::now();
        const Result<void> served = run_with({"127.0.0.1:5000", started});
        // Joined before any assertion can leave the round, since the thread refers to this round's
        // flags.
        if (tray) tray->join();
        ASSERT_TRUE(served);
        // Both triggers fire at 300 ms, which leaves about 1.7 s for the session to notice and
        // close down.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        // Checked both ways: the tray's text must appear on an exit request and must be absent
        // when the deadline ended the session.
        EXPECT_EQ(lines.has(lines.out, "托盘请求退出"), c.exit);
        EXPECT_TRUE(lines.has(lines.out, "本次会话结束"));
        EXPECT_FALSE(lines.has(lines.out, "控制端断开"));
        EXPECT_FALSE(lines.has(lines.out, "继续等待下一个控制端 …")) << "a host that ends waits for nobody";
        EXPECT_FALSE(host.close_reason()) << "the caller, not the session, closes the connection";
        deadline.reset();
    }
}

// A viewer that closes with every trick in its reason: the host names the
// reason escaped.
TEST_F(SessionTest, AHostileCloseReasonIsPrintedEscaped) {
    // All the hostile texts go into a single reason, so one close tries them together.
    std::string reason;
    for (const auto& hostile : qv::testing::hostile_texts()) reason += hostile.text;
    auto timer = std::make_shared<asio::steady_timer>(io, 300ms);
    timer->async_wait([timer, viewer = viewer, reason](asio::error_code) mutable { viewer.close(0, reason); });
    ASSERT_TRUE(run_with({"127.0.0.1:5000", std::chrono::steady_clock::now()}));
    // The doubled backslash stands for a printed backslash followed by x1b, four visible
    // characters in place of the escape byte itself.
    EXPECT_TRUE(lines.has(lines.out, "控制端断开（Some(closed by peer: code 0, reason \"清屏\\x1b[2J"));
    // Taken only after has() has returned, because that call locks the same mutex.
    std::lock_guard lock(lines.mutex);
    for (const auto& line : lines.out) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
}

// The session's own frame can go before the stream dispatch it started
// (here a cancellation unwinds it while the dispatch runs on): the table the
// dispatch reads must still be there for the next stream. ASan sees the
// fault; asio's frame recycling is off in that build.
TEST_F(SessionTest, StreamRoutesOutliveASessionThatUnwindsFirst) {
    // The session runs on this strand and the cancellation is posted to it too, because a
    // cancellation signal must not be emitted while the session is using its slot on another
    // thread.
    const auto strand = asio::make_strand(io);
    asio::cancellation_signal cancel;
    std::promise<bool> ended;
    auto ending = ended.get_future();
    asio::co_spawn(
        strand,
        run_session(context, deadline, output, host, {"127.0.0.1:5000", std::chrono::steady_clock::now()}, services),
        asio::bind_cancellation_slot(
            cancel.slot(), [&ended](std::exception_ptr thrown, Result<void>) { ended.set_value(thrown != nullptr); }));
    // Capture starting is the sign that the session is past its setup. The loop below polls for it
    // up to 500 times at 10 ms, so for about 5 s, and stops as soon as it is seen.
    const auto capturing = [] {
        const auto calls = fake_kernel().calls_now();
        return std::find(calls.begin(), calls.end(), "capture_start") != calls.end();
    };
    for (int i = 0; i < 500 && !capturing(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(capturing());
    std::this_thread::sleep_for(300ms);  // the session's tasks are running, the watch waits on its tick
    asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
    // True means that the session ended by an exception, as an unwound coroutine does; an ordinary
    // return, even with an error result, would give false and not test this case.
    ASSERT_TRUE(ending.get()) << "the session's frame was unwound";

    // A stream the dispatch has no channel for: it looks through the table
    // and finishes its half.
    const std::string answer = run([](net::Connection viewer) -> asio::awaitable<std::string> {
        auto opening = viewer.open_bidi();
        auto stream = co_await std::move(opening);
        if (!stream) co_return "no stream";
        const std::uint8_t tag[] = {'Q', 'V', 'Z', 'Z'};
        auto writing = stream->write_all(tag);
        (void)co_await std::move(writing);
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
        auto reading = qv::testing::read_to_end(*stream);
        const Bytes read = co_await std::move(reading);
        co_return std::string(read.begin(), read.end());
    }(viewer));
    // An empty answer means the stream opened and the host finished its half without sending
    // anything; a failed opening would give "no stream" instead.
    EXPECT_EQ(answer, "");
}

TEST_F(SessionTest, MediaThatFailsToStartEndsOnlyTheSession) {
    struct Case {
        // Chooses which of the two start statuses is made to fail; the other keeps what the reset
        // gave it.
        bool encoder_fails;
        // What the kernel says of Media Foundation (missing, failed), and so
        // what the failure names as its cause; nothing with it started.
        int media_foundation_status;
        std::string_view media_foundation_reason;
        std::string_view why;
        std::string_view context_text;
        // The complete list of kernel calls, in order. encoder_close is expected only where the
        // encoder had opened: a failed opening leaves nothing to close, while a failed capture
        // must still release the encoder.
        std::vector<std::string> calls;
        std::string_view reason_seen_by_viewer;
    };
    // A named string, because the cases hold only views of their texts and it has to outlive them.
    const std::string failed =
        "这台 Windows 的 Media Foundation 用不了（MFStartup 失败 (0xC00D36EF)）：视频只能用 OpenH264 编码";
    const Case cases[] = {
        {true, QV_KERNEL_OK, "", "", "打开编码器失败", {"encoder_open"}, "encoder failed to open"},
        {true,
         QV_KERNEL_UNSUPPORTED,
         "本机没有可用的 Media Foundation（mfplat.dll）",
         no_media_foundation_text,
         "打开编码器失败",
         {"encoder_open"},
         "encoder failed to open"},
        {true,
         QV_KERNEL_CREATE_FAILED,
         "MFStartup 失败 (0xC00D36EF)",
         failed,
         "打开编码器失败",
         {"encoder_open"},
         "encoder failed to open"},
        {false,
         QV_KERNEL_OK,
         "",
         "",
         "启动采集失败",
         {"encoder_open", "capture_start", "encoder_close"},
         "capture failed to start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context_text);
        SCOPED_TRACE(c.media_foundation_reason);
        // Each row needs a new connection, since the session before it closed the last one with an
        // error.
        connect();
        // Clears the calls and the failure of the previous row, so it has to come before this
        // row's statuses are set.
        fake_kernel().reset();
        (c.encoder_fails ? fake_kernel().encoder_open_status : fake_kernel().capture_start_status) =
            QV_KERNEL_UNSUPPORTED;
        if (c.media_foundation_status != QV_KERNEL_OK)
            fake_kernel().without_media_foundation(c.media_foundation_status, std::string(c.media_foundation_reason));
        lines.log.clear();
        lines.err.clear();
        const Result<void> served = run_with({"127.0.0.1:5000", std::chrono::steady_clock::now()});
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().message(), c.context_text);
        EXPECT_EQ(fake_kernel().calls_now(), c.calls);
        EXPECT_TRUE(lines.has(lines.err, c.context_text));
        // One entry for the connection and one for its end. The size is asserted first because the
        // checks below read index 1.
        ASSERT_EQ(lines.log.size(), 2u);
        EXPECT_THAT(lines.log[1], HasSubstr(c.context_text));
        if (c.why.empty()) {
            // With Media Foundation working, a failure must not be blamed on it.
            EXPECT_THAT(lines.log[1], Not(HasSubstr("Media Foundation")));
        } else {
            EXPECT_THAT(lines.log[1], HasSubstr(c.why));
            EXPECT_TRUE(lines.has(lines.err, c.why));
        }
        // The hint about the media feature pack belongs only to the row where Media Foundation is
        // missing. Where it is present but failed to start, the hint must be absent.
        EXPECT_EQ(lines.log[1].find("媒体功能包") != std::string::npos,
                  c.media_foundation_status == QV_KERNEL_UNSUPPORTED)
            << lines.log[1];
        EXPECT_FALSE(flags.connected.load());
        EXPECT_FALSE(flags.controller().has_value());

        // The viewer is told that the session failed, and at which step only,
        // while the host still holds its end (as the controller loop does).
        const std::optional<net::CloseReason> seen = viewer_sees_close();
        ASSERT_TRUE(seen) << "the viewer's connection is still open";
        // Compares kind, code and text together. The text is the failed step alone, so the cause
        // that the host logs locally does not reach the viewer.
        EXPECT_EQ(*seen, (net::CloseReason{net::CloseReason::Kind::PeerApplication, net::close_code_session_failed,
                                           std::string(c.reason_seen_by_viewer)}))
            << seen->display();
    }
}

}  // namespace
}  // namespace qv::host
