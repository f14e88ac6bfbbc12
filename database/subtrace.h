// Subtrace: one process's object for one subtrace of a trace: its id, stream
// type, attribute set and the chain of pages in its own two page trees.
//
// It comes into being in two ways. Trace::newSubtrace makes one that is not
// in the catalogue yet; a writer then initialises it (through
// PageWriter::initialize), which records it, makes its page trees and stores
// its attribute set in the blob store. Trace::openSubtrace makes one for a
// subtrace the catalogue holds and reads its set back.
//
// The record's open count counts the Subtrace objects of all processes. The
// release that brings it to 0 latches the stored "temporary" attribute into
// the record's flags, and a temporary subtrace then goes with its pages (and
// its trace, when it was the last subtrace).
#pragma once

#include <cstdint>

#include "foundation/astring.h"
#include "quorvel/qortime.h"
#include "quorvel/subtrace.h"
#include "shmtree/catalogue.h"
#include "zkcom/zkcomptr.h"

class BlobFiles;
class Database;
class Trace;

// Bit 0 of SMSubtrace::flags.
inline constexpr uint32_t kSubtraceTemporary = 1;

// The slot of a record that lies in a pool mapped by tree; 0 when the address
// is no value of that pool.
template <class Tree>
uint32_t SlotOf(Tree& tree, const typename Tree::value_type* value)
{
    using Node = typename Tree::Node;
    if (!value)
        return 0;
    const char* node = reinterpret_cast<const char*>(value) - offsetof(Node, value);
    uint32_t index = 0;
    if (!tree.pool().slots().indexOf(reinterpret_cast<const Node*>(node), &index))
        return 0;
    return index;
}

// The attribute set stored under record in the directory's blob store; null
// when the record cannot be read. Raises Exception for a blob that is not a
// valid set.
IFlexDataPtr ReadStoredSet(const WString& directory, uint32_t attributeRecord, BlobFiles* files = nullptr);
// Whether the set makes its subtrace temporary (goes with its last user).
bool IsTemporarySet(const IFlexDataPtr& set);

class Subtrace final : public ISubtrace {
public:
    // Not in the catalogue yet; nothing shared is touched. Holds trace.
    Subtrace(Trace* trace, uint64_t id);
    // The subtrace of record (caller holds the mutex), its attribute set read
    // back from the blob store. Raises Exception when the stored set cannot
    // be read or has no "streamType"; the record's open count is the
    // caller's to raise.
    Subtrace(Trace* trace, const SMSubtrace* record);
    Subtrace(const Subtrace&) = delete;
    Subtrace& operator=(const Subtrace&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL getStreamType(uint16_t* out) override;
    HRESULT QUORVEL_STDCALL getId(uint64_t* out) override;
    HRESULT QUORVEL_STDCALL getTrace(ITrace** out) override;

    // ---- for the classes of the engine ----

    // Enters the subtrace into the catalogue with a copy of attrs whose
    // "streamType" is streamType, and makes this object its first user.
    // Raises Exception; on failure whatever this call added is removed.
    // QUORVEL_E_ALREADYINITIALIZED when it has a record already.
    void initialize(QorTime t0, uint16_t streamType, IFlexData* attrs);
    // The attribute (name null: a copy of the whole set with the computed
    // times). A stored attribute is a view of the subtrace's set: it reads
    // as empty once the subtrace is gone, so the subtrace is kept while the
    // value is used. Raises Exception (E_FAIL without a set,
    // QUORVEL_E_NOTFOUND for an absent name).
    IFlexDataPtr getAttribute(const char* name);
    // Moves the subtrace in its trace's subtrace-by-time tree; the stored
    // "t0Seconds"/"t0Fraction" stay.
    void changeStartTime(const QorTime* t);

    // The caller holds the mutex; null when there is none. Valid until the
    // pools are mapped again.
    SMPage* firstPage();
    SMPage* lastPage();
    SMSubtrace* record();
    // Take the mutex.
    uint32_t pageCount();
    double t0Seconds();
    double t0Fraction();
    double t1Seconds();
    double t1Fraction();

    bool initialized() const { return slot_ != 0; }
    uint64_t id() const { return id_; }
    uint16_t streamType() const { return streamType_; }
    // Without a reference; the subtrace holds one.
    Trace* trace() const { return trace_; }
    Database* database() const { return db_; }
    // With a reference for the caller.
    Trace* tracePtr() const;

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~Subtrace();

    // Start of the first page, end of the last; false without pages. The
    // caller holds the mutex.
    bool firstStart(QorTime* out);
    bool lastEnd(QorTime* out);
    double storedF64(const char* name);

    int32_t count_ = 1;
    Database* db_;
    // The record: slot of the SMSubtrace node in the subtrace-by-id pool,
    // 0 while not initialised.
    uint32_t slot_ = 0;
    uint64_t id_;
    IFlexDataPtr attributes_;
    uint16_t streamType_ = 0;
    Trace* trace_;
};
