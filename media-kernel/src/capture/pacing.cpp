#include "capture/pacing.hpp"

namespace qv::kernel {

std::int64_t frame_interval_us(std::int32_t fps) { return 1000000 / (fps <= 0 ? 30 : fps); }

std::int64_t TickPacer::delay_before_next_tick(std::int64_t now_us) {
    deadline_ += interval_;
    if (now_us < deadline_) return deadline_ - now_us;
    deadline_ = now_us;
    return 0;
}

bool wgc_frame_too_early(std::int64_t last_delivery_us, std::int64_t now_us, std::int32_t fps) {
    const std::int64_t minimum_gap = frame_interval_us(fps) * 8 / 10;
    return last_delivery_us != 0 && now_us - last_delivery_us < minimum_gap;
}

}  // namespace qv::kernel
