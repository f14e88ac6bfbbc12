#include "services/quorveledit.h"

#include <new>

#include "database/database.h"
#include "database/tracename.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "quorvel/subtrace.h"

bool AddressLess::operator()(const WString& a, const WString& b) const
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const WCHAR16 x = FoldTraceNameUnit(a[i]);
        const WCHAR16 y = FoldTraceNameUnit(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

HRESULT QuorvelEditHS::create(IQuorvelDatabase* database, IProgressSink* sink, IQuorvelEdit** out)
{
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
    // A subtrace marked for deletion goes with its last user, which may be
    // this release; the database mutex is taken there.
    for (auto& [id, subtrace] : subtraces_)
        subtrace->Release();
    subtraces_.clear();
    for (auto& [address, reader] : readers_)
        reader->Release();
    readers_.clear();
    if (db_)
        db_->Release();
}

HRESULT QuorvelEditHS::init(Database* database, IProgressSink* sink)
{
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

uint32_t QuorvelEditHS::AddRef() { return LockedAddRef(&count_); }

uint32_t QuorvelEditHS::Release() { return LockedRelease(this, &count_); }

HRESULT QuorvelEditHS::notImplemented3(int32_t) { return E_NOTIMPL; }

HRESULT QuorvelEditHS::notImplemented10(void*) { return E_NOTIMPL; }

HRESULT QuorvelEditHS::cancel()
{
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

HRESULT QuorvelEditHS::openSubtrace(uint64_t id, ITrace** trace, ISubtrace** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    auto it = subtraces_.find(id);
    if (it != subtraces_.end()) {
        it->second->AddRef();
        *out = it->second;
        return S_OK;
    }
    if (!trace || !*trace)
        return E_INVALIDARG;
    ISubtrace* subtrace = nullptr;
    const HRESULT hr = (*trace)->openSubtrace(id, &subtrace);
    if (FAILED(hr))
        return hr;
    if (!subtrace)
        return E_FAIL;
    try {
        subtraces_.emplace(id, subtrace);
    } catch (...) {
        subtrace->Release();
        return E_OUTOFMEMORY;
    }
    // One reference for the cache, one for the caller.
    subtrace->AddRef();
    *out = subtrace;
    return hr;
}

HRESULT QuorvelEditHS::openOwnSubtrace(uint64_t id, ITrace* trace, ISubtrace** out)
{
    const HRESULT hr = openSubtrace(id, &trace, out);
    if (FAILED(hr))
        return hr;
    uint64_t wanted = 0;
    uint64_t owner = 0;
    ITrace* ownTrace = nullptr;
    HRESULT check = trace->getId(&wanted);
    if (SUCCEEDED(check))
        check = (*out)->getTrace(&ownTrace);
    if (SUCCEEDED(check)) {
        check = ownTrace->getId(&owner);
        ownTrace->Release();
    }
    if (SUCCEEDED(check) && owner == wanted)
        return hr;
    (*out)->Release();
    *out = nullptr;
    return FAILED(check) ? check : QUORVEL_E_NOTFOUND;
}

void QuorvelEditHS::dropSubtrace(uint64_t id)
{
    auto it = subtraces_.find(id);
    if (it == subtraces_.end())
        return;
    ISubtrace* subtrace = it->second;
    subtraces_.erase(it);
    subtrace->Release();
}
