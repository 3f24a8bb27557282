#include "qv/testing/allocation_meter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// The program's plain operator new and delete, counted. Sizes come from the
// allocator itself so that an unsized delete is counted like a sized one.
// How many bytes the allocator gave a block: per platform.
std::size_t usable_size(void* p) noexcept;

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocated_bytes{0};
std::atomic<std::int64_t> live_bytes{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    const std::size_t given = usable_size(p);
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(given, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<std::int64_t>(given), std::memory_order_relaxed);
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    live_bytes.fetch_sub(static_cast<std::int64_t>(usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace qv::testing {

AllocationTotals allocation_totals() {
    return {allocations.load(std::memory_order_relaxed), allocated_bytes.load(std::memory_order_relaxed),
            live_bytes.load(std::memory_order_relaxed)};
}

}  // namespace qv::testing
