/*
 * Sends a session's encoded frames and steers the encoder while doing so. Each frame taken from
 * the channel drives one round: apply a plan change that has settled, send the frame, then feed
 * the path statistics to the bitrate adaptation. Each new rate goes to both the encoder and the
 * capture gate, so that encoding and pacing agree. The loop ends when the channel closes and
 * returns the totals.
 */
#include "media/video_sender.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "media/capture_gate.hpp"
#include "media/plan_caps.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/net/abr.hpp"
#include "qv/net/abr_quic.hpp"
#include "qv/net/video_sender.hpp"
#include "streams/control_messages.hpp"

namespace qv::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto plan_settle = std::chrono::milliseconds(250);
constexpr auto statistics_every = std::chrono::seconds(10);
// The bitrate adaptation needs a ceiling of at least this much.
constexpr std::uint32_t lowest_ceiling_kbps = 100;

// Maps unknown plans to 0 just as plan_caps does, so the plan compared in the loop is the one the
// caps were made for.
std::uint32_t plan_now() {
    const std::uint32_t plan = plan_state().quality_plan.load();
    return plan > 3 ? 0 : plan;
}

// The plan's caps with a ceiling the adaptation accepts.
PlanCaps caps_for(std::uint32_t plan, const VideoSenderSetup& setup) {
    // The cap is raised before the floor is limited to it. A base of 50 in plan 0 gives a cap of
    // 50 and a floor of 100, and both end at 100.
    PlanCaps caps = plan_caps(plan, setup.screen_width, setup.screen_height, setup.base_kbps);
    caps.cap_kbps = std::max(caps.cap_kbps, lowest_ceiling_kbps);
    caps.floor_kbps = std::min(caps.floor_kbps, caps.cap_kbps);
    return caps;
}

// Asks for a key frame through the shared limit; true when it was asked.
bool request_keyframe_limited(net::KeyframeRequestLimiter& limiter, MediaKernel* kernel) {
    // A refused request is dropped and not queued; a later failure has to ask again.
    if (!limiter.request().honoured) return false;
    (void)encoder_request_keyframe(kernel);
    return true;
}

}  // namespace

asio::awaitable<VideoSenderTotals> video_sender_task(net::Connection connection, kernel::KernelHandle kernel,
                                                     std::shared_ptr<FrameChannel> frames, VideoSenderSetup setup,
                                                     std::shared_ptr<net::KeyframeRequestLimiter> limiter,
                                                     HostOutput output) {
    // The statistics callback refers to the connection in this coroutine's frame, which stays
    // alive because the sending is awaited here.
    const VideoPath path{connection, [&connection] { return connection.stats(); }};
    auto sending =
        send_video_frames(path, std::move(kernel), std::move(frames), setup, std::move(limiter), std::move(output));
    co_return co_await std::move(sending);
}

