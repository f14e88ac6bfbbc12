// The COM subset a host needs to talk to the library: result codes, interface
// identifiers and the two base interfaces. Interfaces are abstract classes
// whose virtual operations keep their slot order and have no virtual
// destructor, so a host that declares the same interfaces can call them.
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = int32_t;

// Wide text is UTF-16 on every platform.
using WCHAR16 = char16_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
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

// The calling convention of interface methods: COM's (__stdcall) on 32-bit
// Windows, the platform's own elsewhere. A class that implements an
// interface declares its methods with it too.
#if defined(_WIN32)
#define QUORVEL_STDCALL __stdcall
#else
#define QUORVEL_STDCALL
#endif

struct IUnknown {
    virtual HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) = 0;
    virtual uint32_t QUORVEL_STDCALL AddRef() = 0;
    virtual uint32_t QUORVEL_STDCALL Release() = 0;
};

struct ISequentialStream : IUnknown {
    virtual HRESULT QUORVEL_STDCALL Read(void* data, uint32_t size, uint32_t* read) = 0;
    virtual HRESULT QUORVEL_STDCALL Write(const void* data, uint32_t size, uint32_t* written) = 0;
};

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

#if defined(__GNUC__)
#define QUORVEL_API extern "C" __attribute__((visibility("default")))
#else
#define QUORVEL_API extern "C"
#endif
