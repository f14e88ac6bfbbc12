/*
 * Gives a process its handle on a trace: the trace's name, the ids of its subtraces, and new or
 * opened Subtrace objects. The handle keeps the trace id and finds the shared record again by it,
 * under the database mutex, so a trace removed meanwhile shows up as a null record. The
 * constructor registers the handle with the database, and the destructor takes that back along
 * with the record's open count.
 */
#include "database/trace.h"

#include "database/database.h"
#include "database/stringindex.h"
#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/ids.h"
#include "foundation/refcount.h"
#include "foundation/vardata.h"

// id_ and nameRecord_ read hasRecord_, so it must stay declared before them in the class, as
// members are initialised in declaration order. A null db is accepted; the methods then find no
// record.
Trace::Trace(const SMTrace* record, int32_t flags, Database* db)
    : db_(db),
      hasRecord_(record && db),
      id_(hasRecord_ ? record->traceId : 0),
      nameRecord_(hasRecord_ ? record->nameRecord : 0),
      flags_(flags)
{
    if (db_) {
        db_->AddRef();
        db_->addOpenTrace();
    }
}

Trace::~Trace()
{
    if (!db_)
        return;
    // The lock must end before db_->Release() below, which can drop the last reference to the
    // database. A removed trace has no count to lower, but its write hold and open-trace entry are
    // still given back.
    try {
        MutexLock lock(db_);
        if (SMTrace* r = record())
            LockedDecrement(SharedOpenCount(r));
        if (flags_ & QUORVEL_OPEN_WRITE)
            db_->removeWriteHolder();
        db_->removeOpenTrace();
    } catch (...) {
        // Without the mutex no shared count may change; a write holder left
        // behind keeps "wlock", which the next first opener examines.
    }
    db_->Release();
}

HRESULT Trace::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ITrace)
        return E_NOINTERFACE;
    *out = static_cast<ITrace*>(this);
    AddRef();
    return S_OK;
}

ULONG Trace::AddRef() { return LockedAddRef(&count_); }

ULONG Trace::Release() { return LockedRelease(this, &count_); }

Database* Trace::databasePtr() const
{
    if (db_)
        db_->AddRef();
    return db_;
}

// hasRecord_ implies a non-null db_, so this one test guards the call.
SMTrace* Trace::record() const { return hasRecord_ ? db_->findTraceById(&id_) : nullptr; }

SMSubtrace* Trace::findSubtrace(uint64_t id) const
{
    const SMTrace* r = record();
    if (!r)
        return nullptr;
    const uint32_t tree = r->subtraceByIdTree;
    if (tree == 0)
        return nullptr;
    SMSubtraceByID& subtraces = db_->subtraceById();
    auto it = subtraces.find(tree, id);
    return it == subtraces.end(tree) ? nullptr : &*it;
}

// Works from the record number kept since construction, so it needs neither the mutex nor the
// trace's record.
WString Trace::readName() const
{
    if (!db_)
        return WString();
    StringIndex store(db_->directory().c_str(), "blobs", db_->blobFiles());
    return WString(store.getString(nameRecord_));
}

HRESULT Trace::getSubtraceIds(VarData* out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_)
            return S_OK;
        MutexLock lock(db_);
        const SMTrace* r = record();
        if (!r)
            return S_OK;
        const uint32_t tree = r->subtraceByIdTree;
        SMSubtraceByID& subtraces = db_->subtraceById();
        int32_t next = 0;
        // Passes over subtraces without a stored set and those already marked temporary. next
        // advances just for ids taken, so the result has no gaps: if the second of three is passed
        // over, the others become elements 0 and 1.
        for (auto it = subtraces.begin(tree); it != subtraces.end(tree); ++it) {
            if (it->attributeRecord == 0 || (it->flags & 1) != 0)
                continue;
            VarData id;
            id.SetU64(it->subtraceId);
            out->SetElement(next++, id);
        }
        return S_OK;
    });
}

HRESULT Trace::newSubtrace(ISubtrace** out, uint64_t* idOut)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!(flags_ & QUORVEL_OPEN_WRITE))
            throw Exception("Trace::newSubtrace", E_ACCESSDENIED);
        if (!db_)
            throw Exception("Trace::newSubtrace", E_FAIL);
        MutexLock lock(db_);
        const uint64_t id = NewUniqueId();
        // Not in the catalogue until a writer initialises it.
        *out = new Subtrace(this, id);
        if (idOut)
            *idOut = id;
        return S_OK;
    });
}

HRESULT Trace::openSubtrace(uint64_t id, ISubtrace** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_)
            return QUORVEL_E_NOTFOUND;
        // Held from the lookup until the open count is raised; otherwise the last user in another
        // process could delete the subtrace in between.
        MutexLock lock(db_);
        const SMSubtrace* s = findSubtrace(id);
        if (!s || (s->flags & kSubtraceTemporary) != 0)
            return QUORVEL_E_NOTFOUND;
        auto* subtrace = new Subtrace(this, s);
        // Asks the new object for its record instead of using s, so the count is raised under the
        // same test by which the destructor lowers it.
        if (SMSubtrace* r = subtrace->record())
            LockedIncrement(SharedOpenCount(r));
        *out = subtrace;
        return S_OK;
    });
}

HRESULT Trace::getId(uint64_t* out)
{
    if (!out)
        return E_INVALIDARG;
    *out = id_;
    return S_OK;
}

HRESULT Trace::getName(VarData* out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        out->SetUnicodeString(readName().c_str());
        return S_OK;
    });
}
