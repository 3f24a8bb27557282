#include <windows.h>

#include <cstdint>

#include "qv/testing/cpu_time.hpp"

namespace qv::testing {
namespace {

// FILETIME counts 100-nanosecond units.
std::uint64_t units(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

}  // namespace

std::chrono::microseconds process_cpu_time() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) == FALSE) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds((units(kernel) + units(user)) / 10);
}

}  // namespace qv::testing
