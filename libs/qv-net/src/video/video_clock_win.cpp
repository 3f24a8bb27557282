#include <windows.h>

#include "qv/net/video_clock.hpp"

namespace qv::net {

std::int64_t now_micros() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1) return 0;
    QueryPerformanceCounter(&counter);
    // Whole seconds and the remainder apart, so that nothing overflows.
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    const std::uint64_t micros = ticks / per_second * 1'000'000 + ticks % per_second * 1'000'000 / per_second;
    return static_cast<std::int64_t>(micros);
}

}  // namespace qv::net
