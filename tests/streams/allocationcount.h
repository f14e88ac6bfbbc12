// Counting the allocations made through operator new while a piece of code
// runs. The program's operator new is replaced for this (allocationcount.cpp),
// except in the AddressSanitizer build, which keeps its own.
#pragma once

bool AllocationCountingAvailable();

void SetAllocationCounting(bool on);
long CountedAllocations();

template <class Body>
long CountAllocations(Body&& body)
{
    const long before = CountedAllocations();
    SetAllocationCounting(true);
    body();
    SetAllocationCounting(false);
    return CountedAllocations() - before;
}
