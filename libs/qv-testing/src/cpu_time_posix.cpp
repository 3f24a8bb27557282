#include <time.h>

#include "qv/testing/cpu_time.hpp"

namespace qv::testing {

std::chrono::microseconds process_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

}  // namespace qv::testing
