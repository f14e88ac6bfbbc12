// Trace: one process's open handle on one trace of a database, made by
// Database::openTrace. It holds its Database, one unit of the trace record's
// open count and, when opened for writing, one write-holder registration of
// the database; all three go back when its last reference goes.
//
// A trace record can be removed (its last subtrace deleted) while Trace
// objects of any process still refer to it, and its slot can then hold
// another trace. So a Trace keeps the trace id and the name's record number,
// which never change, and finds its record again by id, under the mutex,
// whenever it reads or changes it (record()); a removed trace has none, and
// nothing of a slot is touched then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/astring.h"
#include "quorvel/quorvel.h"
#include "shmtree/catalogue.h"

class Database;

// The open count of a pool record as the locked counters take it. The
// records are packed, but their first word lies 4-aligned in every slot.
template <class Record>
int32_t* SharedOpenCount(Record* record)
{
    static_assert(offsetof(Record, openCount) == 0);
    return reinterpret_cast<int32_t*>(record);
}

class Trace final : public ITrace {
public:
    // Used by Database::openTrace, which holds the mutex: counts one more
    // open Trace in the Chronicle and holds db. Reference count 0.
    Trace(const SMTrace* record, int32_t flags, Database* db);
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getSubtraceIds(VarData* out) override;
    HRESULT QUORVEL_STDCALL newSubtrace(ISubtrace** out, uint64_t* idOut) override;
    HRESULT QUORVEL_STDCALL openSubtrace(uint64_t id, ISubtrace** out) override;
    HRESULT QUORVEL_STDCALL getId(uint64_t* out) override;
    HRESULT QUORVEL_STDCALL getName(VarData* out) override;

    // ---- for the classes of the engine ----

    uint64_t id() const { return id_; }
    int32_t openFlags() const { return flags_; }
    // Without a reference; the Trace holds one.
    Database* database() const { return db_; }
    // With a reference for the caller.
    Database* databasePtr() const;
    // The caller holds the mutex. The trace's record, found again by id; null
    // once the trace was removed. Valid until the trace pools are mapped
    // again.
    SMTrace* record() const;
    // The caller holds the mutex. The subtrace's record in this trace's
    // subtrace-by-id tree, or null.
    SMSubtrace* findSubtrace(uint64_t id) const;
    // The name from the blob store; empty when its record is missing.
    WString readName() const;

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~Trace();

    Database* db_;
    bool hasRecord_;
    uint64_t id_;
    uint32_t nameRecord_;
    int32_t flags_;
    int32_t count_ = 0;
};
