// IVqtReadable: one value, a quality and a time stamp per scan of a DAQ
// subtrace, or per event of an event subtrace. Slot order matters; no virtual
// destructor (quorvel/com.h).
//
// The value is lent: read hands out the reader's own IFlexData (quorvel/
// flexdata.h) without a reference. It stays valid until the reader's next
// read or its release, is overwritten by the next read, and the caller
// neither releases nor keeps it.
//
//   IVqtReadable* reader;
//   NewVqtReader(subtrace, 1, &reader);         // channel 1 as FlexF64
//   IFlexData* value; int32_t quality = 0; QorTime t;
//   while (reader->read(&value, &quality, &t, 0) == S_OK) {
//       double v; value->GetF64(&v);
//   }
//   reader->Release();
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/flexdata.h"
#include "quorvel/getattribute.h"
#include "quorvel/qortime.h"

struct ISubtrace;

// {9D896563-70D1-4C42-9E82-8F9B3374C575}
inline constexpr IID IID_IVqtReadable = {0x9D896563, 0x70D1, 0x4C42, {0x9E, 0x82, 0x8F, 0x9B, 0x33, 0x74, 0xC5, 0x75}};

// getAttribute (slot 3) answers the subtrace's attributes, "nPages" and, for
// DAQ streams, "nScans".
struct IVqtReadable : IGetAttribute {
    // The next value with its time: S_OK; QUORVEL_E_NODATA at the end of the
    // data (a seek is needed to read on); for events QUORVEL_E_NOVALUE when
    // the event has no such channel (the event is consumed). DAQ values leave
    // *quality as the caller set it. flag is not used.
    virtual HRESULT QUORVEL_STDCALL read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag) = 0;
    // The next read gives the value at or before t (the first one when t
    // precedes them all); QUORVEL_E_NODATA for a subtrace without pages.
    virtual HRESULT QUORVEL_STDCALL seek(QorTime t) = 0;
};

// A value reader of a subtrace whose trace was opened for reading, on its
// first value; the reference is the caller's. channel -1 gives each scan of a
// DAQ stream (types 2, 3, 4) as a FlexArray of FlexF32 (raw scans scaled),
// channel i its element i as a FlexF64; for an event stream (type 5) channel
// i gives bit i of each event as a FlexBool. E_INVALIDARG for a null argument
// or a DAQ channel outside -1 .. totalNumChannels - 1;
// QUORVEL_E_NOTINITIALIZED for a subtrace without stream type;
// QUORVEL_E_BADSTREAMTYPE for any other type.
QUORVEL_API HRESULT NewVqtReader(ISubtrace* subtrace, int32_t channel, IVqtReadable** out);
