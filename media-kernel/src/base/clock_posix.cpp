/*
 * Reads the steady clock, so adjusting the system time does not shift time stamps.
 */
#include "base/clock.hpp"

#include <chrono>

namespace qv::kernel {

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qv::kernel
