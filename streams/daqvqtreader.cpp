/*
 * Reads one channel of a subtrace as scaled values with time and quality. create sends event
 * streams to DaqEvent2VqtFilter and builds this reader for stream types 2 to 4. initialize holds
 * the subtrace, binds the page source and filter, takes a scaler from the shared cache and joins
 * them in the value filter, which serves read and seek. The destructor gives the scaler back.
 */
#include "streams/daqvqtreader.h"

#include <cstring>
#include <new>

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "streams/daqattributes.h"
#include "streams/daqevent2vqtfilter.h"
#include "streams/scalercache.h"

namespace {

constexpr uint16_t kEventStream = 5;

} // namespace

HRESULT DaqVqtReader::create(ISubtrace* subtrace, int32_t channel, IVqtReadable** out)
{
    if (!subtrace || !out)
        return E_INVALIDARG;
    uint16_t type = 0;
    (void)subtrace->getStreamType(&type);
    if (type == 0)
        return QUORVEL_E_NOTINITIALIZED;
    // Must come before the range test, which would refuse type 5 as a bad stream type.
    if (type == kEventStream)
        return DaqEvent2VqtFilter::create(subtrace, channel, out);
    if (type < 2 || type > 4)
        return QUORVEL_E_BADSTREAMTYPE;
    auto* reader = new (std::nothrow) DaqVqtReader;
    if (!reader)
        return E_OUTOFMEMORY;
    const HRESULT hr = InterfaceCall([&] {
        reader->initialize(subtrace, channel);
        return S_OK;
    });
    if (FAILED(hr)) {
        reader->Release();
        return hr;
    }
    *out = reader;
    return S_OK;
}

// Only the entry this reader took is given back: a reader whose
// initialisation stopped before the scaler cache must not take another
// reader's user away. The filters then go (members in reverse order), giving
// back their page and mapping while the subtrace still keeps its database.
DaqVqtReader::~DaqVqtReader()
{
    // scaler_ is set only after hold has stored a Subtrace, so a non-null scaler also guarantees
    // the pointer and the downcast. The body runs before members are destroyed, so the subtrace is
    // still held here.
    if (scaler_)
        ScalerMap::releaseScaler(static_cast<Subtrace*>(subtrace_.Get()));
}

// Binds on the first call only: later calls return the subtrace already held and ignore their
// argument. Only a successful dynamic_cast is ever stored, which is what makes the static_cast at
// the end valid.
Subtrace* DaqVqtReader::hold(ISubtrace* subtrace)
{
    if (!subtrace_.Get()) {
        auto* s = dynamic_cast<Subtrace*>(subtrace);
        if (!s)
            throw Exception("DaqVqtReader::initialize", E_INVALIDARG);
        subtrace_ = s;
    }
    return static_cast<Subtrace*>(subtrace_.Get());
}

void DaqVqtReader::initialize(ISubtrace* subtrace, int32_t channel)
{
    Subtrace* s = hold(subtrace);
    source_.initialize(s);
    pages_.setSource(&source_);
    // Taken at most once per reader, however often initialize runs, to match the single
    // releaseScaler in the destructor.
    if (!scaler_)
        scaler_ = ScalerMap::getScaler(s);
    values_.initialize(scaler_, &pages_, &source_, channel);
}

// Resolves the name to an index and hands over to the overload above. A null name skips the lookup
// and passes -1 on; an unknown name raises from getChannelIndex before the chain is bound, leaving
// channelIndexOut unwritten.
void DaqVqtReader::initialize(ISubtrace* subtrace, const WCHAR16* channelName, int32_t* channelIndexOut)
{
    Subtrace* s = hold(subtrace);
    int32_t index = -1;
    if (channelName) {
        const DAQAttributes attributes(static_cast<IGetAttribute*>(s));
        index = attributes.getChannelIndex(channelName);
    }
    // Calls hold a second time, which simply returns the subtrace bound above.
    initialize(s, index);
    if (channelIndexOut)
        *channelIndexOut = index;
}

HRESULT DaqVqtReader::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_INVALIDARG;
    if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) == 0 || std::memcmp(&iid, &IID_IVqtReadable, sizeof(IID)) == 0) {
        AddRef();
        *out = static_cast<IVqtReadable*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG DaqVqtReader::AddRef() { return LockedAddRef(&count_); }

ULONG DaqVqtReader::Release() { return LockedRelease(this, &count_); }

HRESULT DaqVqtReader::read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag)
{
    // Stays false when the filter raises, but then the failure code is returned first;
    // QUORVEL_E_NODATA therefore means the filter ran without error and had no value to give.
    bool delivered = false;
    const HRESULT hr = InterfaceCall([&] {
        delivered = values_.read(value, quality, time, flag);
        return S_OK;
    });
    if (FAILED(hr))
        return hr;
    return delivered ? S_OK : QUORVEL_E_NODATA;
}

HRESULT DaqVqtReader::seek(QorTime t)
{
    return InterfaceCall([&] {
        values_.seek(t);
        return S_OK;
    });
}

int32_t DaqVqtReader::scanCount() { return source_.scanCount(); }

HRESULT DaqVqtReader::getAttribute(const char* name, IFlexData** out)
{
    return GetDAQReaderAttribute(source_, values_, name, out);
}
