// The COM subset a host needs to talk to the library: result codes, interface
// identifiers and the two base interfaces. Interfaces are abstract classes
// whose virtual operations keep their slot order and have no virtual
// destructor, so a host that declares the same interfaces can call them.
//
// On Windows they are COM's own, from the system's headers, so that a host
// includes <windows.h> before or after this header; elsewhere this header
// declares them with the same layout. Code written against either uses the
// names alone: HRESULT, ULONG (what AddRef and Release return), GUID, IID,
// REFIID, IUnknown, ISequentialStream, SUCCEEDED, FAILED and the codes below.
#pragma once

#include <cstdint>
#include <cstring>

// QUORVEL_STDCALL, the calling convention of interface methods: COM's
// (__stdcall) on 32-bit Windows, the platform's own elsewhere. A class that
// implements an interface declares its methods with it too.
#if defined(_WIN32)

#include <objbase.h>

#define QUORVEL_STDCALL __stdcall

// Wide text is UTF-16 in wchar_t, 16-bit here, so a host passes L"..." as it
// is. The library's own sources are built with QUORVEL_WIDE_AS_CHAR16 and
// name the same units char16_t, the type of their u"" literals on every
// platform; both types are 16-bit and unsigned, so the units cross the DLL's
// boundary unchanged.
#if defined(QUORVEL_WIDE_AS_CHAR16)
using WCHAR16 = char16_t;
static_assert(sizeof(wchar_t) == sizeof(char16_t) && static_cast<wchar_t>(-1) > 0);
#else
using WCHAR16 = wchar_t;
#endif

#else

#define QUORVEL_STDCALL

using HRESULT = int32_t;
using ULONG = uint32_t;

// Wide text is UTF-16 in char16_t.
using WCHAR16 = char16_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct ISequentialStream : IUnknown {
    virtual HRESULT Read(void* data, ULONG size, ULONG* read) = 0;
    virtual HRESULT Write(const void* data, ULONG size, ULONG* written) = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

#endif

static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(WCHAR16) == 2 && sizeof(GUID) == 16);

// The library's own codes: severity bit set, facility 0xABC.
inline constexpr HRESULT QUORVEL_E_PARTIALSCAN = static_cast<HRESULT>(0x8ABC0001u);
inline constexpr HRESULT QUORVEL_E_NOTFOUND = static_cast<HRESULT>(0x8ABC0005u);
inline constexpr HRESULT QUORVEL_E_NOVALUE = static_cast<HRESULT>(0x8ABC001Bu);
inline constexpr HRESULT QUORVEL_E_NOTINITIALIZED = static_cast<HRESULT>(0x8ABC0140u);
inline constexpr HRESULT QUORVEL_E_BADSTREAMTYPE = static_cast<HRESULT>(0x8ABC0141u);
inline constexpr HRESULT QUORVEL_E_NODATA = static_cast<HRESULT>(0x8ABC0142u);
inline constexpr HRESULT QUORVEL_E_ALREADYINITIALIZED = static_cast<HRESULT>(0x8ABC0144u);
inline constexpr HRESULT QUORVEL_E_BADPRECISION = static_cast<HRESULT>(0x8ABC0145u);
inline constexpr HRESULT QUORVEL_E_RECORDTOOLARGE = static_cast<HRESULT>(0x8ABC0146u);
inline constexpr HRESULT QUORVEL_E_INDEXMISSING = static_cast<HRESULT>(0x8ABC0147u);
inline constexpr HRESULT QUORVEL_E_CANNOTOPEN = static_cast<HRESULT>(0x8ABC0160u);
inline constexpr HRESULT QUORVEL_E_INUSE = static_cast<HRESULT>(0x8ABC0162u);

#if defined(__GNUC__)
#define QUORVEL_API extern "C" __attribute__((visibility("default")))
#else
#define QUORVEL_API extern "C"
#endif
