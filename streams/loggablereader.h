// LoggableReader<BitVector>: the event reader. It gives back the records of
// an event subtrace with their stored times, in time order, page after page:
// a page source hands out the pages, the filter HPage2LtFilter<BitVector>
// decodes them in place and follows a page the writer is still filling.
#pragma once

#include <cstdint>

#include "foundation/bitvector.h"
#include "quorvel/events.h"
#include "streams/hpage2ltfilter.h"
#include "streams/hpagesource.h"
#include "zkcom/zkcomptr.h"

class Subtrace;

template <class T>
class LoggableReader;

template <>
class LoggableReader<Quorvel::BitVector> final : public ILoggableReadable<Quorvel::BitVector> {
public:
    using BitVector = Quorvel::BitVector;

    // Body of NewBitVectorReader: E_INVALIDARG unless subtrace is this
    // library's Subtrace, E_ACCESSDENIED unless its trace was opened for
    // reading; *out untouched then.
    static HRESULT create(ISubtrace* subtrace, ILoggableReadable<BitVector>** out);

    LoggableReader() = default;
    LoggableReader(const LoggableReader&) = delete;
    LoggableReader& operator=(const LoggableReader&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL read(BitVector* value, QorTime* time) override;
    HRESULT QUORVEL_STDCALL seek(const QorTime* time) override;

    // Raises Exception.
    void initialize(ISubtrace* subtrace);

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~LoggableReader() = default;

    int32_t count_ = 1;
    // Declared first: the filter gives its page back while being destroyed,
    // through the database the subtrace keeps alive.
    InterfacePtr<Subtrace> subtrace_;
    HPageSource source_;
    HPage2LtFilter<BitVector> filter_;
};