asio::awaitable<VideoSenderTotals> send_video_frames(VideoPath path, kernel::KernelHandle kernel,
                                                     std::shared_ptr<FrameChannel> frames, VideoSenderSetup setup,
                                                     std::shared_ptr<net::KeyframeRequestLimiter> limiter,
                                                     HostOutput output) {
    CaptureGate& gate = capture_gate();
    net::VideoSender sender = net::video_sender_new();
    // A value it cannot use was named at start.
    if (const double rate = net::drop_rate_setting().value; rate > 0) {
        sender.drop_rate = rate;
        log::event(log::Level::Warn, log_targets::video, "劣网模拟已开启（仅测试用）", {{"rate", rate}});
    }

    std::uint32_t plan = plan_now();
    PlanCaps caps = caps_for(plan, setup);
    // This ends the unpaced phase that a session reset leaves behind, where the gate's bitrate is
    // zero.
    gate.current_kbps.store(caps.cap_kbps);
    gate.picture_pixels.store(caps.picture_pixels);
    // Starts at the cap, with the current path statistics and failure count as the point that
    // later updates compare with.
    net::AbrController abr = net::abr_new(caps.cap_kbps, caps.floor_kbps, caps.cap_kbps, net::path_stats(path.stats()),
                                          sender.send_failures);
    // For other plans neither bitrate nor size is sent, and the encoder keeps the settings it
    // already has.
    if (plan == 1 || plan == 2) {
        (void)encoder_set_bitrate(kernel.get(), caps.cap_kbps);
        // The size 0x0 is what goes out when the plan does not shrink the picture.
        if (caps.resized) {
            (void)encoder_resize(kernel.get(), caps.target_width, caps.target_height);
        } else {
            (void)encoder_resize(kernel.get(), 0, 0);
        }
    }
    const std::uint32_t plan_fps = quality_plan_at(plan).fps;
    // Sent just when the plan's rate differs from the one the encoder was set up with.
    if (plan_fps != setup.encoder_fps) (void)encoder_set_fps(kernel.get(), static_cast<std::int32_t>(plan_fps));
    output.print(fmt::format("会话起始计划：{} / {}（目标 {}x{} / {}kbps）", quality_plan_at(plan).name,
                             plan_priority_name(plan_state().plan_priority.load()), caps.target_width,
                             caps.target_height, caps.cap_kbps));

    VideoSenderTotals totals;
    // The plan waiting to be applied and the time it was first seen; empty while the wanted plan
    // is the active one.
    std::optional<std::pair<std::uint32_t, Clock::time_point>> pending;
    Clock::time_point statistics_since = Clock::now();
    for (;;) {
        auto receiving = frames->next();
        // All work below hangs on a frame arriving, so on a still screen plan changes, adaptation
        // and statistics wait for the next one.
        std::optional<EncodedFrame> frame = co_await std::move(receiving);
        if (!frame) break;
        const Clock::time_point now = Clock::now();

        // A plan applies once it has stood for a moment, so a quick flip
        // back and forth never resizes the encoder.
        const std::uint32_t wanted = plan_now();
        // A plan first seen at 0 ms is still pending at 240 ms and applied with a frame at 260 ms.
        // Going back to the active plan clears it, and choosing a third one restarts the wait.
        if (wanted == plan) {
            pending.reset();
        } else if (!pending || pending->first != wanted) {
            pending = std::pair{wanted, now};
        } else if (now - pending->second >= plan_settle) {
            pending.reset();
            plan = wanted;
            caps = caps_for(plan, setup);
            // Carries the current rate into the new limits instead of jumping to the cap. From
            // 6000 to a cap of 1600 it drops to 1600; on the way back it stays at 1600 and the
            // adaptation has to raise it.
            const std::uint32_t rate = std::clamp(abr.kbps, caps.floor_kbps, caps.cap_kbps);
            // A fresh controller is needed because the limits changed; it starts from the path's
            // present state.
            abr = net::abr_new(rate, caps.floor_kbps, caps.cap_kbps, net::path_stats(path.stats()),
                               sender.send_failures, now);
            (void)encoder_set_bitrate(kernel.get(), rate);
            // Stored together with the new pixel count, since the gate's pacing depends on both.
            gate.current_kbps.store(rate);
            gate.picture_pixels.store(caps.picture_pixels);
            const int resized = caps.resized ? encoder_resize(kernel.get(), caps.target_width, caps.target_height)
                                             : encoder_resize(kernel.get(), 0, 0);
            const std::uint32_t fps = quality_plan_at(plan).fps;
            const int fps_set = encoder_set_fps(kernel.get(), static_cast<std::int32_t>(fps));
            const std::string_view name = quality_plan_at(plan).name;
            output.print(
                fmt::format("切档执行：{} 码率 {}kbps（上限 {}kbps），屏幕 {}x{} → 目标 {}x{}，尺寸指令={}，"
                            "编码帧率={}fps（指令={}）",
                            name, rate, caps.cap_kbps, setup.screen_width, setup.screen_height, caps.target_width,
                            caps.target_height, resized == 0, fps, fps_set == 0));
            // A failed resize does not undo the switch: the new bitrate limits stay in force.
            if (resized != 0) output.print(fmt::format("降分辨率不可用（后端不支持），{}仅降码率上限", name));
        }

        // Counts each frame taken from the channel, whatever becomes of it, while totals.frames
        // counts those that were sent.
        totals.bytes += frame->bytes.size();
        switch (net::send_frame(sender, path.sink, frame->bytes, frame->key, now)) {
        case net::SendOutcome::Sent: ++totals.frames; break;
        // Later frames may build on the lost one, so a key frame gives the receiver a new starting
        // point. The shared limiter keeps a run of failures from asking each time.
        case net::SendOutcome::Failed: (void)request_keyframe_limited(*limiter, kernel.get()); break;
        case net::SendOutcome::Skipped:
        case net::SendOutcome::Unsendable: break;
        }

        const net::PathStats stats = net::path_stats(path.stats());
        // Saved first, because the update changes the controller and the log entry names the old
        // rate.
        const std::uint32_t before = abr.kbps;
        const net::AbrStep step = net::abr_update(abr, stats, sender.send_failures, now);
        if (step.changed) {
            (void)encoder_set_bitrate(kernel.get(), step.kbps);
            // Without this the gate would go on pacing captures for the previous bitrate.
            gate.current_kbps.store(step.kbps);
            log::event(log::Level::Info, log_targets::video, "码率自适应调整",
                       {{"from", before},
                        {"kbps", step.kbps},
                        {"loss_permille", abr.loss_permille},
                        {"rtt_ms", stats.rtt_ms}});
        }

        // Ten seconds is the shortest spacing; with no frames arriving, the entry comes later.
        if (now - statistics_since >= statistics_every) {
            statistics_since = now;
            log::event(log::Level::Info, log_targets::video, "推流统计",
                       {{"frames", totals.frames},
                        {"bytes", totals.bytes},
                        {"dropped", sender.send_failures},
                        {"skipped", sender.skipped_frames},
                        {"fec", sender.parity_sent},
                        {"kbps", abr.kbps},
                        {"loss_permille", abr.loss_permille},
                        {"down", abr.cuts},
                        {"up", abr.raises}});
        }
    }
    co_return totals;
}

}  // namespace qv::host
