#include "qv/net/video_keyframe.hpp"

#include <algorithm>
#include <limits>

namespace qv::net {

using namespace std::chrono_literals;

KeyframeRequestLimiter::KeyframeRequestLimiter(Clock::time_point start) : last_honoured_(start - 10s) {}

KeyframeRequestLimiter::Decision KeyframeRequestLimiter::request(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const auto elapsed = now - last_honoured_;
    if (elapsed >= 1500ms) streak_ = 0;
    const auto interval = std::chrono::milliseconds(500 + 200 * std::min<std::uint32_t>(streak_, 2));
    if (elapsed < interval) return {false, streak_, interval};
    last_honoured_ = now;
    if (streak_ < std::numeric_limits<std::uint32_t>::max()) ++streak_;
    return {true, streak_, interval};
}

}  // namespace qv::net
