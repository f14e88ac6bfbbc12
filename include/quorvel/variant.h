// The variant value's cell and the dynamic-data library (libquorvel_dyndata)
// that keeps its strings, vectors and dictionaries: type codes, the 16-byte
// cell, the storage-object interfaces, and the library's exported functions
// (allocator, storage-object factories, name-to-index maps). The value class
// built on the cell is quorvel/vardata.h; hosts normally use that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorvel/com.h"

#if defined(__GNUC__)
#define QUORVEL_DYNDATA_API extern "C" __attribute__((visibility("default")))
#else
#define QUORVEL_DYNDATA_API extern "C"
#endif

inline constexpr uint32_t VD_EMPTY = 0;
inline constexpr uint32_t VD_NULL = 1;
inline constexpr uint32_t VD_BOOL = 2;
inline constexpr uint32_t VD_DOUBLE = 3;
inline constexpr uint32_t VD_U64 = 4;
inline constexpr uint32_t VD_GUTS = 0x1000;      // the payload holds a storage object
inline constexpr uint32_t VD_CONTAINER = 0x2000; // the object is a vector of cells
inline constexpr uint32_t VD_ANSISTRING = 0x1005;
inline constexpr uint32_t VD_UNICODESTRING = 0x1006;
inline constexpr uint32_t VD_DICTIONARY = 0x100C;
inline constexpr uint32_t VD_VECTOR = 0x3007;

struct IVarGuts;

// A cell is 16 bytes on every build: the type word (its low 16 bits the type
// code), a zero word, and an 8-byte payload holding a double, a u64, a bool
// in its low byte, or a storage-object pointer widened to 64 bits. A cell
// whose type has VD_GUTS and whose object is not null owns one reference to
// it. Cells live only in memory; they are never written to files.
struct alignas(8) VarCell {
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
    double number() const
    {
        double d;
        std::memcpy(&d, &payload, sizeof d);
        return d;
    }
};
static_assert(sizeof(VarCell) == 16 && alignof(VarCell) == 8);
static_assert(offsetof(VarCell, type) == 0 && offsetof(VarCell, reserved) == 4 && offsetof(VarCell, payload) == 8);
static_assert(sizeof(void*) <= sizeof(uint64_t));

// Slots 0 to 5, common to every storage object.
struct IVarGuts : IUnknown {
    virtual bool QUORVEL_STDCALL ToBool() = 0;
    virtual double QUORVEL_STDCALL ToDouble() = 0;
    // Negative, 0 or positive; other is an object of the same type code.
    virtual int32_t QUORVEL_STDCALL Compare(IVarGuts* other) = 0;
};

// Strings read as numbers by their leading decimal number (0 when there is
// none); as bools, "on" and "true" (any case) and non-zero numbers are true.
struct IAnsiStringGuts : IVarGuts {
    virtual const char* QUORVEL_STDCALL Text() = 0;
    virtual uint32_t QUORVEL_STDCALL Length() = 0; // bytes
};

struct IUnicodeStringGuts : IVarGuts {
    virtual const WCHAR16* QUORVEL_STDCALL Text() = 0;
    virtual uint32_t QUORVEL_STDCALL Length() = 0; // UTF-16 units
};

// A vector is no number: false and 0.0. It orders by its elements, then by
// its length.
struct IVectorGuts : IVarGuts {
    // *out (an owned cell) := element index; VD_NULL at or past the end.
    virtual void QUORVEL_STDCALL GetElement(VarCell* out, int32_t index) = 0;
    // Grows the vector as needed, the elements in between VD_NULL.
    // E_INVALIDARG for a negative index, E_OUTOFMEMORY.
    virtual HRESULT QUORVEL_STDCALL SetElement(int32_t index, const VarCell* value) = 0;
    virtual uint32_t QUORVEL_STDCALL Count() = 0;
    // A new object with copies of the elements; null when memory runs out.
    virtual IVectorGuts* QUORVEL_STDCALL Clone() = 0;
};

