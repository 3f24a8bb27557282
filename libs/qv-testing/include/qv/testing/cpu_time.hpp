#pragma once
// The CPU time this process has used, user and kernel together, for tests
// that tell a loop that waits from one that spins. std::clock cannot: on
// Windows it counts wall time.
#include <chrono>

namespace qv::testing {

std::chrono::microseconds process_cpu_time();

}  // namespace qv::testing
