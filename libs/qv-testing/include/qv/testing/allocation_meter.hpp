#pragma once
// Counts the heap allocations of the whole test program, so a test can bound
// the memory and the work that hostile input causes by counts instead of by
// time. Linking qv::testing-allocations replaces the program's operator new
// and delete.
#include <cstddef>
#include <cstdint>

namespace qv::testing {

struct AllocationTotals {
    std::uint64_t allocations = 0;
    std::uint64_t allocated_bytes = 0;  // every block ever given, freed or not
    std::int64_t live_bytes = 0;
};

AllocationTotals allocation_totals();

// What was allocated since it was made: the number of allocations, the bytes
// they took in all, and the bytes still held.
class AllocationMeter {
public:
    AllocationMeter() : start_(allocation_totals()) {}

    std::uint64_t allocations() const { return allocation_totals().allocations - start_.allocations; }
    std::uint64_t allocated_bytes() const { return allocation_totals().allocated_bytes - start_.allocated_bytes; }
    std::int64_t live_bytes() const { return allocation_totals().live_bytes - start_.live_bytes; }

private:
    AllocationTotals start_;
};

}  // namespace qv::testing
