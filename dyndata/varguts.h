// The variant storage objects of the dynamic-data library: reference-counted
// string, vector and dictionary objects, and the value cell they hold.
//
// Layering: the program's variant (VarData) lives above this library, yet the
// vector and dictionary objects must keep, copy and compare variant values.
// So the value's layout is defined here, as VarCell, and VarData derives from
// it: a VarData* is a VarCell*. The cell helpers below carry the reference
// rule that both sides share (a cell whose type has VD_GUTS and whose object
// is not null owns one reference to it).
//
// A cell is 16 bytes: the type word, a zero word, and an 8-byte payload that
// holds a double, a u64, a bool in its low byte, or an object pointer of the
// 64-bit build. Cells live only in memory; they are never written to files.
#pragma once

#include <bit>
#include <cstdint>

#include "quorvel/com.h"

inline constexpr uint32_t VD_EMPTY = 0;
inline constexpr uint32_t VD_NULL = 1;
inline constexpr uint32_t VD_BOOL = 2;
inline constexpr uint32_t VD_DOUBLE = 3;
inline constexpr uint32_t VD_U64 = 4;
inline constexpr uint32_t VD_GUTS = 0x1000;
inline constexpr uint32_t VD_CONTAINER = 0x2000;
inline constexpr uint32_t VD_ANSISTRING = 0x1005;
inline constexpr uint32_t VD_UNICODESTRING = 0x1006;
inline constexpr uint32_t VD_DICTIONARY = 0x100C;
inline constexpr uint32_t VD_VECTOR = 0x3007;

struct IVarGuts;

struct VarCell {
    uint32_t type = VD_EMPTY;
    uint32_t reserved = 0;
    uint64_t payload = 0;

    uint16_t code() const { return static_cast<uint16_t>(type & 0xFFFF); }
    IVarGuts* guts() const
    {
        return (type & VD_GUTS) ? reinterpret_cast<IVarGuts*>(static_cast<uintptr_t>(payload)) : nullptr;
    }
    void setGuts(uint32_t gutsType, IVarGuts* object)
    {
        type = gutsType;
        payload = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
    }
    double number() const { return std::bit_cast<double>(payload); }
};
static_assert(sizeof(VarCell) == 16);
static_assert(sizeof(void*) <= sizeof(uint64_t));

// dst := src: the reference on src's object is taken before dst's own is
// given back, so assigning a cell to itself is harmless.
void VarCellAssign(VarCell* dst, const VarCell& src);
// Gives back the object and leaves VD_NULL.
void VarCellClear(VarCell* cell);
// The variant order: by code first, then by value; objects compare through
// their own operation. Texts compare exactly (letter case counts).
int32_t VarCellCompare(const VarCell& a, const VarCell& b);

// Slots 0 to 5, common to every storage object.
struct IVarGuts : IUnknown {
    virtual bool ToBool() = 0;
    virtual double ToDouble() = 0;
    // Negative, 0 or positive; other is an object of the same type code.
    virtual int32_t Compare(IVarGuts* other) = 0;
};

// Strings read as numbers by their leading decimal number (0 when there is
// none); as bools, "on" and "true" (any case) and non-zero numbers are true.
struct IAnsiStringGuts : IVarGuts {
    virtual const char* Text() = 0;
    virtual uint32_t Length() = 0; // bytes
};

struct IUnicodeStringGuts : IVarGuts {
    virtual const WCHAR16* Text() = 0;
    virtual uint32_t Length() = 0; // UTF-16 units
};

// A vector is no number: false and 0.0. It orders by its elements, then by
// its length.
struct IVectorGuts : IVarGuts {
    // *out (an owned cell) := element index; VD_NULL at or past the end.
    virtual void GetElement(VarCell* out, int32_t index) = 0;
    // Grows the vector as needed, the elements in between VD_NULL.
    // E_INVALIDARG for a negative index, E_OUTOFMEMORY.
    virtual HRESULT SetElement(int32_t index, const VarCell* value) = 0;
    virtual uint32_t Count() = 0;
    // A new object with copies of the elements; null when memory runs out.
    virtual IVectorGuts* Clone() = 0;
};

// A map from wide-text keys (compared by code unit) to values. The program
// calls only clone, text and count; slots 8 to 13 are kept free so that those
// stand where it calls them. Like a vector, no number; ordered by entries.
struct IVarDataDictionary : IVarGuts {
    virtual HRESULT SetEntry(const WCHAR16* key, const VarCell* value) = 0;
    // false, and *out untouched, when the key is absent.
    virtual bool GetEntry(const WCHAR16* key, VarCell* out) = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    virtual IVarDataDictionary* Clone() = 0;
    // "{key=value; key=value}" in key order, values as text (bools on/off,
    // doubles in the general format, vectors as "[a, b]"), allocated with
    // vrd_malloc: the caller frees it with vrd_free. Null when memory runs out.
    virtual WCHAR16* Text() = 0;
    virtual uint32_t Count() = 0;
};

inline constexpr IID IID_IVectorGuts = {0xCC498481, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
inline constexpr IID IID_IAnsiStringGuts = {0xCC498482, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
inline constexpr IID IID_IUnicodeStringGuts = {0xCC498483, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};

// Each gives a new object with one reference for the caller, or null when
// memory runs out. A null text makes an empty string.
IAnsiStringGuts* NewAnsiGuts(const char* text);
IUnicodeStringGuts* NewUnicodeGuts(const WCHAR16* text);
IVectorGuts* NewVectorGuts();
IVarDataDictionary* NewVarDataDictionary();
