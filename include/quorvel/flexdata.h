// The attribute container interface a host sees: the typed value with named
// attributes (IFlexData), the reference-counted string and byte buffers it
// takes and gives (IZkStr, IZkWStr, IZkBlob), and the FlexType codes.
// Slot order matters: a host that declares the same interfaces calls them by
// position. No interface here has a virtual destructor.
#pragma once

#include <cstdint>

#include "quorvel/com.h"

// A reference-counted buffer of units; the string and blob interfaces share
// this slot layout.
template <class T>
struct IZkBuffer : IUnknown {
    virtual const T* QUORVEL_STDCALL Data() const = 0;
    virtual int32_t QUORVEL_STDCALL Size() const = 0;
    virtual T* QUORVEL_STDCALL WritableData() = 0;
    // Makes the contents n units long; every implementation ignores the flag.
    virtual HRESULT QUORVEL_STDCALL SetSize(int32_t n, int32_t flag) = 0;
};

// Narrow text; holds no terminating NUL of its own and may contain NUL bytes.
struct IZkStr : IZkBuffer<char> {};
// UTF-16 text, the carrier of wide-string values.
struct IZkWStr : IZkBuffer<WCHAR16> {};
// Bytes. No object answers an identifier for it.
struct IZkBlob : IZkBuffer<unsigned char> {};

inline constexpr IID IID_IZkStr = {0x55DF03E8, 0xAE32, 0x11D3, {0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}};
inline constexpr IID IID_IFlexData = {0x55DF03F2, 0xAE32, 0x11D3, {0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}};

// Type codes. Below 0x700 bits 8 to 12 give a fixed size class.
enum FlexType : int32_t {
    FlexVoid = 0x000,
    FlexI8 = 0x100,
    FlexU8 = 0x101,
    FlexBool = 0x102,
    FlexI16 = 0x200,
    FlexU16 = 0x201,
    FlexBool16 = 0x202,
    FlexI32 = 0x300,
    FlexU32 = 0x301,
    FlexF32 = 0x302,
    FlexError = 0x305,
    FlexI64 = 0x400,
    FlexU64 = 0x401,
    FlexF64 = 0x402,
    FlexComplexF32 = 0x403,
    FlexComplexF64 = 0x501,
    FlexArray = 0x800,
    FlexCluster = 0x801,
    FlexString = 0x900,
    FlexBlob = 0x901,
    FlexFlexData = 0x902,
    FlexTypeDesc = 0x903,
    FlexWString = 0xA00,
};

// Header item ids with a meaning.
inline constexpr int32_t FlexAttrNamed = 2;
inline constexpr int32_t FlexAttrName = 3;

struct IFlexData : IUnknown {
    virtual HRESULT QUORVEL_STDCALL Reserved3(void*) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved4() = 0;
    virtual HRESULT QUORVEL_STDCALL SetBool(int32_t value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetBool(int32_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetI32(int32_t value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetI32(int32_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetUI32(uint32_t value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetUI32(uint32_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetI64(int64_t value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetI64(int64_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetUI64(uint64_t value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetUI64(uint64_t* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetF64(double value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetF64(double* out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetComplexF32(float re, float im) = 0;
    virtual HRESULT QUORVEL_STDCALL GetComplexF32(float* re, float* im) = 0;
    virtual HRESULT QUORVEL_STDCALL SetComplexF64(double re, double im) = 0;
    virtual HRESULT QUORVEL_STDCALL GetComplexF64(double* re, double* im) = 0;
    virtual HRESULT QUORVEL_STDCALL SetString(IZkStr* value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetString(IZkStr* receiver) = 0;
    virtual HRESULT QUORVEL_STDCALL SetWString(IZkWStr* value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetWString(IZkWStr* receiver) = 0;
    virtual HRESULT QUORVEL_STDCALL SetBlob(IZkBlob* value) = 0;
    virtual HRESULT QUORVEL_STDCALL GetBlob(IZkBlob* receiver) = 0;
    virtual HRESULT QUORVEL_STDCALL SetFlexData(IFlexData* src) = 0;
    virtual HRESULT QUORVEL_STDCALL GetFlexData(IFlexData* dst) = 0;
    virtual HRESULT QUORVEL_STDCALL Unflatten(IZkBlob* src) = 0;
    virtual HRESULT QUORVEL_STDCALL Flatten(IZkBlob* dst) = 0;
    virtual HRESULT QUORVEL_STDCALL Read(ISequentialStream* stream) = 0;
    virtual HRESULT QUORVEL_STDCALL Write(ISequentialStream* stream) = 0;
    virtual HRESULT QUORVEL_STDCALL SetType(int32_t code) = 0;
    virtual int32_t QUORVEL_STDCALL GetType() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved35(void*) = 0;
    // The count and the two trailing arguments are not read.
    virtual HRESULT QUORVEL_STDCALL SetScalarArray(int32_t code, int32_t ndims, const int32_t* dims, int32_t count,
                                                   const void* data, int32_t, int32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL GetScalarArray(int32_t wanted, int32_t bufferBytes, void* buffer, int32_t,
                                                   int32_t) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved38(void*, void*, void*) = 0;
    virtual int32_t QUORVEL_STDCALL GetNumDims() = 0;
    virtual int32_t QUORVEL_STDCALL GetNumElements() = 0;
    virtual int32_t QUORVEL_STDCALL GetDimSize(int32_t dim) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved42(void*, void*) = 0;
    virtual HRESULT QUORVEL_STDCALL CreateElementIterator(IFlexData** out) = 0;
    virtual HRESULT QUORVEL_STDCALL SetAttribute(IZkStr* name, IFlexData* value) = 0;
    // S_OK or S_FALSE.
    virtual HRESULT QUORVEL_STDCALL HasAttribute(IZkStr* name) = 0;
    virtual HRESULT QUORVEL_STDCALL RemoveAttribute(IZkStr* name) = 0;
    virtual HRESULT QUORVEL_STDCALL RemoveAllAttributes() = 0;
    // S_FALSE for an absent attribute; *out is handed out all the same.
    virtual HRESULT QUORVEL_STDCALL GetAttribute(IZkStr* name, IFlexData** out) = 0;
    virtual HRESULT QUORVEL_STDCALL GetAttributeById(int32_t id, IFlexData** out) = 0;
    virtual HRESULT QUORVEL_STDCALL CreateAttributeIterator(IFlexData** out) = 0;
};

// The iterators' face: IFlexData plus the two moves. No identifier of its own.
struct IFlexDataItr : IFlexData {
    virtual HRESULT QUORVEL_STDCALL Reset() = 0;
    virtual HRESULT QUORVEL_STDCALL Skip(int32_t n) = 0;
};
