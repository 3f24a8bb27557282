#pragma once
// What the whole process holds in memory, for tests and measurements that
// bound what hostile peers leave behind. Counts every allocation of the C
// heap (the QUIC and TLS libraries' own mallocs as well as operator new),
// which the counted operator new of allocation_meter.hpp cannot see.
#include <cstdint>

namespace qv::testing {

struct ProcessMemory {
    std::uint64_t heap_in_use = 0;  // bytes allocated and not yet freed
    std::uint64_t resident = 0;     // the resident set (the working set on Windows)
};

ProcessMemory process_memory();

}  // namespace qv::testing
