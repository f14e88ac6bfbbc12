/*
 * Puts a counted interface over a page source and a decoding filter, for subtraces of stream type
 * 5. initialize checks the subtrace, binds source_ to it and chains filter_ onto source_; from
 * then on read, seek and getAttribute go to the filter, which draws its pages through the source.
 * create hands the reader out only after that setup has succeeded.
 */
#include "streams/loggablereader.h"

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"

using Quorvel::BitVector;
using EventReader = LoggableReader<BitVector>;

namespace {

constexpr uint16_t kEventStream = 5;

} // namespace

HRESULT EventReader::create(ISubtrace* subtrace, ILoggableReadable<BitVector>** out)
{
    if (!out)
        return E_POINTER;
    // Kept outside the lambda so that a reader whose initialize threw can still be released: its
    // count starts at 1, so the one Release destroys it. *out is written on success only.
    EventReader* reader = nullptr;
    const HRESULT hr = InterfaceCall([&]() -> HRESULT {
        reader = new EventReader;
        reader->initialize(subtrace);
        return S_OK;
    });
    if (FAILED(hr)) {
        if (reader)
            reader->Release();
        return hr;
    }
    *out = reader;
    return S_OK;
}

void EventReader::initialize(ISubtrace* subtrace)
{
    auto* s = dynamic_cast<Subtrace*>(subtrace);
    if (!s)
        throw Exception("LoggableReader::initialize", E_INVALIDARG);
    // The pages of any other stream are no event pages: decoding them would
    // hand out garbage as records.
    uint16_t type = 0;
    (void)s->getStreamType(&type);
    // A type of 0 gets an error code of its own, ahead of the comparison that would report it as a
    // wrong stream type.
    if (type == 0)
        throw Exception("LoggableReader::initialize", QUORVEL_E_NOTINITIALIZED);
    if (type != kEventStream)
        throw Exception("LoggableReader::initialize", QUORVEL_E_BADSTREAMTYPE);
    // The source keeps a plain pointer to the subtrace, so the counted reference is taken before
    // the source is bound.
    subtrace_ = s;
    source_.initialize(s);
    filter_.setSource(&source_);
}

HRESULT EventReader::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ILoggableReadableBitVector) {
        *out = static_cast<ILoggableReadable<BitVector>*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG EventReader::AddRef() { return LockedAddRef(&count_); }

ULONG EventReader::Release() { return LockedRelease(this, &count_); }

HRESULT EventReader::getAttribute(const char* name, IFlexData** out)
{
    return InterfaceCall([&]() -> HRESULT {
        if (!out)
            return E_POINTER;
        IFlexDataPtr value;
        filter_.getAttribute(&value, name);
        return value.CopyTo(out);
    });
}

HRESULT EventReader::read(BitVector* value, QorTime* time)
{
    return InterfaceCall([&]() -> HRESULT {
        if (!value || !time)
            return E_POINTER;
        return filter_.read(value, time) ? S_OK : QUORVEL_E_NODATA;
    });
}

HRESULT EventReader::seek(const QorTime* time)
{
    return InterfaceCall([&]() -> HRESULT {
        if (!time)
            return E_POINTER;
        filter_.seek(time);
        return S_OK;
    });
}
