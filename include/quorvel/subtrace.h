// ISubtrace: one logging run of one writer within a trace, as a host sees it.
// Slot order matters; no virtual destructor (quorvel/com.h).
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/getattribute.h"

struct ITrace;

// {56B70E5C-FC7E-419F-9EFD-481D84F8332E}
inline constexpr IID IID_ISubtrace = {0x56B70E5C, 0xFC7E, 0x419F, {0x9E, 0xFD, 0x48, 0x1D, 0x84, 0xF8, 0x33, 0x2E}};

// getAttribute (slot 3) gives the stored attribute set; "t0Seconds",
// "t0Fraction", "t1Seconds" and "t1Fraction" are computed from the pages
// (start of the first, end of the last) when asked.
struct ISubtrace : IGetAttribute {
    // E_FAIL while the subtrace has no attribute set (not yet initialised).
    virtual HRESULT QUORVEL_STDCALL getStreamType(uint16_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL getId(uint64_t* out) = 0;
    // The trace, with a reference for the caller.
    virtual HRESULT QUORVEL_STDCALL getTrace(ITrace** out) = 0;
};
