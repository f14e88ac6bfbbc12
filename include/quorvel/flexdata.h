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
    virtual const T* Data() const = 0;
    virtual int32_t Size() const = 0;
    virtual T* WritableData() = 0;
    // Makes the contents n units long; every implementation ignores the flag.
    virtual HRESULT SetSize(int32_t n, int32_t flag) = 0;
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
    virtual HRESULT Reserved3(void*) = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT SetBool(int32_t value) = 0;
    virtual HRESULT GetBool(int32_t* out) = 0;
    virtual HRESULT SetI32(int32_t value) = 0;
    virtual HRESULT GetI32(int32_t* out) = 0;
    virtual HRESULT SetUI32(uint32_t value) = 0;
    virtual HRESULT GetUI32(uint32_t* out) = 0;
    virtual HRESULT SetI64(int64_t value) = 0;
    virtual HRESULT GetI64(int64_t* out) = 0;
    virtual HRESULT SetUI64(uint64_t value) = 0;
    virtual HRESULT GetUI64(uint64_t* out) = 0;
    virtual HRESULT SetF64(double value) = 0;
    virtual HRESULT GetF64(double* out) = 0;
    virtual HRESULT SetComplexF32(float re, float im) = 0;
    virtual HRESULT GetComplexF32(float* re, float* im) = 0;
    virtual HRESULT SetComplexF64(double re, double im) = 0;
    virtual HRESULT GetComplexF64(double* re, double* im) = 0;
    virtual HRESULT SetString(IZkStr* value) = 0;
    virtual HRESULT GetString(IZkStr* receiver) = 0;
    virtual HRESULT SetWString(IZkWStr* value) = 0;
    virtual HRESULT GetWString(IZkWStr* receiver) = 0;
    virtual HRESULT SetBlob(IZkBlob* value) = 0;
    virtual HRESULT GetBlob(IZkBlob* receiver) = 0;
    virtual HRESULT SetFlexData(IFlexData* src) = 0;
    virtual HRESULT GetFlexData(IFlexData* dst) = 0;
    virtual HRESULT Unflatten(IZkBlob* src) = 0;
    virtual HRESULT Flatten(IZkBlob* dst) = 0;
    virtual HRESULT Read(ISequentialStream* stream) = 0;
    virtual HRESULT Write(ISequentialStream* stream) = 0;
    virtual HRESULT SetType(int32_t code) = 0;
    virtual int32_t GetType() = 0;
    virtual HRESULT Reserved35(void*) = 0;
    // The count and the two trailing arguments are not read.
    virtual HRESULT SetScalarArray(int32_t code, int32_t ndims, const int32_t* dims, int32_t count, const void* data,
                                   int32_t, int32_t) = 0;
    virtual HRESULT GetScalarArray(int32_t wanted, int32_t bufferBytes, void* buffer, int32_t, int32_t) = 0;
    virtual HRESULT Reserved38(void*, void*, void*) = 0;
    virtual int32_t GetNumDims() = 0;
    virtual int32_t GetNumElements() = 0;
    virtual int32_t GetDimSize(int32_t dim) = 0;
    virtual HRESULT Reserved42(void*, void*) = 0;
    virtual HRESULT CreateElementIterator(IFlexData** out) = 0;
    virtual HRESULT SetAttribute(IZkStr* name, IFlexData* value) = 0;
    // S_OK or S_FALSE.
    virtual HRESULT HasAttribute(IZkStr* name) = 0;
    virtual HRESULT RemoveAttribute(IZkStr* name) = 0;
    virtual HRESULT RemoveAllAttributes() = 0;
    // S_FALSE for an absent attribute; *out is handed out all the same.
    virtual HRESULT GetAttribute(IZkStr* name, IFlexData** out) = 0;
    virtual HRESULT GetAttributeById(int32_t id, IFlexData** out) = 0;
    virtual HRESULT CreateAttributeIterator(IFlexData** out) = 0;
};

// The iterators' face: IFlexData plus the two moves. No identifier of its own.
struct IFlexDataItr : IFlexData {
    virtual HRESULT Reset() = 0;
    virtual HRESULT Skip(int32_t n) = 0;
};
