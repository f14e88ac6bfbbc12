// SubtraceRegistry: the process-wide table of subtraces that trace objects
// have open, so that every trace object reading a subtrace shares one
// ISubtrace for it (each keeps readers of its own). An entry lives from the
// first registration of its subtrace to the release of the last one.
//
// An entry is keyed by the database object and the trace besides the
// subtrace id: a subtrace id named under another trace, or one that a copied
// database directory repeats, must not reach a subtrace of another trace or
// database just because some trace object has that one open.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

#include "foundation/refcount.h"
#include "quorvel/quorvel.h"

// Held for the whole registration of one subtrace and for the whole
// destruction of a trace object; taken before a database's named mutex.
extern CriticalSection subtraceRegistryLock;

struct SubtraceEntry {
    ISubtrace* subtrace; // held
    uint32_t useCount;   // registrations held by trace objects
};

struct SubtraceKey {
    const IQuorvelDatabase* database;
    uint64_t traceId;
    uint64_t subtraceId;
    auto operator<=>(const SubtraceKey&) const = default;
};

// Every operation expects the caller to hold subtraceRegistryLock.
class SubtraceRegistry {
public:
    // One more registration of key.subtraceId: the entry's subtrace when
    // there is one, else the subtrace opened through trace and entered with
    // one registration. Null, with nothing registered, when trace cannot
    // open it (not its subtrace, temporary, deleted). No reference for the
    // caller: the registration keeps the subtrace.
    static ISubtrace* acquire(const SubtraceKey& key, ITrace* trace);
    // Gives back one registration; the last one releases the subtrace and
    // removes the entry. A key without entry is left alone.
    static void release(const SubtraceKey& key);

    // For tests: entries alive, and the use count of key (0 without entry).
    static size_t size();
    static uint32_t useCount(const SubtraceKey& key);
};