// A map from wide-text keys (compared by code unit) to values. The library
// calls only clone, text and count; slots 8 to 13 are kept free so that those
// stand where it calls them. Like a vector, no number; ordered by entries.
struct IVarDataDictionary : IVarGuts {
    virtual HRESULT QUORVEL_STDCALL SetEntry(const WCHAR16* key, const VarCell* value) = 0;
    // false, and *out untouched, when the key is absent.
    virtual bool QUORVEL_STDCALL GetEntry(const WCHAR16* key, VarCell* out) = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved8() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved9() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved10() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved11() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved12() = 0;
    virtual HRESULT QUORVEL_STDCALL Reserved13() = 0;
    virtual IVarDataDictionary* QUORVEL_STDCALL Clone() = 0;
    // "{key=value; key=value}" in key order, values as text (bools on/off,
    // doubles in the general format, vectors as "[a, b]"), allocated with
    // vrd_malloc: the caller frees it with vrd_free. Null when memory runs out.
    virtual WCHAR16* QUORVEL_STDCALL Text() = 0;
    virtual uint32_t QUORVEL_STDCALL Count() = 0;
};

inline constexpr IID IID_IVectorGuts = {0xCC498481, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
inline constexpr IID IID_IAnsiStringGuts = {0xCC498482, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
inline constexpr IID IID_IUnicodeStringGuts = {0xCC498483, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};

// The narrow string's abstract face, so that the maps take any string type
// that hands out its NUL-terminated text.
class AString_Base {
public:
    virtual const char* c_str() const = 0;

protected:
    ~AString_Base() = default;
};

// A map from names to i32 indexes. Names compare without regard to letter
// case (ASCII letters folded, bytes compared unsigned).
using SIMAP = struct SIMapImpl*;

QUORVEL_DYNDATA_API void* vrd_malloc(uint32_t size);
QUORVEL_DYNDATA_API void vrd_free(void* block);

// Each gives a new object with one reference for the caller, or null when
// memory runs out. A null text makes an empty string.
QUORVEL_DYNDATA_API IAnsiStringGuts* NewAnsiGuts(const char* text);
QUORVEL_DYNDATA_API IUnicodeStringGuts* NewUnicodeGuts(const WCHAR16* text);
QUORVEL_DYNDATA_API IVectorGuts* NewVectorGuts();
QUORVEL_DYNDATA_API IVarDataDictionary* NewVarDataDictionary();

// Null when memory runs out. Find gives -1 for a name never inserted; a null
// map or name is ignored (Find: -1).
QUORVEL_DYNDATA_API SIMAP SIMapCreate();
QUORVEL_DYNDATA_API void SIMapInsert(SIMAP map, const AString_Base* name, int32_t index);
QUORVEL_DYNDATA_API int32_t SIMapFind(SIMAP map, const AString_Base* name);
QUORVEL_DYNDATA_API SIMAP SIMapCopy(SIMAP map);
QUORVEL_DYNDATA_API void SIMapDestroy(SIMAP map);

// The reference rule of cells, shared by the value class and the storage
// objects.

// dst := src: the reference on src's object is taken before dst's own is
// given back, so assigning a cell to itself is harmless.
inline void VarCellAssign(VarCell* dst, const VarCell& src)
{
    if (IVarGuts* g = src.guts())
        g->AddRef();
    IVarGuts* old = dst->guts();
    dst->type = src.type;
    dst->reserved = src.reserved;
    dst->payload = src.payload;
    if (old)
        old->Release();
}

// Gives back the object and leaves VD_NULL.
inline void VarCellClear(VarCell* cell)
{
    IVarGuts* old = cell->guts();
    cell->type = VD_NULL;
    cell->reserved = 0;
    cell->payload = 0;
    if (old)
        old->Release();
}

// The variant order: by code first, then by value; objects compare through
// their own operation. Texts compare exactly (letter case counts).
inline int32_t VarCellCompare(const VarCell& a, const VarCell& b)
{
    const int32_t ca = a.code();
    const int32_t cb = b.code();
    if (ca != cb)
        return ca - cb;
    switch (ca) {
    case 0:
    case 1:
    case 8:
        return 0;
    case VD_BOOL:
        return static_cast<int32_t>(a.payload & 0xFF) - static_cast<int32_t>(b.payload & 0xFF);
    case VD_DOUBLE: {
        const double d = a.number() - b.number();
        if (d < 0 || d != d)
            return -1;
        return d > 0 ? 1 : 0;
    }
    case VD_U64:
        return a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0);
    default: {
        // Bits beyond the code are not compared: a cell without VD_GUTS has
        // no object whatever its payload.
        IVarGuts* ga = a.guts();
        IVarGuts* gb = b.guts();
        if (ga && gb)
            return ga->Compare(gb);
        if (!ga && !gb)
            return 0;
        return ga ? 1 : -1;
    }
    }
}
