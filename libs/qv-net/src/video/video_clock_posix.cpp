#include <time.h>

#include "qv/net/video_clock.hpp"

namespace qv::net {

// CLOCK_MONOTONIC stands in for the performance counter: nanoseconds with a
// frequency of 10^9, already free of overflow when split into seconds.
std::int64_t now_micros() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

}  // namespace qv::net
