/*
 * Replaces the program's global operator new and delete with malloc and free, counting each
 * allocation made while a switch is on. The total is never reset, so callers take the difference
 * of two readings. In an AddressSanitizer build the switch and total stay but nothing feeds them,
 * and availability is reported as false.
 */
#include "allocationcount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Atomic because operator new may run on any thread while a test flips the switch.
std::atomic<bool> counting{false};
std::atomic<long> counted{0};
} // namespace

void SetAllocationCounting(bool on) { counting = on; }
long CountedAllocations() { return counted; }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new stays, with its mismatch checks.
bool AllocationCountingAvailable() { return false; }
#else
bool AllocationCountingAvailable() { return true; }

namespace {
void* Allocate(std::size_t n) noexcept
{
    if (counting)
        ++counted;
    // malloc(0) may return null, which the throwing forms would take for exhausted memory, so an
    // empty request asks for one byte.
    return std::malloc(n ? n : 1);
}
} // namespace

// All unaligned forms, so that every pointer they give goes back to free.
void* operator new(std::size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
