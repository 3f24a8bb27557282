#pragma once
// The host's one rate limit for key frames. The viewer's requests and the
// video sender's failed frames both go through it, so neither can make the
// encoder produce key frames back to back.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qv::net {

class KeyframeRequestLimiter {
public:
    using Clock = std::chrono::steady_clock;

    struct Decision {
        bool honoured = false;
        std::uint32_t streak = 0;              // honoured requests in a row, this one included
        std::chrono::milliseconds interval{};  // the minimum interval that was applied
    };

    // The first request is always honoured, whatever its time.
    KeyframeRequestLimiter() = default;

    // 500 ms between honoured requests, 700 ms and then 900 ms while they keep
    // coming; 1.5 s of quiet starts the streak over. Safe to share between
    // the tasks of one session.
    Decision request(Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> last_honoured_;  // none until one was honoured
    std::uint32_t streak_ = 0;
};

}  // namespace qv::net
