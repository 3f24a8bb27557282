#include "qv/net/video_keyframe.hpp"

#include <algorithm>
#include <limits>

namespace qv::net {

using namespace std::chrono_literals;

KeyframeRequestLimiter::Decision KeyframeRequestLimiter::request(Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    const bool first = !last_honoured_;
    if (first || now - *last_honoured_ >= 1500ms) streak_ = 0;
    const auto interval = std::chrono::milliseconds(500 + 200 * std::min<std::uint32_t>(streak_, 2));
    if (!first && now - *last_honoured_ < interval) return {false, streak_, interval};
    last_honoured_ = now;
    if (streak_ < std::numeric_limits<std::uint32_t>::max()) ++streak_;
    return {true, streak_, interval};
}

}  // namespace qv::net
