// Errors of the slot pools and the trees, and the lock that orders tree walks
// inside one process.
//
// The errors are the standard library's types with the messages that callers
// test for: "bad allocation" (std::bad_alloc: a pool with no free slot),
// "invalid index" and "NULL pointer" (std::runtime_error). They never leave
// the library through an interface: InterfaceCall turns bad_alloc into
// E_OUTOFMEMORY and the others into E_FAIL.
#pragma once

#include <new>
#include <stdexcept>

#include "foundation/refcount.h"
#include "platform/critsec.h"

class PoolExhausted : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

[[noreturn]] void ThrowBadAllocation();
// Tree index 0, or a slot index read from a segment that lies outside it, or
// a walk that came round in a loop: the segment is damaged or misused.
[[noreturn]] void ThrowInvalidIndex();
[[noreturn]] void ThrowNullPointer();

// Held by every tree operation and iterator step. It only orders the threads
// of one process; processes are ordered by the database's named mutex, which
// every caller of the trees holds.
extern CriticalSection treeLock;
