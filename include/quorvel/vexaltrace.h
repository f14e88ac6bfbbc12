// The trace service as the networking framework calls it: a trace object for
// one channel of a logged trace (IVexalTrace) and its time-range queries
// (IVexalTraceQuery, IVexalTraceQuery2). Slot order matters; no virtual
// destructor (quorvel/com.h).
//
// Time stamps are unsigned 64-bit counts of 100 ns since 1601-01-01 (file
// times), compared as signed numbers.
//
//   IVexalTrace* trace;
//   NewVexalTraceHS(0, u"Boiler 3,Pressure", u"host", u"/data/db", &trace);
//   IVexalTraceQuery* query;
//   trace->createQuery(start, end, 0, &query);  // end 0: no end
//   VarData value; uint64_t t; int32_t quality; int16_t flags;
//   while (query->next(&value, &t, &quality, &flags) == S_OK) { ... }
//   query->Release();
//   trace->Release();
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/vardata.h"

struct IVexalTraceQuery;

// {090FF7B8-FFA4-11D0-AA93-00A0249EA99A}
inline constexpr IID IID_IVexalTrace = {0x090FF7B8, 0xFFA4, 0x11D0, {0xAA, 0x93, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {C6F7DAF0-0D15-11D1-85A2-00A0246DF448}
inline constexpr IID IID_IVexalTraceQuery = {0xC6F7DAF0, 0x0D15, 0x11D1, {0x85, 0xA2, 0x00, 0xA0, 0x24, 0x6D, 0xF4, 0x48}};
// {E952EA61-1191-11D5-878B-FFFFFF000000}
inline constexpr IID IID_IVexalTraceQuery2 = {0xE952EA61, 0x1191, 0x11D5, {0x87, 0x8B, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}};

struct IVexalTrace : IUnknown {
    // A query over [start, end] of the trace object's channel: E_INVALIDARG
    // for a null out, or for end != 0 with start after end. reserved is not
    // used.
    virtual HRESULT QUORVEL_STDCALL createQuery(uint64_t start, uint64_t end, uint32_t reserved,
                                                IVexalTraceQuery** out) = 0;
    // The framework's further operations, given here by their argument
    // words; each answers E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL Reserved4(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved5(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved6(uint32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved7(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved9(uint32_t) = 0;
};

// The values of the range, subtrace after subtrace in ascending subtrace id
// order (not merged by time): each subtrace gives the value at or before
// start first and the first one after end last. Quality and flags are
// always 0. QUORVEL_E_NOVALUE once no value is left; a finished query stays
// finished. value is written only for boolean and double values.
struct IVexalTraceQuery : IUnknown {
    virtual HRESULT QUORVEL_STDCALL next(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags) = 0;
    // E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL Reserved4() = 0;
};

// next2 also gives the time precision in seconds: the event stream's own for
// event channels, 0 for DAQ channels.
struct IVexalTraceQuery2 : IUnknown {
    virtual HRESULT QUORVEL_STDCALL next2(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags,
                                          double* precision) = 0;
};

// The trace object for the address url (trace[,0x<hex subtrace id>],channel)
// in the database directory databasePath, opened for reading; host must not
// be empty and is otherwise not used. reserved is not used. E_INVALIDARG for
// a null or empty argument or a malformed address; QUORVEL_E_NOTFOUND for a
// missing trace; E_INVALIDARG when a subtrace lacks the channel. *out
// receives the object with one reference; it is null when the creation
// failed after the checks of url and out.
QUORVEL_API HRESULT NewVexalTraceHS(uint32_t reserved, const WCHAR16* url, const WCHAR16* host,
                                    const WCHAR16* databasePath, IVexalTrace** out);
