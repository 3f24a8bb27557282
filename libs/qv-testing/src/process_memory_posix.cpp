#include <malloc.h>

#include <cstddef>
#include <fstream>

#include "qv/testing/process_memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qv::testing {

namespace {

std::uint64_t heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator replaces malloc; glibc's figures stay empty.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t pages = 0;
    if (!(statm >> size >> pages)) return 0;
    return pages * 4096;
}

}  // namespace

ProcessMemory process_memory() { return ProcessMemory{heap_bytes(), resident_bytes()}; }

}  // namespace qv::testing
