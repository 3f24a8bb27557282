#pragma once
// Counts the heap allocations of the whole test program, so a test can bound
// the memory and the work that hostile input causes by counts instead of by
// time.
#include <cstddef>
#include <cstdint>

namespace qv::net::testing {

struct AllocationTotals {
    std::uint64_t allocations = 0;
    std::int64_t live_bytes = 0;
};

AllocationTotals allocation_totals();

// What was allocated since it was made: the number of allocations and the
// bytes still held.
class AllocationMeter {
public:
    AllocationMeter() : start_(allocation_totals()) {}

    std::uint64_t allocations() const { return allocation_totals().allocations - start_.allocations; }
    std::int64_t live_bytes() const { return allocation_totals().live_bytes - start_.live_bytes; }

private:
    AllocationTotals start_;
};

}  // namespace qv::net::testing
