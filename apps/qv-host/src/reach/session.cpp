#include "reach/session.hpp"

#include <limits>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "media/capture_gate.hpp"
#include "media/encoder_binding.hpp"
#include "media/video_sender.hpp"
#include "qv/core/log.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/video_keyframe.hpp"
#include "streams/control_messages.hpp"
#include "streams/control_reader.hpp"
#include "streams/session_task.hpp"
#include "streams/stream_dispatch.hpp"
#include "transfer/file_sender.hpp"
#include "tray/status_text.hpp"

namespace qv::host {

std::string media_foundation_warning(const kernel::MediaFoundationProblem& problem) {
    if (problem.not_installed) return std::string(no_media_foundation_text);
    return fmt::format(
        "这台 Windows 的 Media Foundation 用不了（{}）：视频只能用 OpenH264 编码"
        "（QV_ENCODER=openh264，openh264.dll 放在 qv-host.exe 旁）",
        problem.reason);
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t screen_dimension(std::int32_t value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }

asio::awaitable<void> send_video(net::Connection connection, kernel::KernelHandle kernel,
                                 std::shared_ptr<FrameChannel> frames, VideoSenderSetup setup,
                                 std::shared_ptr<net::KeyframeRequestLimiter> limiter, HostOutput output) {
    auto sending = video_sender_task(std::move(connection), std::move(kernel), std::move(frames), setup,
                                     std::move(limiter), std::move(output));
    const VideoSenderTotals totals = co_await std::move(sending);
    log::event(log::Level::Debug, "qv_host::video", "推流结束", {{"frames", totals.frames}, {"bytes", totals.bytes}});
}

// Dispatches the viewer's streams by a table that lives in this task's own
// frame: the session's frame may be gone before the task (an exception or a
// cancellation unwinding it while the task still runs).
asio::awaitable<void> serve_streams(net::Connection connection, kernel::KernelHandle kernel, std::uint32_t width,
                                    std::uint32_t height, std::vector<StreamRoute> routes) {
    auto serving = accept_streams_task(std::move(connection), std::move(kernel), width, height, routes);
    co_await std::move(serving);
}

// The controller is no longer served: the flags, the record and the window say so.
void mark_disconnected(const SessionServices& services) {
    services.flags->connected.store(false);
    services.flags->clear_controller();
    services.refresh_main_window();
}

std::uint64_t whole_seconds(Clock::duration length) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(length).count());
}

// Closes the encoder on the blocking pool: the close waits for the encode
// thread (up to about 6 s when a rebuild is under way), which must stall no
// worker of the runtime, its timers or the other connections.
asio::awaitable<void> close_encoder(const SessionServices& services, const kernel::KernelHandle& kernel) {
    auto closing = services.blocking([&kernel] { (void)encoder_close(kernel.get()); });
    co_await std::move(closing);
}

}  // namespace

