#include "streams/daqrawreader.h"

#include <cstring>
#include <new>
#include <string_view>

#include "database/database.h"
#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "zkcom/pqflex.h"

HRESULT DaqRawReader::create(ISubtrace* subtrace, IRawReadable** out)
{
    if (!subtrace || !out)
        return E_INVALIDARG;
    uint16_t type = 0;
    (void)subtrace->getStreamType(&type);
    if (type == 0)
        return QUORVEL_E_NOTINITIALIZED;
    if (type < 2 || type > 4)
        return QUORVEL_E_BADSTREAMTYPE;
    auto* reader = new (std::nothrow) DaqRawReader;
    if (!reader)
        return E_OUTOFMEMORY;
    const HRESULT hr = InterfaceCall([&] {
        reader->initialize(subtrace);
        return S_OK;
    });
    if (FAILED(hr)) {
        reader->Release();
        return hr;
    }
    *out = reader;
    return S_OK;
}

// The filters go first (members in reverse order), giving back their page
// and mapping while the subtrace still keeps its database alive.
DaqRawReader::~DaqRawReader() = default;

void DaqRawReader::initialize(ISubtrace* subtrace)
{
    auto* s = dynamic_cast<Subtrace*>(subtrace);
    subtrace_ = s;
    if (!s)
        throw Exception("DaqRawReader::initialize", E_INVALIDARG);
    source_.initialize(s);
    pages_.setSource(&source_);
    raw_.initialize(&pages_);
}

HRESULT DaqRawReader::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_INVALIDARG;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 || std::memcmp(&iid, &IID_IRawReadable, sizeof(IID)) == 0) {
        AddRef();
        *out = static_cast<IRawReadable*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

uint32_t DaqRawReader::AddRef() { return LockedAddRef(&count_); }

uint32_t DaqRawReader::Release() { return LockedRelease(this, &count_); }

HRESULT DaqRawReader::read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead)
{
    bool delivered = false;
    const HRESULT hr = InterfaceCall([&] {
        delivered = raw_.read(buf, nBytes, flag, nRead);
        return S_OK;
    });
    if (FAILED(hr))
        return hr;
    return delivered ? S_OK : QUORVEL_E_NODATA;
}

HRESULT DaqRawReader::seek(QorTime t)
{
    return InterfaceCall([&] {
        raw_.seek(t);
        return S_OK;
    });
}

int32_t DaqRawReader::scanCount()
{
    Database* db = source_.getDatabase();
    Subtrace* subtrace = source_.getSubtrace();
    if (!db || !subtrace)
        return 0;
    MutexLock lock(db);
    const SMSubtrace* r = subtrace->record();
    const uint32_t tree = r ? r->pageByTimeTree : 0;
    SMPageByTime& times = db->pageByTime();
    if (tree == 0)
        return 0;
    // A page the writer has just started holds nothing yet; the count stands
    // in the page before it.
    const auto first = times.begin(tree);
    for (auto it = times.end(tree); !(it == first);) {
        --it;
        const SMPage& page = db->pageById().valueAt(it->slot);
        uint32_t state[2];
        std::memcpy(state, page.pageState, sizeof state);
        if (state[0] != 0)
            return static_cast<int32_t>(state[1]);
    }
    return 0;
}

HRESULT DaqRawReader::getAttribute(const char* name, IFlexData** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (name && std::string_view(name) == "nScans") {
            *out = new CPqFlex(scanCount());
            return S_OK;
        }
        IFlexDataPtr value;
        raw_.getAttribute(&value, name);
        if (!name) {
            IFlexDataPtr scans;
            scans.Attach(new CPqFlex(scanCount()));
            value.SetAttribute("nScans", scans.Get());
        }
        return value.CopyTo(out);
    });
}
