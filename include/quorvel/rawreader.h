// IRawReadable: the bytes of a DAQ subtrace (raw, scaled or math scans) in
// time order, copied into the caller's buffer, with a seek to the scan at or
// before a time. Slot order matters; no virtual destructor (quorvel/com.h).
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/getattribute.h"
#include "quorvel/qortime.h"

struct ISubtrace;

// {6282B73C-E37C-4BCD-85F6-F84CACC65933}
inline constexpr IID IID_IRawReadable = {0x6282B73C, 0xE37C, 0x4BCD, {0x85, 0xF6, 0xF8, 0x4C, 0xAC, 0xC6, 0x59, 0x33}};

// getAttribute (slot 3) answers the subtrace's attributes, "nPages" (the page
// count) and "nScans" (the scans written so far).
struct IRawReadable : IGetAttribute {
    // Whole scans, as many as fit nBytes, across pages; S_OK with the count
    // in *nRead, QUORVEL_E_NODATA when none could be delivered (also when
    // nBytes is less than one scan, which consumes nothing). flag is not used.
    virtual HRESULT QUORVEL_STDCALL read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead) = 0;
    // The next read starts with the scan at or before t (the first scan when t
    // precedes them all); QUORVEL_E_NODATA for a subtrace without pages.
    virtual HRESULT QUORVEL_STDCALL seek(QorTime t) = 0;
};

// A reader of a DAQ subtrace (stream type 2, 3 or 4) whose trace was opened
// for reading, positioned on its first scan; the reference is the caller's.
// QUORVEL_E_NOTINITIALIZED for a subtrace without stream type,
// QUORVEL_E_BADSTREAMTYPE for any other type.
QUORVEL_API HRESULT NewRawReader(ISubtrace* subtrace, IRawReadable** out);
