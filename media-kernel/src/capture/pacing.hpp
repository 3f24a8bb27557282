#pragma once
// Capture pacing on a microsecond clock, kept pure so it can run on a fake one.
#include <cstdint>

namespace qv::kernel {

// 1 000 000 / fps, with fps 0 or less counting as 30.
std::int64_t frame_interval_us(std::int32_t fps);

// Fixed-rate ticks without catch-up: after a late tick the next one comes a
// full interval after it, never in a burst.
class TickPacer {
public:
    TickPacer(std::int32_t fps, std::int64_t now_us) : interval_(frame_interval_us(fps)), deadline_(now_us) {}
    // How long to sleep before the next tick, given the time now.
    std::int64_t delay_before_next_tick(std::int64_t now_us);
    std::int64_t interval_us() const { return interval_; }

private:
    std::int64_t interval_;
    std::int64_t deadline_;
};

// Windows.Graphics.Capture frames closer than 80 % of the interval to the
// last delivery are released unread. last_delivery_us 0 means none yet.
bool wgc_frame_too_early(std::int64_t last_delivery_us, std::int64_t now_us, std::int32_t fps);

}  // namespace qv::kernel
