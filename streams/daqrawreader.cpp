/*
 * Reads the raw data of subtraces of stream type 2 to 4 through a chain of three embedded stages.
 * initialize binds the source to the subtrace and links each stage to the one before it; read and
 * seek then enter at the last stage, while scanCount asks the source directly. Exceptions raised
 * in the stages during create, read and seek become result codes at the interface.
 */
#include "streams/daqrawreader.h"

#include <cstring>
#include <new>

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"

HRESULT DaqRawReader::create(ISubtrace* subtrace, IRawReadable** out)
{
    if (!subtrace || !out)
        return E_INVALIDARG;
    // Starts at 0 so that a failed call which leaves it alone ends in QUORVEL_E_NOTINITIALIZED,
    // just as a stored type of 0 does.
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
        // Drops the initial count of 1, which destroys the reader and with it whatever part of the
        // chain was already bound.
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
    // The source needs the concrete Subtrace, so another implementation of ISubtrace gives null
    // here and is refused before any stage is touched.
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

ULONG DaqRawReader::AddRef() { return LockedAddRef(&count_); }

ULONG DaqRawReader::Release() { return LockedRelease(this, &count_); }

HRESULT DaqRawReader::read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead)
{
    // Separates the two ways of getting nothing: an exception returns its own code, while a plain
    // false from the filter becomes QUORVEL_E_NODATA.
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

int32_t DaqRawReader::scanCount() { return source_.scanCount(); }

HRESULT DaqRawReader::getAttribute(const char* name, IFlexData** out)
{
    return GetDAQReaderAttribute(source_, raw_, name, out);
}
