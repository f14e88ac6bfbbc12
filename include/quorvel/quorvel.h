// The entry of a host program into the library: the session of an owner
// object and the databases it opens. Interfaces keep their slot order and have
// no virtual destructor (quorvel/com.h).
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/subtrace.h"
#include "quorvel/vardata.h"

struct ITrace;
struct ISubtrace;

// Open flags of a database and of a trace.
inline constexpr int32_t QUORVEL_OPEN_READ = 1;
inline constexpr int32_t QUORVEL_OPEN_WRITE = 2;
inline constexpr int32_t QUORVEL_OPEN_CREATE = 4;

// {F3BAD443-42AD-458C-B9E4-00ED70009E0A}
inline constexpr IID IID_IQuorvelDatabase = {0xF3BAD443, 0x42AD, 0x458C, {0xB9, 0xE4, 0x00, 0xED, 0x70, 0x00, 0x9E, 0x0A}};

// Slots 3 getTraceNames, 4 openTrace by id, 5 openTrace by name. MSVC groups
// the overloads of a name and lays them out in reverse order of declaration,
// so the two openTrace stand the other way round for it.
struct IQuorvelDatabase : IUnknown {
    // The names of all traces as wide-string elements 0..n-1 of out.
    virtual HRESULT QUORVEL_STDCALL getTraceNames(VarData* out) = 0;
#if defined(_MSC_VER)
    // Creates the trace when it is missing and flags hold create and write.
    virtual HRESULT QUORVEL_STDCALL openTrace(const WCHAR16* name, int32_t flags, uint64_t* idOut, ITrace** out) = 0;
    virtual HRESULT QUORVEL_STDCALL openTrace(uint64_t id, int32_t flags, ITrace** out) = 0;
#else
    virtual HRESULT QUORVEL_STDCALL openTrace(uint64_t id, int32_t flags, ITrace** out) = 0;
    // Creates the trace when it is missing and flags hold create and write.
    // A failure once the arguments passed is E_FAIL, or STG_E_MEDIUMFULL
    // when the disk had no room for the trace; nothing of it stays.
    virtual HRESULT QUORVEL_STDCALL openTrace(const WCHAR16* name, int32_t flags, uint64_t* idOut, ITrace** out) = 0;
#endif
};

// {58E82746-3107-49CC-970C-9573AC60BB0D}
inline constexpr IID IID_ITrace = {0x58E82746, 0x3107, 0x49CC, {0x97, 0x0D, 0x95, 0x73, 0xAC, 0x60, 0xBB, 0x0D}};

// One open trace of a database.
struct ITrace : IUnknown {
    // The ids of the trace's initialised, not temporary subtraces, in
    // ascending order, as VD_U64 elements 0..n-1 of out.
    virtual HRESULT QUORVEL_STDCALL getSubtraceIds(VarData* out) = 0;
    // A new subtrace for a writer; needs a trace opened for writing.
    virtual HRESULT QUORVEL_STDCALL newSubtrace(ISubtrace** out, uint64_t* idOut) = 0;
    virtual HRESULT QUORVEL_STDCALL openSubtrace(uint64_t id, ISubtrace** out) = 0;
    virtual HRESULT QUORVEL_STDCALL getId(uint64_t* out) = 0;
    // The name as a wide-string value.
    virtual HRESULT QUORVEL_STDCALL getName(VarData* out) = 0;
};

// {522632DA-25EA-41C1-94B3-1E2E0BD52563}
inline constexpr IID IID_IQuorvel = {0x522632DA, 0x25EA, 0x41C1, {0x94, 0xB3, 0x1E, 0x2E, 0x0B, 0xD5, 0x25, 0x63}};

struct IQuorvel : IUnknown {
    // path: the database directory, absolute or relative to the current
    // directory; with QUORVEL_OPEN_CREATE the directory (one level) is made
    // when missing. host and reserved are not used.
    virtual HRESULT QUORVEL_STDCALL openQuorvelDatabase(const WCHAR16* host, const WCHAR16* path, int32_t reserved,
                                                        int32_t flags, IQuorvelDatabase** out) = 0;
};

// The session of owner (any object of the host, or null), with one reference
// for the caller; the same owner pointer always gets the same session while
// it lives.
QUORVEL_API HRESULT OpenQuorvel(IUnknown* owner, IQuorvel** out);
