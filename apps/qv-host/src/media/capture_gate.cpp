/*
 * Decides frame by frame what reaches the encoder. on_frame compares a sparse grid of samples with
 * the previous frame's, uses the number of changes to ask for key frames and to drop still
 * pictures, then applies the bitrate pacing and submits a packed copy. The time marks and flags
 * are atomics and the previous grid sits behind a mutex, because other code sets the bitrate and
 * picture size while frames arrive. reset_for_session must run before a session's first frame, or
 * marks from the last session would affect it.
 */
#include "media/capture_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qv::host {

namespace {

// Must stay above quiet_limit and below scene_change_limit: a frame with nothing to compare
// against counts as changed, but not as a new scene.
constexpr std::uint32_t changed_without_probe = 7;
constexpr std::uint32_t quiet_limit = 6;            // at most this many changed samples is a still screen
// The grid has 72 x 128 = 9216 samples, so this is about 55 percent of them.
constexpr std::uint32_t scene_change_limit = 5067;  // more than this many is a new scene
constexpr std::int64_t scene_key_spacing_us = 600'000;
constexpr std::int64_t settle_us = 250'000;
constexpr std::int64_t refresh_spacing_us = 1'500'000;
constexpr std::int64_t keep_alive_us = 1'000'000;
constexpr std::int64_t small_change_spacing_us = 60'000;

// Time since a mark; a mark never set lies infinitely far back.
std::int64_t since(std::int64_t now, std::int64_t mark) {
    // The special case also avoids an overflow, as subtracting the lowest 64-bit value from a
    // clock reading does not fit.
    return mark == gate_never ? std::numeric_limits<std::int64_t>::max() : now - mark;
}

}  // namespace

std::int64_t gate_clock_us() {
    // Set once, on the first call, so readings start near zero and cannot collide with gate_never.
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin).count();
}

std::optional<std::int64_t> pacing_interval_us(std::uint32_t kbps, std::uint32_t plan, std::uint32_t priority,
                                               std::uint32_t picture_pixels) {
    if (kbps == 0) return std::nullopt;
    const std::uint64_t fps = quality_plan_at(plan).fps;
    std::uint64_t allowed = fps;
    if (picture_pixels != 0) {
        // 2'073'600 is 1920 x 1080, so the byte budget per frame scales with the picture. At that
        // size with 6000 kbps and a priority other than 1, 750000 bytes a second over 24000 gives
        // 31 frames, or 32258 microseconds, provided the plan allows that many. The clamp needs a
        // plan rate of at least 8.
        const std::uint64_t base = priority == 1 ? 14'000 : 24'000;
        const std::uint64_t frame_bytes = std::max<std::uint64_t>(1, base * picture_pixels / 2'073'600);
        allowed = std::clamp<std::uint64_t>(std::uint64_t{kbps} * 125 / frame_bytes, 8, fps);
    }
    return static_cast<std::int64_t>(1'000'000 / allowed);
}

std::uint32_t picture_pixels_of(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t pixels = width * height;
    // Zero is kept out because pacing_interval_us reads it as an unknown size and then ignores the
    // bitrate.
    if (pixels == 0) return 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pixels, std::numeric_limits<std::uint32_t>::max()));
}

void CaptureGate::reset_for_session(std::uint32_t screen_width, std::uint32_t screen_height) {
    // Zero means no pacing until the video sender stores the session's first bitrate.
    current_kbps.store(0);
    picture_pixels.store(picture_pixels_of(screen_width, screen_height));
    last_submit_us_.store(gate_never);
    last_idle_refresh_us_.store(gate_never);
    last_scene_key_us_.store(gate_never);
    force_next_.store(false);
    idle_since_us_.store(gate_never);
    idle_refreshed_.store(false);
    std::lock_guard lock(probe_mutex_);
    previous_probe_.reset();
}

