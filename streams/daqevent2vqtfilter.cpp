/*
 * Turns an event subtrace into a value stream by picking one bit out of each event's bit vector.
 * create builds the adapter and binds it to an event reader; read, seek and getAttribute then
 * depend on that reader, so initialize must have succeeded first. Each read refills the same bit
 * vector and value object, so a value handed out is overwritten by the next successful read.
 */
#include "streams/daqevent2vqtfilter.h"

#include <new>

#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "streams/loggablereader.h"

using Quorvel::BitVector;

DaqEvent2VqtFilter::DaqEvent2VqtFilter()
{
    map_.emplace(IID_IVqtReadable, static_cast<IVqtReadable*>(this));
}

HRESULT DaqEvent2VqtFilter::create(ISubtrace* subtrace, int32_t channel, IVqtReadable** out)
{
    if (!subtrace || !out)
        return E_INVALIDARG;
    DaqEvent2VqtFilter* adapter = nullptr;
    const HRESULT hr = InterfaceCall([&] {
        adapter = new DaqEvent2VqtFilter;
        adapter->initialize(subtrace, channel);
        return S_OK;
    });
    if (FAILED(hr)) {
        // Null when the allocation itself failed; otherwise Release drops the initial count of 1
        // and destroys the half-built adapter.
        if (adapter)
            adapter->Release();
        return hr;
    }
    *out = adapter;
    return S_OK;
}

void DaqEvent2VqtFilter::initialize(ISubtrace* subtrace, int32_t channel)
{
    ILoggableReadable<BitVector>* reader = nullptr;
    const HRESULT hr = LoggableReader<BitVector>::create(subtrace, &reader);
    if (FAILED(hr))
        throw Exception("DaqEvent2VqtFilter::initialize", hr);
    reader_.Attach(reader);
    // The range is the event's: each read tests it against its bit vector.
    channel_ = channel;
}

HRESULT DaqEvent2VqtFilter::QueryInterface(REFIID iid, void** out)
{
    return InterfaceMapQueryInterface(map_, &count_, iid, out);
}

ULONG DaqEvent2VqtFilter::AddRef() { return InterfaceMapAddRef(&count_); }

ULONG DaqEvent2VqtFilter::Release() { return LockedRelease(this, &count_); }

HRESULT DaqEvent2VqtFilter::getAttribute(const char* name, IFlexData** out)
{
    return reader_->getAttribute(name, out);
}

HRESULT DaqEvent2VqtFilter::read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char)
{
    if (!value || !time)
        return E_INVALIDARG;
    QorTime at{0, 0};
    const HRESULT hr = reader_->read(&bits_, &at);
    if (FAILED(hr))
        return hr;
    // Tested after the read because the size belongs to the event just read: with 8 bits, channels
    // 0 to 7 pass while 8 and -1 do not. Passing also makes the cast to uint16_t below start from
    // a non-negative number.
    if (channel_ < 0 || channel_ >= bits_.size())
        return QUORVEL_E_NOVALUE;
    // The value is set before any output is written, so a failure here leaves the caller's
    // variables as they were.
    const HRESULT set = value_.SetBool(*bits_.at(static_cast<uint16_t>(channel_)) != 0);
    if (FAILED(set))
        return set;
    *time = at;
    if (quality)
        *quality = 0;
    *value = static_cast<IFlexData*>(&value_);
    return S_OK;
}

HRESULT DaqEvent2VqtFilter::seek(QorTime t) { return reader_->seek(&t); }
