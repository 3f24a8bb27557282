#pragma once
#include <cstdint>

namespace qv::kernel {

// Performance-counter time in microseconds: the clock of every frame time stamp.
std::int64_t now_us();

}  // namespace qv::kernel
