#include <windows.h>

#include "qv/net/video_clock.hpp"

namespace qv::net {

std::int64_t now_micros() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1) return 0;
    QueryPerformanceCounter(&counter);
    const unsigned __int128 micros =
        static_cast<unsigned __int128>(static_cast<std::uint64_t>(counter.QuadPart)) * 1'000'000u /
        static_cast<std::uint64_t>(frequency.QuadPart);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(micros));
}

}  // namespace qv::net