asio::awaitable<Result<void>> run_session(const SessionContext& context,
                                          std::optional<std::chrono::steady_clock::time_point> deadline,
                                          const HostOutput& output, net::Connection connection, ControllerVisit visit,
                                          const SessionServices& services) {
    const auto executor = co_await asio::this_coro::executor;
    if (!context.kernel) co_return fail("媒体内核未就绪，无法开始会话");
    HostFlags& flags = *services.flags;
    const kernel::KernelHandle& kernel = *context.kernel;
    const std::uint32_t width = screen_dimension(context.screen.width);
    const std::uint32_t height = screen_dimension(context.screen.height);

    flags.connected.store(true);
    const std::string connect_time = services.local_time_text();
    flags.set_controller(ControllerRecord{visit.peer_text, services.now()});
    services.append_connection_log(fmt::format("连接  {}", visit.peer_text));
    services.refresh_main_window();
    services.notify("控制端已连接", fmt::format("{}\n连接时间：{}", visit.peer_text, connect_time));

    auto channel = std::make_shared<FrameChannel>(executor);
    CaptureGate& gate = capture_gate();
    gate.no_skip.store(context.no_skip);
    gate.reset_for_session(width, height);
    // Its address is the kernel's user pointer: it stays put until both
    // callbacks can no longer run.
    auto binding = std::make_unique<EncoderBinding>(kernel, FrameSender(channel));

    const std::uint32_t fps = quality_plan_at(plan_state().quality_plan.load()).fps;
    const EncoderConfig encoder_config{width, height, fps, context.kbps, context.kbps * 3 / 2, -1, 0, 1, fps * 3, 0};
    const CaptureConfig capture_config{static_cast<std::int32_t>(context.monitor),
                                       static_cast<std::int32_t>(context.capture_fps), QV_CAPTURE_PREFER_WGC};
    std::optional<Error> start_failure;
    std::string_view failed_step;
    if (auto opened = kernel::open_encoder_call(kernel, encoder_config, on_encoded_packet, binding.get()); !opened) {
        Error failure = opened.error().to_error();
        if (const auto missing = kernel::media_foundation_problem_call(kernel))
            failure = Error(failure.message(), media_foundation_warning(*missing));
        start_failure = failure.context("打开编码器失败");
        failed_step = net::close_reason_encoder_failed;
    } else if (auto started = kernel::start_capture_call(kernel, capture_config, on_captured_frame, binding.get());
               !started) {
        auto closing = close_encoder(services, kernel);
        co_await std::move(closing);
        start_failure = started.error().to_error().context("启动采集失败");
        failed_step = net::close_reason_capture_failed;
    }
    if (start_failure) {
        // This controller cannot be served; the host itself stays up and
        // waits for the next one. The viewer learns that the session failed
        // and at which step, but nothing of this machine.
        connection.close(net::close_code_session_failed, failed_step);
        const std::string text = fmt::format("会话启动失败：{}", start_failure->display());
        output.eprint(text);
        log::error(log_targets::session, "{}", text);
        services.append_connection_log(text);
        mark_disconnected(services);
        co_return std::unexpected(*start_failure);
    }

    auto limiter = std::make_shared<net::KeyframeRequestLimiter>();
    const SessionTask streams = SessionTask::spawn(
        executor, serve_streams(connection, kernel, width, height, host_stream_routes(services.channels)));
    plan_state().clip_file_mode.store(ClipFileMode::Auto);
    const SessionTask control = SessionTask::spawn(executor, control_reader_task(connection, kernel, limiter, output));
    SessionTask files;
    if (context.send_queue) {
        files = SessionTask::spawn(executor, file_sender_task(connection, context.send_queue, services.notify, output));
    }
    const SessionTask video = SessionTask::spawn(
        executor,
        send_video(connection, kernel, channel, VideoSenderSetup{width, height, context.kbps, fps}, limiter, output));

    asio::steady_timer tick(executor);
    Clock::time_point statistics_since = services.now();
    for (;;) {
        if (deadline_reached(deadline, services.now())) break;
        tick.expires_after(session_watch_tick);
        auto waiting = tick.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        if (flags.exit_was_requested()) {
            output.print("托盘请求退出");
            break;
        }
        if (services.now() - statistics_since >= std::chrono::seconds(1)) {
            statistics_since = services.now();
            log::event(log::Level::Info, log_targets::session, "采集/编码运转中",
                       {{"submit", binding->counters.submitted.load()},
                        {"drop", binding->counters.submit_failed.load()},
                        {"static_skip", binding->counters.skipped.load()}});
        }
        if (const auto reason = connection.close_reason()) {
            output.print(fmt::format("控制端断开（Some({})）", reason->display()));
            break;
        }
    }

    // Nothing may call the encoder once it is closed: first no more frames
    // from the capture, then the tasks that ask the encoder for key frames
    // end, and the video sender ends once its channel closes.
    (void)capture_stop(kernel.get());
    auto stopping_streams = streams.abort_and_wait();
    co_await std::move(stopping_streams);
    auto stopping_control = control.abort_and_wait();
    co_await std::move(stopping_control);
    if (files.valid()) {
        auto stopping_files = files.abort_and_wait();
        co_await std::move(stopping_files);
    }
    binding->frames.close();
    auto draining = video.wait_for(video_sender_allowance);
    const bool video_ended = co_await std::move(draining);
    if (!video_ended) {
        auto stopping_video = video.abort_and_wait();
        co_await std::move(stopping_video);
    }
    auto closing = close_encoder(services, kernel);
    co_await std::move(closing);

    const Clock::time_point ended = services.now();
    const Clock::duration length = ended < visit.arrival ? Clock::duration::zero() : ended - visit.arrival;
    const std::string duration = format_duration(whole_seconds(length));
    flags.connected.store(false);
    flags.clear_controller();
    services.append_connection_log(fmt::format("断开  持续 {}", duration));
    services.refresh_main_window();
    services.notify("控制端已断开", fmt::format("断开时间：{}\n本次时长：{}", services.local_time_text(), duration));
    output.print(fmt::format("本次会话结束（{:.1f}s）：提交 {} 帧（队列丢 {}）/ 跳过静态 {} 帧",
                             std::chrono::duration<double>(length).count(), binding->counters.submitted.load(),
                             binding->counters.submit_failed.load(), binding->counters.skipped.load()));
    // Capture and encoder are stopped: the kernel no longer calls back with it.
    binding.reset();
    // Only a host that goes on waits for the next viewer: not one that was
    // told to quit, nor one whose time is up.
    if (!flags.exit_was_requested() && !deadline_reached(deadline, services.now())) {
        output.print("继续等待下一个控制端 …");
    }
    co_return Result<void>{};
}

}  // namespace qv::host
