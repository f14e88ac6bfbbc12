// DaqVqtReader: the value reader of a DAQ subtrace behind IVqtReadable, the
// chain page source -> raw-indirect filter -> value filter embedded by value
// and linked in that order, over a subtrace it holds; raw streams are scaled
// through the subtrace's entry in the scaler cache.
#pragma once

#include <cstdint>

#include "quorvel/subtrace.h"
#include "quorvel/vqtreader.h"
#include "streams/hpage2rawindirectfilter.h"
#include "streams/hpagesource.h"
#include "streams/rawindirect2vqtfilter.h"
#include "zkcom/zkcomptr.h"

class ScalerEntry;

class DaqVqtReader final : public IVqtReadable {
public:
    // Reference count 1, nothing bound.
    DaqVqtReader() = default;
    DaqVqtReader(const DaqVqtReader&) = delete;
    DaqVqtReader& operator=(const DaqVqtReader&) = delete;

    // The body of NewVqtReader: event subtraces go to DaqEvent2VqtFilter.
    static HRESULT create(ISubtrace* subtrace, int32_t channel, IVqtReadable** out);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag) override;
    HRESULT QUORVEL_STDCALL seek(QorTime t) override;

    // Binds the chain to subtrace (this library's Subtrace, else
    // "DaqVqtReader::initialize" E_INVALIDARG) for channel. Raises Exception.
    void initialize(ISubtrace* subtrace, int32_t channel);
    // The same for the channel named channelName (null: -1, the whole scan);
    // a name not in "channelNames" raises E_INVALIDARG. The index chosen goes
    // to *channelIndexOut when it is not null.
    void initialize(ISubtrace* subtrace, const WCHAR16* channelName, int32_t* channelIndexOut);
    // The cumulative scan count of the last page by time that holds data; 0
    // without one.
    int32_t scanCount();

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~DaqVqtReader();

    // Holds subtrace when nothing is held yet.
    Subtrace* hold(ISubtrace* subtrace);

    int32_t count_ = 1;
    InterfacePtr<ISubtrace> subtrace_;
    // The entry this reader took from the scaler cache, given back once.
    ScalerEntry* scaler_ = nullptr;
    HPageSource source_;
    HPage2RawIndirectFilter pages_;
    RawIndirect2VqtFilter values_;
};
