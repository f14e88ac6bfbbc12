/*
 * Opens one channel of a trace for reading and hands out queries over it. Creation runs
 * Initialize, which opens session, database and trace in turn and then registers each wanted
 * subtrace, building a reader where the channel can be read. Queries take their readers from that
 * list, so it is filled before the object reaches a caller. The destructor undoes the
 * registrations with the same database, trace id and subtrace ids that made them.
 */
#include "services/vexaltracehs.h"

#include <new>

#include "database/session.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "foundation/vardata.h"
#include "quorvel/subtrace.h"
#include "services/subtraceregistry.h"
#include "services/urlsplitter.h"
#include "services/vexaltracequeryhs.h"
#include "streams/daqattributes.h"
#include "streams/daqvqtreader.h"

namespace {

constexpr const char* kInitialize = "VexalTraceHS::Initialize";
constexpr int32_t kEventStream = 5;

bool Empty(const WCHAR16* text) { return !text || !*text; }

} // namespace

HRESULT VexalTraceHS::create(const WCHAR16* url, const WCHAR16* host, const WCHAR16* databasePath,
                             IVexalTrace** out)
{
    if (Empty(url) || !out)
        return E_INVALIDARG;
    auto* trace = new (std::nothrow) VexalTraceHS;
    if (!trace)
        return E_OUTOFMEMORY;
    const HRESULT hr = InterfaceCall([&] {
        trace->Initialize(url, host, databasePath);
        return S_OK;
    });
    if (FAILED(hr)) {
        *out = nullptr;
        // The count starts at 1, so this drops the only reference and runs the destructor, which
        // gives back whatever Initialize had registered before it failed.
        trace->Release();
        return hr;
    }
    *out = trace;
    return S_OK;
}

// Registrations go back first, then the readers, the trace and the database,
// all under the registry lock so that no other trace object meets an entry
// half given back.
VexalTraceHS::~VexalTraceHS()
{
    CriticalSectionLock lock(&subtraceRegistryLock);
    // The key is rebuilt from database_ and traceId_, so this must run before releaseDatabase. An
    // id listed twice was registered twice and is released twice.
    for (uint64_t id : registered_)
        SubtraceRegistry::release({database_.Get(), traceId_, id});
    readers_.clear();
    trace_.Release();
    releaseDatabase();
}

HRESULT VexalTraceHS::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IVexalTrace) {
        AddRef();
        *out = static_cast<IVexalTrace*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG VexalTraceHS::AddRef() { return LockedAddRef(&count_); }

ULONG VexalTraceHS::Release() { return LockedRelease(this, &count_); }

void VexalTraceHS::releaseDatabase() { database_.Release(); }

void VexalTraceHS::Initialize(const WCHAR16* url, const WCHAR16* host, const WCHAR16* databasePath)
{
    if (Empty(url) || Empty(host) || Empty(databasePath))
        throw Exception(kInitialize, E_INVALIDARG);
    const URLSplitter address{WString(url)};

    IQuorvel* opened = nullptr;
    if (FAILED(QuorvelSession::open(nullptr, &opened)) || !opened)
        throw Exception(kInitialize, E_FAIL);
    // The database keeps the session; ours goes when this call ends.
    InterfacePtr<IQuorvel> session;
    session.Attach(opened);

    IQuorvelDatabase* db = nullptr;
    HRESULT hr = session->openQuorvelDatabase(host, databasePath, 0, 0, &db);
    if (FAILED(hr))
        throw Exception(kInitialize, hr);
    database_.Attach(db);

    ITrace* trace = nullptr;
    hr = database_->openTrace(address.traceName().c_str(), QUORVEL_OPEN_READ, nullptr, &trace);
    if (FAILED(hr)) {
        releaseDatabase();
        throw Exception(kInitialize, hr);
    }
    trace_.Attach(trace);
    // Every registry key contains this id, so it must be known before the first addSubtrace.
    hr = trace_->getId(&traceId_);
    if (FAILED(hr))
        throw Exception(kInitialize, hr);

    channelName_ = address.channelName();
    std::vector<uint64_t> ids;
    // For "pump,0x1F,flow" only subtrace 31 is pushed; for "pump,flow" the id is 0 and the trace's
    // whole list is taken.
    if (address.subtraceId() != 0) {
        ids.push_back(address.subtraceId());
    } else {
        VarData list;
        hr = trace_->getSubtraceIds(&list);
        if (FAILED(hr))
            throw Exception(kInitialize, hr);
        uint64_t id = 0;
        // The first element that does not read as a u64 ends the list. With no ids, creation still
        // succeeds and queries have no reader to read.
        for (int32_t i = 0; list.GetElement(i).GetU64(&id); ++i)
            ids.push_back(id);
    }
    for (uint64_t id : ids)
        addSubtrace(id);
}

void VexalTraceHS::addSubtrace(uint64_t id)
{
    CriticalSectionLock lock(&subtraceRegistryLock);
    const SubtraceKey key{database_.Get(), traceId_, id};
    // Room first: a registration once made must be on the list.
    registered_.reserve(registered_.size() + 1);
    ISubtrace* subtrace = SubtraceRegistry::acquire(key, trace_.Get());
    // Nothing was registered, so nothing goes on the list; Initialize carries on with the next id.
    if (!subtrace)
        return;
    registered_.push_back(id);

    const DAQAttributes attributes(subtrace);
    const int32_t index = attributes.getChannelIndex(channelName_.c_str());
    IVqtReadable* made = nullptr;
    // The subtrace stays registered without a reader, and the destructor gives it back through
    // registered_.
    if (FAILED(DaqVqtReader::create(subtrace, index, &made)) || !made)
        return;
    ReaderEntry entry;
    entry.reader.Attach(made);

    IFlexDataPtr streamType;
    attributes.getAttribute(&streamType, "streamType");
    // Only the low 16 bits decide: 0x10005 gives 5 and counts as an event stream.
    if ((streamType.GetI32() & 0xFFFF) == kEventStream) {
        IFlexDataPtr precision;
        IGetAttributePtr(entry.reader.Get()).getAttribute(&precision, "timePrecision");
        entry.precision = precision.GetF64();
    } else {
        entry.offset = attributes.getChannelDelay(index);
    }
    readers_.push_back(std::move(entry));
}

HRESULT VexalTraceHS::createQuery(uint64_t start, uint64_t end, uint32_t, IVexalTraceQuery** out)
{
    // An end of 0 means no end, so start 10 with end 0 passes while start 10 with end 5 is
    // refused. The comparison is signed, like the query's own check against its end.
    if ((end != 0 && static_cast<int64_t>(start) > static_cast<int64_t>(end)) || !out)
        return E_INVALIDARG;
    *out = nullptr;
    return InterfaceCall([&] {
        InterfacePtr<IVexalTraceQuery> query;
        auto* made = new VexalTraceQueryHS;
        // The pointer owns the new query from here on, so an exception from init releases it.
        query.Attach(made);
        made->init(this, channelName_.c_str(), start, end);
        return query.CopyTo(out);
    });
}
