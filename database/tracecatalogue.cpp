// The trace catalogue: finding, creating, listing and removing traces.
//
// A trace is one SMTrace node in the trace-by-name pool (keyed by the CRC-32
// of its name, equal keys kept in creation order), a {id, slot} node in the
// trace-by-id pool, its name in the blob store under its id, and two trees of
// its own in the subtrace pools.
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "database/database.h"
#include "database/stringindex.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "database/tracename.h"
#include "foundation/exception.h"
#include "foundation/ids.h"
#include "foundation/refcount.h"
#include "foundation/vardata.h"

namespace {

const char kBlobs[] = "blobs";

// The temporary flag of a subtrace record.
constexpr uint32_t kTemporary = 1;

} // namespace

SMTrace* Database::findTraceByName(const WCHAR16* name)
{
    const uint32_t key = ComputeNameCrc(name);
    SMTraceByName& names = traceByName();
    StringIndex store(directory_.c_str(), kBlobs, blobFiles());
    for (auto it = names.find(key); it != names.end() && it->nameKey == key; ++it)
        if (CompareTraceNames(store.getString(it->nameRecord), name) == 0)
            return &*it;
    return nullptr;
}

SMTrace* Database::findTraceById(const uint64_t* id)
{
    SMTraceByID& ids = traceById();
    auto it = ids.find(*id);
    if (it == ids.end())
        return nullptr;
    return &traceByName().valueAt(it->traceSlot);
}

HRESULT Database::getTraceNames(VarData* out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        StringIndex store(directory_.c_str(), kBlobs, blobFiles());
        store.open(BlobIndex::Read);
        MutexLock lock(this);
        SMTraceByName& names = traceByName();
        int32_t i = 0;
        for (auto it = names.begin(); it != names.end(); ++it, ++i) {
            VarData name;
            name.SetUnicodeString(store.getString(it->nameRecord));
            out->SetElement(i, name);
        }
        return S_OK;
    });
}

HRESULT Database::openTrace(uint64_t id, int32_t flags, ITrace** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        MutexLock lock(this);
        SMTrace* record = findTraceById(&id);
        if (!record)
            return QUORVEL_E_NOTFOUND;
        Trace* trace = new (std::nothrow) Trace(record, flags, this);
        if (!trace) {
            *out = nullptr;
            throw Exception("Database::openTrace", E_OUTOFMEMORY);
        }
        *out = trace;
        if (flags & QUORVEL_OPEN_WRITE)
            addWriteHolder();
        trace->AddRef();
        LockedIncrement(SharedOpenCount(record));
        return S_OK;
    });
}

namespace {

// What one open by name changed, so that a failure takes back exactly that:
// an existing trace found on the way is never touched.
struct OpenChanges {
    bool writeHolder = false;
    uint32_t nameSlot = 0; // the new trace-by-name node
    bool idNode = false;
    uint64_t id = 0;
    uint32_t nameRecord = 0;
    uint32_t subtraceByIdTree = 0;
    uint32_t subtraceByTimeTree = 0;
};

bool FullDisk(const std::exception_ptr& caught)
{
    try {
        std::rethrow_exception(caught);
    } catch (const Exception& e) {
        return e.code() == STG_E_MEDIUMFULL;
    } catch (...) {
        return false;
    }
}

template <class Step>
void BestEffort(Step step)
{
    try {
        step();
    } catch (...) {
    }
}

} // namespace

