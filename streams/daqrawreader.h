// DaqRawReader: the raw reader behind IRawReadable, the chain page source ->
// raw-indirect filter -> raw filter embedded by value and linked in that
// order, over a subtrace it holds.
#pragma once

#include <cstdint>

#include "quorvel/rawreader.h"
#include "quorvel/subtrace.h"
#include "streams/hpage2rawindirectfilter.h"
#include "streams/hpagesource.h"
#include "streams/rawindirect2rawfilter.h"
#include "zkcom/zkcomptr.h"

class DaqRawReader final : public IRawReadable {
public:
    // Reference count 1, nothing bound.
    DaqRawReader() = default;
    DaqRawReader(const DaqRawReader&) = delete;
    DaqRawReader& operator=(const DaqRawReader&) = delete;

    // The body of NewRawReader.
    static HRESULT create(ISubtrace* subtrace, IRawReadable** out);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead) override;
    HRESULT QUORVEL_STDCALL seek(QorTime t) override;

    // Binds the chain to subtrace (this library's Subtrace, else
    // E_INVALIDARG). Raises Exception.
    void initialize(ISubtrace* subtrace);
    // The cumulative scan count of the last page by time that holds data; 0
    // without one.
    int32_t scanCount();

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~DaqRawReader();

    int32_t count_ = 1;
    InterfacePtr<ISubtrace> subtrace_;
    HPageSource source_;
    HPage2RawIndirectFilter pages_;
    RawIndirect2RawFilter raw_;
};
