// DaqEvent2VqtFilter: the value reader of an event subtrace. It reads the
// subtrace through the event reader and gives one bit of each event's bit
// vector as a FlexBool with the event's time and quality 0.
#pragma once

#include <cstdint>

#include "foundation/bitvector.h"
#include "quorvel/events.h"
#include "quorvel/subtrace.h"
#include "quorvel/vqtreader.h"
#include "streams/interfacemap.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

class DaqEvent2VqtFilter final : public IVqtReadable {
public:
    // The adapter for bit channel of subtrace's events in *out (one
    // reference); the event reader's code, *out untouched, when it cannot be
    // made.
    static HRESULT create(ISubtrace* subtrace, int32_t channel, IVqtReadable** out);

    DaqEvent2VqtFilter(const DaqEvent2VqtFilter&) = delete;
    DaqEvent2VqtFilter& operator=(const DaqEvent2VqtFilter&) = delete;

    // Only IVqtReadable is answered; IUnknown is not in the map.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;
    // QUORVEL_E_NOVALUE, the event consumed and nothing written, when the
    // event has no bit channel (channel -1 included).
    HRESULT QUORVEL_STDCALL read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag) override;
    HRESULT QUORVEL_STDCALL seek(QorTime t) override;

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    DaqEvent2VqtFilter();
    ~DaqEvent2VqtFilter() = default;

    // Raises Exception("DaqEvent2VqtFilter::initialize", the reader's code).
    void initialize(ISubtrace* subtrace, int32_t channel);

    InterfaceMap map_;
    int32_t count_ = 1;
    InterfacePtr<ILoggableReadable<Quorvel::BitVector>> reader_;
    int32_t channel_ = 0;
    // Reused for every event: read hands it out lent.
    Quorvel::BitVector bits_;
    CPqFlex value_;
};
