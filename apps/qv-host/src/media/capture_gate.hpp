#pragma once
// The capture gate: for every captured frame, decides within the kernel's
// callback whether it is worth encoding (a coarse change probe), asks for key
// frames on scene changes and once the screen has settled, paces submissions
// to the quality plan and the bitrate, and hands accepted frames to the
// encoder as a tightly packed copy.
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "qv/media_kernel.h"
#include "streams/control_messages.hpp"

namespace qv::host {

// Gate clock: microseconds since its first use in this process.
std::int64_t gate_clock_us();

// A time mark that was never set: distinct from every clock reading.
inline constexpr std::int64_t gate_never = std::numeric_limits<std::int64_t>::min();

// The kernel calls the gate makes; results are ignored except the submit status.
class GateKernel {
public:
    virtual ~GateKernel() = default;
    virtual void request_keyframe() = 0;
    virtual void request_frame() = 0;
    virtual int submit(const std::uint8_t* bgra, std::int32_t stride, std::uint64_t timestamp_us) = 0;
};

struct GateCounters {
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> submit_failed{0};
    std::atomic<std::uint64_t> skipped{0};
};

// The minimum time between submissions for the bitrate, plan and priority;
// nothing when there is no bitrate yet (no pacing).
std::optional<std::int64_t> pacing_interval_us(std::uint32_t kbps, std::uint32_t plan, std::uint32_t priority,
                                               std::uint32_t picture_pixels);

// width × height, at least 1, saturating at 32 bits.
std::uint32_t picture_pixels_of(std::uint64_t width, std::uint64_t height);

class CaptureGate {
public:
    static constexpr int probe_rows = 72;
    static constexpr int probe_columns = 128;

    std::atomic<bool> no_skip{false};
    std::atomic<std::uint32_t> current_kbps{0};
    std::atomic<std::uint32_t> picture_pixels{1920 * 1080};

    // The values each session starts with, taken before capture starts.
    void reset_for_session(std::uint32_t screen_width, std::uint32_t screen_height);

    // One captured frame, at `now_us` on the gate clock.
    void on_frame(const FrameInfo& frame, std::int64_t now_us, const PlanState& plan, GateKernel& kernel,
                  GateCounters& counters);

private:
    // The number of probe samples that changed by more than 6 against the
    // previous frame's; 7 when there is nothing to compare with.
    std::uint32_t probe_changes(const FrameInfo& frame);

    std::mutex probe_mutex_;
    std::optional<std::vector<std::uint8_t>> previous_probe_;
    std::atomic<std::int64_t> idle_since_us_{gate_never};
    std::atomic<bool> idle_refreshed_{false};
    std::atomic<std::int64_t> last_idle_refresh_us_{gate_never};
    std::atomic<std::int64_t> last_scene_key_us_{gate_never};
    std::atomic<std::int64_t> last_submit_us_{gate_never};
    std::atomic<bool> force_next_{false};
};

// The process's gate.
CaptureGate& capture_gate();

}  // namespace qv::host