HRESULT Database::openTrace(const WCHAR16* name, int32_t flags, uint64_t* idOut, ITrace** out)
{
    if (!out || !name)
        return E_INVALIDARG;
    try {
        MutexLock lock(this);
        OpenChanges made;
        try {
            SMTrace* record = findTraceByName(name);
            if (!record) {
                if (!(flags & QUORVEL_OPEN_CREATE) || !(flags & QUORVEL_OPEN_WRITE))
                    return QUORVEL_E_NOTFOUND;
                addWriteHolder();
                made.writeHolder = true;
                // The two trace pools hold the same number of nodes: one test
                // covers both inserts.
                if (traceByName().empty())
                    growTracePools();
                const uint64_t id = NewUniqueId();
                SMTrace fresh;
                std::memset(&fresh, 0, sizeof fresh);
                fresh.traceId = id;
                fresh.nameKey = ComputeNameCrc(name);
                auto byName = traceByName().insert(fresh);
                if (!byName.second || byName.first.isNull())
                    throw Exception("Database::openTrace", E_FAIL);
                made.nameSlot = byName.first.index();
                SMTraceIdPair pair;
                std::memset(&pair, 0, sizeof pair);
                pair.traceId = id;
                pair.traceSlot = made.nameSlot;
                if (!traceById().insert(pair).second)
                    throw Exception("Database::openTrace", E_FAIL);
                made.idNode = true;
                made.id = id;
                StringIndex store(directory_.c_str(), kBlobs, blobFiles());
                made.nameRecord = store.addString(name, &id);
                if (made.nameRecord == 0)
                    throw Exception("Database::openTrace", store.outOfSpace() ? STG_E_MEDIUMFULL : E_FAIL);
                traceByName().valueAt(made.nameSlot).nameRecord = made.nameRecord;
                if (subtraceById().empty())
                    growSubtracePools();
                made.subtraceByIdTree = subtraceById().newTree();
                made.subtraceByTimeTree = subtraceByTime().newTree();
                record = &traceByName().valueAt(made.nameSlot);
                record->subtraceByIdTree = made.subtraceByIdTree;
                record->subtraceByTimeTree = made.subtraceByTimeTree;
            } else if (flags & QUORVEL_OPEN_WRITE) {
                addWriteHolder();
                made.writeHolder = true;
            }
            Trace* trace = new Trace(record, flags, this);
            *out = trace;
            if (idOut)
                *idOut = record->traceId;
            trace->AddRef();
            LockedIncrement(SharedOpenCount(record));
            return S_OK;
        } catch (...) {
            // A full disk is told as such; every other failure is E_FAIL.
            const HRESULT code = FullDisk(std::current_exception()) ? STG_E_MEDIUMFULL : E_FAIL;
            if (made.nameRecord != 0)
                BestEffort([&] {
                    StringIndex store(directory_.c_str(), kBlobs, blobFiles());
                    store.remove(&made.nameRecord);
                });
            if (made.subtraceByIdTree != 0)
                BestEffort([&] { subtraceById().destroyTree(made.subtraceByIdTree); });
            if (made.subtraceByTimeTree != 0)
                BestEffort([&] { subtraceByTime().destroyTree(made.subtraceByTimeTree); });
            if (made.nameSlot != 0)
                BestEffort([&] { traceByName().erase(traceByName().iteratorAt(made.nameSlot)); });
            if (made.idNode)
                BestEffort([&] {
                    SMTraceByID& ids = traceById();
                    auto it = ids.find(made.id);
                    if (it != ids.end())
                        ids.erase(it);
                });
            if (made.writeHolder)
                BestEffort([&] { removeWriteHolder(); });
            return code;
        }
    } catch (...) {
        // The mutex could not be taken, or the grown pools not mapped again.
        return E_FAIL;
    }
}

void Database::deleteSubtrace(SMTrace* trace, uint32_t subtraceSlot)
{
    SMSubtraceByID& subtraces = subtraceById();
    SMPageByID& pages = pageById();
    SMPageByTime& times = pageByTime();
    const SMSubtrace& s = subtraces.valueAt(subtraceSlot);
    const uint32_t pageTree = s.pageByIdTree;
    const uint32_t timeTree = s.pageByTimeTree;
    uint32_t attributes = s.attributeRecord;

    // Erasing a page's two nodes leaves room for its free-list record, so
    // the page pools never grow here.
    for (auto t = times.begin(timeTree); t != times.end(timeTree);) {
        const uint32_t pageSlot = t->slot;
        const SMPage& page = pages.valueAt(pageSlot);
        const uint16_t file = page.dataFileNumber;
        const uint32_t pageId = PageId(file, page.pageIndex);
        freedPageFiles.insert(file);
        pages.erase(pageTree, pages.iteratorAt(pageSlot));
        t = times.erase(timeTree, t);
        pageManager().freePage(&pageId);
    }

    BlobIndex store(directory_.c_str(), kBlobs, blobFiles());
    if (attributes != 0)
        store.remove(&attributes);

    pages.destroyTree(pageTree);
    times.destroyTree(timeTree);
    SMSubtrace& record = subtraces.valueAt(subtraceSlot);
    record.pageByIdTree = 0;
    record.pageByTimeTree = 0;
    const uint32_t timeSlot = record.timeSlot;
    subtraces.erase(trace->subtraceByIdTree, subtraces.iteratorAt(subtraceSlot));
    subtraceByTime().erase(trace->subtraceByTimeTree, subtraceByTime().iteratorAt(timeSlot));
}

