#include <windows.h>
#include <psapi.h>

#include "qv/testing/process_memory.hpp"

namespace qv::testing {

ProcessMemory process_memory() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters) == FALSE) {
        return {};
    }
    // The private bytes: the heaps and everything else the process allocated.
    return ProcessMemory{counters.PrivateUsage, counters.WorkingSetSize};
}

}  // namespace qv::testing
