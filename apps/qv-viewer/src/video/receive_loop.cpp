#include "video/receive_loop.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/race.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

namespace {

double seconds_between(LoopClock::time_point from, LoopClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::uint64_t whole_millis(LoopClock::duration span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Datagrams as the connection delivers them, the last entry being the
// connection's end.
using DatagramChannel = asio::experimental::concurrent_channel<void(asio::error_code, Result<Bytes>)>;

// Reads the connection into the channel until it ends or the loop closes the
// channel. The loop's quiet timer races the channel, never a read itself: a
// read cancelled just as its datagram came in would lose the datagram.
asio::awaitable<void> read_datagrams(net::Connection connection, std::shared_ptr<DatagramChannel> channel) {
    for (;;) {
        auto reading = connection.read_datagram();
        auto datagram = co_await std::move(reading);
        const bool ended = !datagram;
        auto sending = channel->async_send(asio::error_code{}, std::move(datagram),
                                           asio::experimental::as_tuple(asio::use_awaitable));
        auto [error] = co_await std::move(sending);
        if (error || ended) co_return;
    }
}

}  // namespace

bool trace_video_requested() { return cli::env_switch("QV_TRACE_VIDEO"); }

ReceiveLoop::ReceiveLoop(ReceiveLoopSetup setup, LoopClock::time_point start) : setup_(std::move(setup)) {
    state_.loop_start = start;
    if (setup_.seconds != 0) state_.deadline = start + std::chrono::seconds(setup_.seconds);
    state_.trace = setup_.trace;
    state_.last_datagram_at = start;
    state_.window_start = start;
    if (!setup_.print) setup_.print = [](std::string_view) {};
    if (!setup_.send_control) setup_.send_control = [](const ControlMessage&) {};
    if (!setup_.max_datagram_size) setup_.max_datagram_size = [] { return std::optional<std::size_t>{}; };
    if (!setup_.rtt_ms) setup_.rtt_ms = [] { return 0.0; };
}

std::uint64_t ReceiveLoop::millis_since_start(LoopClock::time_point now) const {
    return whole_millis(now - state_.loop_start);
}

void ReceiveLoop::request(RefreshReason reason, LoopClock::time_point now) {
    request_keyframe(setup_.send_control, reason, state_.keyframe_limiter, state_.keyframe_requests, now);
}

void ReceiveLoop::on_tick(LoopClock::time_point now) {
    if (!state_.trace || state_.stall_since || now - state_.last_datagram_at < stall_threshold) return;
    state_.stall_since = state_.last_datagram_at;
    setup_.print(fmt::format("[video] t={}ms 停流：≥{}ms 未收到视频分片，mtu {}", millis_since_start(now),
                             whole_millis(stall_threshold), setup_.max_datagram_size().value_or(0)));
}

Result<void> ReceiveLoop::on_datagram(std::span<const std::uint8_t> datagram, LoopClock::time_point now) {
    if (state_.stall_since) {
        setup_.print(fmt::format("[video] t={}ms 恢复：停流 {:.1f}s，mtu {}", millis_since_start(now),
                                 seconds_between(*state_.stall_since, now), setup_.max_datagram_size().value_or(0)));
        state_.stall_since.reset();
    }
    if (state_.trace) {
        state_.window_datagrams += 1;
        state_.max_gap = std::max(state_.max_gap, now - state_.last_datagram_at);
    }
    state_.last_datagram_at = now;
    auto frame = net::video_rx_push(rx_, datagram);
    if (!frame) return {};
    return on_frame(std::move(*frame), now);
}

Result<void> ReceiveLoop::on_frame(net::ReceivedFrame frame, LoopClock::time_point now) {
    const std::uint32_t id = frame.frame_id;
    if (state_.last_id && id != static_cast<std::uint32_t>(*state_.last_id + 1) && !state_.waiting_since) {
        if (state_.trace) {
            const std::uint32_t missing = id - static_cast<std::uint32_t>(*state_.last_id + 1);
            setup_.print(fmt::format("[video] t={}ms 帧断档：缺 {} 帧（{}→{}），开始等 IDR", millis_since_start(now),
                                     missing, *state_.last_id, id));
        }
        state_.waiting_since = now;
        request(RefreshReason::Gap, now);
    }
    state_.last_id = id;
    if (frame.key && state_.waiting_since) {
        const auto waited = now - *state_.waiting_since;
        state_.waiting_since.reset();
        if (state_.trace) {
            setup_.print(
                fmt::format("[video] t={}ms IDR 到达：等了 {}ms", millis_since_start(now), whole_millis(waited)));
        }
    }
    if (state_.waiting_since) {
        const auto waited = now - *state_.waiting_since;
        if (waited >= keyframe_wait_limit) {
            state_.waiting_since.reset();
            state_.wait_timeouts += 1;
            if (state_.trace) {
                setup_.print(fmt::format("[video] t={}ms IDR 等待超时 {}ms，放行积压 delta（可能花屏）",
                                         millis_since_start(now), whole_millis(waited)));
            }
            state_.keyframe_limiter.clear();
        }
        request(RefreshReason::Gap, now);
    }
    if (state_.waiting_since) {
        state_.skipped_frames += 1;
        return {};
    }
    return pass_on(frame, now);
}

Result<void> ReceiveLoop::pass_on(const net::ReceivedFrame& frame, LoopClock::time_point now) {
    if (setup_.decoder != nullptr) {
        const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(now - state_.loop_start).count();
        const DecodeEvent event = setup_.decoder->decode(frame.payload, frame.key, static_cast<std::uint64_t>(stamp));
        if (event == DecodeEvent::Reopened || event == DecodeEvent::ReopenFailed) {
            if (!decoder_failure_reported_) {
                decoder_failure_reported_ = true;
                setup_.print(event == DecodeEvent::Reopened ? "解码器失效，已重新打开并请求关键帧"
                                                            : "解码器失效，重新打开失败，收到关键帧时再试");
            }
            // A new decoder starts with fresh counters and shows nothing
            // until a key frame.
            state_.last_replaced = 0;
            state_.waiting_since = now;
            request(RefreshReason::Gap, now);
        } else if (auto stats = setup_.decoder->stats(); stats && stats->replaced > state_.last_replaced) {
            state_.last_replaced = stats->replaced;
            if (state_.trace) {
                setup_.print(fmt::format("[video] t={}ms 解码器顶掉旧帧 → 请求 IDR", millis_since_start(now)));
            }
            state_.waiting_since = now;
            request(RefreshReason::DecoderReplaced, now);
        }
    }
    if (setup_.out_file != nullptr) {
        auto written = setup_.out_file->write(
            std::string_view(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size()));
        if (!written) return fail("写入码流文件失败", os_error_text(written.error()));
    }
    state_.frames += 1;
    state_.bytes += frame.payload.size();
    if (frame.key) state_.key_frames += 1;
    if (state_.trace) {
        state_.window_frames += 1;
        state_.window_bytes += frame.payload.size();
        trace_window(now);
    }
    return {};
}

void ReceiveLoop::trace_window(LoopClock::time_point now) {
    if (now - state_.window_start < stats_window) return;
    const double secs = seconds_between(state_.window_start, now);
    const double fps = static_cast<double>(state_.window_frames) / secs;
    const double kbps = static_cast<double>(state_.window_bytes) * 8.0 / secs / 1000.0;
    const std::uint32_t width = setup_.size ? setup_.size->width.load() : 0;
    const std::uint32_t height = setup_.size ? setup_.size->height.load() : 0;
    if (setup_.window != nullptr) {
        set_window_title(setup_.window, fmt::format("Quillvane — {}x{} · {:.0f}kbps", width, height, kbps));
    }
    setup_.print(fmt::format(
        "[video] t={}ms 统计：fps≈{:.0f} {:.0f}kbps 画面{}x{} 完整{} 不完整{} 顶掉{} 等IDR={} 请求IDR={} rtt={:.0f}ms "
        "分片{} 最大分片间隔{:.0f}ms",
        millis_since_start(now), fps, kbps, width, height, rx_.completed, rx_.incomplete, rx_.replaced,
        state_.waiting_since.has_value(), state_.keyframe_requests, setup_.rtt_ms(), state_.window_datagrams,
        std::chrono::duration<double, std::milli>(state_.max_gap).count()));
    state_.window_start = now;
    state_.window_frames = 0;
    state_.window_datagrams = 0;
    state_.window_bytes = 0;
    state_.max_gap = {};
}

asio::awaitable<Result<SessionEnd>> ReceiveLoop::run(net::Connection connection) {
    // The quiet timer and the channel race as two coroutines; on a thread pool
    // they would finish, cancel each other and re-arm the loop's cancellation
    // slot on different threads at once, which loses the slot's handler. On a
    // strand of their own they take turns.
    auto running = race_on_strand(run_serialized(std::move(connection)));
    auto ended = co_await std::move(running);
    co_return ended;
}

asio::awaitable<Result<SessionEnd>> ReceiveLoop::run_serialized(net::Connection connection) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<DatagramChannel>(executor, 256);
    asio::co_spawn(executor, read_datagrams(connection, channel), asio::detached);
    // The reader stops at its next datagram or at the connection's end.
    struct CloseChannel {
        std::shared_ptr<DatagramChannel> channel;
        ~CloseChannel() { channel->close(); }
    } closer{channel};
    for (;;) {
        auto now = LoopClock::now();
        if (state_.deadline && now >= *state_.deadline) {
            setup_.print(fmt::format("达到 {}s，停止接收", setup_.seconds));
            co_return SessionEnd{SessionEndKind::TimeLimit, state_.frames};
        }
        if (setup_.window != nullptr && !window_alive(setup_.window)) {
            setup_.print("窗口已关闭，断开连接");
            co_return SessionEnd{SessionEndKind::WindowClosed, state_.frames};
        }
        LoopClock::duration wait = receive_tick;
        if (state_.deadline) wait = std::min(wait, *state_.deadline - now);
        asio::steady_timer timer(executor, wait);
        auto receiving = channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto waiting = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto first = std::move(receiving) || std::move(waiting);
        auto result = co_await std::move(first);
        now = LoopClock::now();
        if (result.index() == 1) {
            on_tick(now);
            continue;
        }
        auto& [error, datagram] = std::get<0>(result);
        if (error) datagram = std::unexpected(Error("视频数据报读取中断", error.message()));
        if (!datagram) {
            const auto reason = connection.close_reason();
            const std::string text = reason ? reason->display() : datagram.error().display();
            setup_.print(fmt::format("连接结束：{}（本场 {} 帧 / {:.1f}s）", text, state_.frames,
                                     seconds_between(state_.loop_start, now)));
            co_return SessionEnd{SessionEndKind::ConnectionEnded, state_.frames};
        }
        auto handled = on_datagram(*datagram, now);
        if (!handled) co_return std::unexpected(handled.error());
    }
}

void ReceiveLoop::print_statistics(LoopClock::time_point now, const std::optional<std::string>& out_path) const {
    const double elapsed = seconds_between(state_.loop_start, now);
    const double fps = elapsed > 0 ? static_cast<double>(state_.frames) / elapsed : 0.0;
    setup_.print(fmt::format("收到 {} 帧 / {} 字节 / 关键帧 {} / 平均 {:.1f} fps", state_.frames, state_.bytes,
                             state_.key_frames, fps));
    if (state_.keyframe_requests != 0 || state_.skipped_frames != 0) {
        setup_.print(
            fmt::format("断链自愈：请求 IDR {} 次 / 等 IDR 期间跳过 {} 帧 / 等待超时放行 {} 次（优先流畅，其次干净）",
                        state_.keyframe_requests, state_.skipped_frames, state_.wait_timeouts));
    }
    if (state_.frames != 0) {
        const auto samples = rx_.latency_samples.values();
        const std::uint64_t p50 = net::percentile(samples, 50);
        const std::uint64_t p95 = net::percentile(samples, 95);
        if (p50 <= 2'000'000) {
            setup_.print(fmt::format("重组统计：分片 {} / 完整 {} / 不完整 {} / 顶掉 {} / 端到端延迟 p50 {}us p95 {}us",
                                     rx_.datagrams, rx_.completed, rx_.incomplete, rx_.replaced, p50, p95));
        } else {
            setup_.print(fmt::format("重组统计：分片 {} / 完整 {} / 不完整 {} / 顶掉 {}", rx_.datagrams, rx_.completed,
                                     rx_.incomplete, rx_.replaced));
            setup_.print("端到端延迟：跨机时钟未校正，本项不可用（帧头 QPC 两台机器不同源）");
            setup_.print(fmt::format("网络往返 RTT：{:.1f}ms（可信；跨机延迟请看它 + 解码延迟）", setup_.rtt_ms()));
        }
    }
    if (setup_.decoder != nullptr && setup_.decoder->was_opened()) {
        FrameSink& sink = setup_.decoder->sink();
        setup_.print(fmt::format("解码统计：{} 帧 / {:.1f} MB / 输出 {}x{}", sink.frames.load(),
                                 static_cast<double>(sink.bytes.load()) / 1'000'000.0, sink.last_width.load(),
                                 sink.last_height.load()));
        const auto samples = sink.latency_copy();
        if (!samples.empty()) {
            // The same nearest-rank percentile as the reassembly figures.
            std::string line =
                fmt::format("解码延迟 p50 {}us p95 {}us", net::percentile(samples, 50), net::percentile(samples, 95));
            if (const auto& choice = setup_.decoder->choice())
                line += fmt::format("（{}）", decoder_name(choice->kind));
            setup_.print(line);
        }
    }
    if (out_path) setup_.print(fmt::format("码流已写入 {}", *out_path));
}

}  // namespace qv::viewer