std::uint32_t CaptureGate::probe_changes(const FrameInfo& frame) {
    std::vector<std::uint8_t> probe(probe_rows * probe_columns);
    for (int i = 0; i < probe_rows; ++i) {
        // Spreads the rows evenly: at 1080 lines every 15th row is read. A picture with fewer than
        // 72 rows has some rows sampled more than once.
        const std::uint64_t y = std::uint64_t{frame.height} * i / probe_rows;
        const std::uint8_t* row = frame.bgra + y * frame.stride;
        for (int k = 0; k < probe_columns; ++k) {
            const std::uint64_t x = static_cast<std::uint64_t>(k) * frame.width / probe_columns;
            probe[i * probe_columns + k] = row[x * 4 + 1];  // the green byte
        }
    }
    // Sampling is done before the lock is taken, so it covers just the comparison and the swap.
    std::lock_guard lock(probe_mutex_);
    std::uint32_t changes = changed_without_probe;
    if (previous_probe_ && previous_probe_->size() == probe.size()) {
        changes = 0;
        for (std::size_t n = 0; n < probe.size(); ++n) {
            if (std::abs(int{(*previous_probe_)[n]} - int{probe[n]}) > 6) ++changes;
        }
    }
    // Replaced on every probed frame, even one that is dropped later, so changes are measured
    // between neighbouring frames and not since the last submission.
    previous_probe_ = std::move(probe);
    return changes;
}

void CaptureGate::on_frame(const FrameInfo& frame, std::int64_t now, const PlanState& plan, GateKernel& kernel,
                           GateCounters& counters) {
    // A frame that does not describe its own buffer is never read.
    if (frame.bgra == nullptr || frame.width == 0 || frame.height == 0 ||
        std::uint64_t{frame.stride} < std::uint64_t{frame.width} * 4) {
        return;
    }
    const bool skip_nothing = no_skip.load();
    bool scene_frame = false;
    std::uint32_t changes = changed_without_probe;
    if (!skip_nothing) {
        changes = probe_changes(frame);
        // Movement ends the still spell and allows one more refresh when the next spell settles.
        if (changes > quiet_limit) {
            idle_since_us_.store(gate_never);
            idle_refreshed_.store(false);
            if (changes > scene_change_limit && since(now, last_scene_key_us_.load()) >= scene_key_spacing_us) {
                last_scene_key_us_.store(now);
                kernel.request_keyframe();
                scene_frame = true;
            }
        } else if (idle_since_us_.load() == gate_never) {
            idle_since_us_.store(now);
        }

        const std::int64_t idle_since = idle_since_us_.load();
        // After 250 ms of stillness, one sharp refresh is requested per still spell, and no sooner
        // than 1.5 s after the last. The flag set here lets this very frame past the skip tests
        // and the pacing below.
        if (idle_since != gate_never && now - idle_since >= settle_us && !idle_refreshed_.load() &&
            since(now, last_idle_refresh_us_.load()) >= refresh_spacing_us) {
            idle_refreshed_.store(true);
            last_idle_refresh_us_.store(now);
            force_next_.store(true);
            kernel.request_frame();
            kernel.request_keyframe();
        }

        if (!force_next_.load()) {
            const std::int64_t since_submit = since(now, last_submit_us_.load());
            // An unchanged picture still goes out once a second as a keep-alive. One to six
            // changed samples wait for 60 ms since the last submission instead.
            if (changes == 0 || frame.changed == 0) {
                if (since_submit < keep_alive_us) {
                    counters.skipped.fetch_add(1);
                    return;
                }
            } else if (changes <= quiet_limit && since_submit < small_change_spacing_us) {
                counters.skipped.fetch_add(1);
                return;
            }
        }
    }

    // Read and cleared in one step, so a request lets through a single frame.
    const bool forced = force_next_.exchange(false);
    if (!scene_frame && !skip_nothing && !forced) {
        const auto interval = pacing_interval_us(current_kbps.load(), plan.quality_plan.load(),
                                                 plan.plan_priority.load(), picture_pixels.load());
        // A frame dropped for pacing is not added to the skipped counter, which covers still
        // pictures.
        if (interval && since(now, last_submit_us_.load()) < *interval) return;
    }

    // Marked before the submission, so a failed one also holds back the next frame.
    last_submit_us_.store(now);
    const std::size_t row_bytes = std::size_t{frame.width} * 4;
    // Removes padding at the end of rows: the stride passed on is exactly four bytes per pixel.
    // The buffer is freed on return.
    std::vector<std::uint8_t> packed(row_bytes * frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(packed.data() + y * row_bytes, frame.bgra + std::size_t{y} * frame.stride, row_bytes);
    }
    const int status = kernel.submit(packed.data(), static_cast<std::int32_t>(row_bytes),
                                     static_cast<std::uint64_t>(frame.timestamp_us));
    (status == 0 ? counters.submitted : counters.submit_failed).fetch_add(1);
}

// The kernel callback and the video sender both use this one object, which is how a bitrate change
// reaches the pacing.
CaptureGate& capture_gate() {
    static CaptureGate gate;
    return gate;
}

}  // namespace qv::host
