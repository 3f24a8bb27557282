#pragma once
// The clock of video time stamps and latency: the performance counter in
// microseconds. Host and viewer read the same kind of counter, so on one
// machine the difference of two readings is a latency.
#include <cstdint>

namespace qv::net {

// counter × 1,000,000 / frequency without overflow; 0 when the frequency is
// below 1.
std::int64_t now_micros();

}  // namespace qv::net
