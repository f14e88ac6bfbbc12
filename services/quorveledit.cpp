#include "services/quorveledit.h"

#include <new>

#include "database/database.h"
#include "database/trace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "quorvel/subtrace.h"

HRESULT QuorvelEditHS::create(IQuorvelDatabase* database, IProgressSink* sink, IQuorvelEdit** out)
{
    // The cast gives null for a null pointer and for a foreign implementation of the interface, so
    // both are refused.
    auto* db = dynamic_cast<Database*>(database);
    if (!db || !out)
        return E_INVALIDARG;
    *out = nullptr;
    auto* service = new (std::nothrow) QuorvelEditHS;
    if (!service)
        return E_OUTOFMEMORY;
    service->init(db, sink);
    *out = service;
    return S_OK;
}

QuorvelEditHS::QuorvelEditHS() : progress_("") { VDTRegisterQuorvelFormats(); }

QuorvelEditHS::~QuorvelEditHS()
{
    VDTUnregisterQuorvelFormats();
    if (db_) {
        // Pages freed by the deletions of this service go now; a purge that
        // fails leaves them for a later one.
        try {
            db_->purgeFreedPages();
        } catch (...) {
        }
    }
    releaseCaches();
    if (db_)
        db_->Release();
}

void QuorvelEditHS::releaseCaches()
{
    // A subtrace marked for deletion goes with its last user, which may be
    // this release; the database mutex is taken there. Each map is emptied
    // before its objects go, so that nothing released is found again.
    std::map<SubtraceKey, ISubtrace*> subtraces;
    subtraces.swap(subtraces_);
    for (auto& [key, subtrace] : subtraces)
        subtrace->Release();
    std::map<WString, IVqtReadable*> readers;
    readers.swap(readers_);
    for (auto& [address, reader] : readers)
        reader->Release();
}

HRESULT QuorvelEditHS::init(Database* database, IProgressSink* sink)
{
    // Taken before the old one is released, so that setting the same database again cannot drop
    // its last reference.
    if (database)
        database->AddRef();
    if (db_)
        db_->Release();
    db_ = database;
    sink_ = sink;
    return S_OK;
}

HRESULT QuorvelEditHS::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQuorvelEdit)
        return E_NOINTERFACE;
    *out = static_cast<IQuorvelEdit*>(this);
    AddRef();
    return S_OK;
}

ULONG QuorvelEditHS::AddRef() { return LockedAddRef(&count_); }

ULONG QuorvelEditHS::Release() { return LockedRelease(this, &count_); }

HRESULT QuorvelEditHS::notImplemented3(int32_t) { return E_NOTIMPL; }

HRESULT QuorvelEditHS::notImplemented10(void*) { return E_NOTIMPL; }

HRESULT QuorvelEditHS::cancel()
{
    // Only sets the flag: the export looks at it after each row and clears it when it starts, so a
    // cancel that comes before the start has no effect.
    abort_.store(true, std::memory_order_release);
    return S_OK;
}

void QuorvelEditHS::reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status)
{
    if (!sink_)
        return;
    // Reached from the compaction and the rebuild too, which must not be
    // stopped by a report that could not be built: the sink then misses it.
    try {
        progress_.setName("ProgressBar");
        VarData number;
        number.SetDouble(static_cast<double>(complete));
        progress_.set(0, "Complete", number);
        number.SetDouble(static_cast<double>(total));
        progress_.set(0, "Total", number);
        if (description)
            progress_.set(0, "Description", VarData(description));
    } catch (...) {
        return;
    }
    (void)sink_->progress(status, &progress_);
}

HRESULT QuorvelEditHS::exportToFile(VarTable* request) { return TextExport(this).exportToFile(request); }

IQuorvelDatabase* QuorvelEditHS::exportDatabase() { return db_; }

bool QuorvelEditHS::checkRequestFormat(const char* formatName, VarTable* request)
{
    return CheckRequestFormat(formatName, request);
}

bool QuorvelEditHS::cacheKey(ITrace* trace, uint64_t id, SubtraceKey* key) const
{
    // *key is written only for a trace of this very Database object; the trace id comes from the
    // trace itself, not from the request.
    auto* own = dynamic_cast<Trace*>(trace);
    if (!own || !db_ || own->database() != db_)
        return false;
    *key = SubtraceKey{db_, own->id(), id};
    return true;
}

HRESULT QuorvelEditHS::openSubtrace(uint64_t id, ITrace** trace, ISubtrace** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    SubtraceKey key{};
    if (!trace || !cacheKey(*trace, id, &key))
        return E_INVALIDARG;
    auto it = subtraces_.find(key);
    if (it != subtraces_.end()) {
        it->second->AddRef();
        *out = it->second;
        return S_OK;
    }
    ISubtrace* subtrace = nullptr;
    const HRESULT hr = (*trace)->openSubtrace(id, &subtrace);
    if (FAILED(hr))
        return hr;
    if (!subtrace)
        return E_FAIL;
    try {
        subtraces_.emplace(key, subtrace);
    } catch (...) {
        // Not cached, so the reference from the open has no owner left and must go.
        subtrace->Release();
        return E_OUTOFMEMORY;
    }
    // One reference for the cache, one for the caller.
    subtrace->AddRef();
    *out = subtrace;
    return hr;
}

void QuorvelEditHS::dropSubtrace(const SubtraceKey& key)
{
    auto it = subtraces_.find(key);
    if (it == subtraces_.end())
        return;
    ISubtrace* subtrace = it->second;
    // Erased before the release, which may destroy the subtrace, so the map never holds a dead
    // pointer.
    subtraces_.erase(it);
    subtrace->Release();
}