HRESULT Database::deleteSubtraces(SMTrace* trace, uint64_t subtraceId)
{
    if (!trace)
        return QUORVEL_E_NOTFOUND;
    SMSubtraceByID& subtraces = subtraceById();
    const uint32_t tree = trace->subtraceByIdTree;
    if (subtraceId != 0 && (tree == 0 || subtraces.find(tree, subtraceId) == subtraces.end(tree)))
        return QUORVEL_E_NOTFOUND;

    // While this runs it counts as a write holder: a process that ends half
    // way leaves "wlock" for the consistency check.
    addWriteHolder();
    struct Holder {
        Database* db;
        ~Holder() { db->removeWriteHolder(); }
    } holder{this};

    if (subtraceId != 0) {
        deleteSubtrace(trace, subtraces.find(tree, subtraceId).index());
    } else {
        for (auto it = subtraces.begin(tree); it != subtraces.end(tree); it = subtraces.begin(tree))
            deleteSubtrace(trace, it.index());
    }
    removeTrace(trace);
    return S_OK;
}

void Database::removeTrace(SMTrace* trace)
{
    if (!trace)
        return;
    const uint32_t byIdTree = trace->subtraceByIdTree;
    const uint32_t byTimeTree = trace->subtraceByTimeTree;
    if (subtraceById().size(byIdTree) != 0)
        return;

    uint32_t nameRecord = trace->nameRecord;
    BlobIndex store(directory_.c_str(), kBlobs, blobFiles());
    store.remove(&nameRecord);

    subtraceById().destroyTree(byIdTree);
    subtraceByTime().destroyTree(byTimeTree);
    trace->subtraceByIdTree = 0;
    trace->subtraceByTimeTree = 0;

    const uint64_t id = trace->traceId;
    SMTraceByID& ids = traceById();
    auto it = ids.find(id);
    if (it == ids.end())
        return;
    const uint32_t slot = it->traceSlot;
    ids.erase(it);
    // The pair names the record's slot; a slot that holds another trace
    // (a damaged pair) is left alone.
    SMTraceByName& names = traceByName();
    if (names.valueAt(slot).traceId == id)
        names.erase(names.iteratorAt(slot));
}

void Database::clearStaleRecords(bool everySet)
try {
    // Every user of a subtrace holds a Trace on its trace, which counts in
    // the trace's record: only traces left with a count can have subtraces
    // left with counts, holds or writer ids. The trace pool is read slot by
    // slot, which costs little next to a walk of its tree; the head and the
    // free slots hold no trace.
    SMTraceByName& traces = traceByName();
    const auto& slots = traces.pool().slots();
    std::vector<bool> noTrace(slots.limit, false);
    noTrace[0] = true;
    noTrace[kFormatTree] = true;
    uint32_t walked = 0;
    for (uint32_t i = slots.header()->freeHead; i != 0 && walked < slots.limit; i = slots.left(i), ++walked)
        noTrace[i] = true;
    std::vector<uint32_t> opened;
    for (uint32_t slot = 0; slot < slots.limit; ++slot)
        if (!noTrace[slot] && (everySet || traces.valueAt(slot).openCount != 0))
            opened.push_back(slot);

    struct Doomed {
        uint64_t trace;
        uint64_t subtrace;
    };
    std::vector<Doomed> doomed;
    SMSubtraceByID& subtraces = subtraceById();
    SMPageByID& pages = pageById();
    for (const uint32_t slot : opened) {
        SMTrace& t = traces.valueAt(slot);
        // Written only when stale: a store dirties the page of the pool file.
        if (t.openCount != 0)
            t.openCount = 0;
        const uint32_t tree = t.subtraceByIdTree;
        if (tree == 0)
            continue;
        auto ofTrace = subtraces.view(tree);
        for (auto s = ofTrace.begin(), last = ofTrace.end(); s != last; ++s) {
            // Pages are held only by the writers and readers of an open
            // subtrace, so a subtrace without users has no holds to clear.
            const bool hadUsers = s->openCount != 0 || s->writerProcess != 0;
            bool gone = (s->flags & kTemporary) != 0;
            if (!gone && (hadUsers || everySet)) {
                try {
                    gone = IsTemporarySet(ReadStoredSet(directory_, s->attributeRecord, blobFiles()));
                } catch (const Exception&) {
                    // A set that cannot be read keeps its subtrace.
                }
            }
            if (hadUsers) {
                s->openCount = 0;
                s->writerProcess = 0;
                const uint32_t pageTree = s->pageByIdTree;
                if (pageTree != 0) {
                    auto ofSubtrace = pages.view(pageTree);
                    for (auto p = ofSubtrace.begin(), end = ofSubtrace.end(); p != end; ++p)
                        p->holders = 0;
                }
            }
            if (gone)
                doomed.push_back({t.traceId, s->subtraceId});
        }
    }
    for (const Doomed& d : doomed)
        if (SMTrace* trace = findTraceById(&d.trace))
            deleteSubtraces(trace, d.subtrace);
} catch (...) {
    // A damaged tree stops the clearing where it is, as it would have stopped
    // the dead users' closes; the open goes on as it did before.
}
