// VarData: the variant value of the administrative side (table cells, lists
// of trace names and subtrace ids, query results). Strings, vectors and
// dictionaries live in reference-counted storage objects of the dynamic-data
// library (quorvel/variant.h); copies share the object, and a shared vector
// or dictionary is copied before it changes.
//
// A VarData is a VarCell (16 bytes: type, then an 8-byte payload in place of
// two 32-bit words, so that it holds an object pointer of any build), which
// is how the vector and dictionary objects keep values. The value's code is
// inline here and calls only the dynamic-data library, so the library and its
// hosts share one definition. It raises Exception (quorvel/exception.h) for a
// refused element write and std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <new>

#include "quorvel/com.h"
#include "quorvel/exception.h"
#include "quorvel/variant.h"

// A VD_U64 count of nanoseconds in days; the integer keeps its 53 most
// significant bits, the rest dropped, before it becomes a double.
inline double U64NanosecondsToDays(uint64_t nanoseconds)
{
    int width = 0;
    for (uint64_t v = nanoseconds; v != 0; v >>= 1)
        ++width;
    if (width > 53)
        nanoseconds &= ~((uint64_t{1} << (width - 53)) - 1);
    return static_cast<double>(nanoseconds) / 86400000000000.0;
}

class VarData : public VarCell {
public:
    VarData() = default; // VD_EMPTY
    VarData(const char* text) { setGuts(VD_ANSISTRING, AnsiObject(text)); }
    VarData(const WCHAR16* text) { setGuts(VD_UNICODESTRING, UnicodeObject(text)); }
    VarData(const VarData& other) : VarCell(other)
    {
        if (IVarGuts* g = guts())
            g->AddRef();
    }
    ~VarData()
    {
        if (IVarGuts* g = guts())
            g->Release();
    }

    VarData& operator=(const VarData& other)
    {
        if (this != &other)
            VarCellAssign(this, other);
        return *this;
    }
    VarData& Assign(const VarData& other) { return *this = other; }

    // Gives back the object; the value becomes VD_NULL.
    void Clear() { VarCellClear(this); }
    void SetBool(bool value)
    {
        Clear();
        type = VD_BOOL;
        payload = value ? 1 : 0;
    }
    void SetDouble(int value) { SetDouble(static_cast<double>(value)); }
    void SetDouble(double value)
    {
        Clear();
        type = VD_DOUBLE;
        std::memcpy(&payload, &value, sizeof value);
    }
    void SetU64(uint64_t value)
    {
        Clear();
        type = VD_U64;
        payload = value;
    }
    // A null or empty text stores no object.
    void SetAnsiString(const char* text)
    {
        IVarGuts* g = AnsiObject(text); // before Clear: the text may be our own
        Clear();
        setGuts(VD_ANSISTRING, g);
    }
    void SetUnicodeString(const WCHAR16* text)
    {
        IVarGuts* g = UnicodeObject(text);
        Clear();
        setGuts(VD_UNICODESTRING, g);
    }
    static void MakeDictionary(VarData* out)
    {
        if (!out)
            return;
        IVarGuts* g = NewVarDataDictionary();
        if (!g)
            throw std::bad_alloc();
        out->Clear();
        out->setGuts(VD_DICTIONARY, g);
    }

    uint32_t Type() const { return type; }
    uint16_t TypeCode() const { return code(); }
    IVarGuts* Guts() const { return guts(); }

    bool GetU64(uint64_t* out) const
    {
        if (code() != VD_U64)
            return false;
        if (out)
            *out = payload;
        return true;
    }
    // The text of a VD_ANSISTRING ("" without object), valid while the value
    // holds its object; false for any other code.
    bool GetAnsiString(const char** out) const
    {
        if (code() != VD_ANSISTRING)
            return false;
        const char* text = "";
        if (IVarGuts* g = guts()) {
            IAnsiStringGuts* s = nullptr;
            if (FAILED(g->QueryInterface(IID_IAnsiStringGuts, reinterpret_cast<void**>(&s))) || !s)
                return false;
            text = s->Text();
            s->Release();
        }
        if (out)
            *out = text;
        return true;
    }
    bool GetUnicodeString(const WCHAR16** out) const
    {
        if (code() != VD_UNICODESTRING)
            return false;
        static constexpr WCHAR16 empty[1] = {};
        const WCHAR16* text = empty;
        if (IVarGuts* g = guts()) {
            IUnicodeStringGuts* s = nullptr;
            if (FAILED(g->QueryInterface(IID_IUnicodeStringGuts, reinterpret_cast<void**>(&s))) || !s)
                return false;
            text = s->Text();
            s->Release();
        }
        if (out)
            *out = text;
        return true;
    }
    const WCHAR16* UnicodeText() const
    {
        const WCHAR16* text = nullptr;
        return GetUnicodeString(&text) ? text : nullptr;
    }
    // Characters of a string, entries of a dictionary, elements of a vector.
    uint32_t Size() const
    {
        IVarGuts* g = guts();
        if (!g)
            return 0;
        switch (code()) {
        case VD_ANSISTRING:
            return static_cast<IAnsiStringGuts*>(g)->Length();
        case VD_UNICODESTRING:
            return static_cast<IUnicodeStringGuts*>(g)->Length();
        case VD_DICTIONARY:
            return static_cast<IVarDataDictionary*>(g)->Count();
        case VD_VECTOR:
            return static_cast<IVectorGuts*>(g)->Count();
        default:
            return 0;
        }
    }
    bool ToBool() const
    {
        switch (code()) {
        case VD_EMPTY:
        case VD_NULL:
        case 11:
            return false;
        case VD_BOOL:
            return (payload & 0xFF) != 0;
        case VD_DOUBLE:
            return number() != 0 && number() == number();
        case VD_U64:
            return payload != 0;
        default: {
            IVarGuts* g = guts();
            return g ? g->ToBool() : false;
        }
        }
    }
    // A VD_U64 reads as nanoseconds given in days.
    double ToDouble() const
    {
        switch (code()) {
        case VD_EMPTY:
        case VD_NULL:
        case 11:
            return 0.0;
        case VD_BOOL:
            return (payload & 0xFF) ? 1.0 : 0.0;
        case VD_DOUBLE:
            return number();
        case VD_U64:
            return U64NanosecondsToDays(payload);
        default: {
            IVarGuts* g = guts();
            return g ? g->ToDouble() : 0.0;
        }
        }
    }

    // A copy of the element; VD_NULL when this is no vector or the index lies
    // outside it.
    VarData GetElement(int32_t index) const
    {
        VarData element;
        element.type = VD_NULL;
        IVarGuts* g = guts();
        if (!(type & VD_CONTAINER) || !g)
            return element;
        IVectorGuts* v = nullptr;
        if (FAILED(g->QueryInterface(IID_IVectorGuts, reinterpret_cast<void**>(&v))) || !v)
            return element;
        v->GetElement(&element, index);
        v->Release();
        return element;
    }
    VarData GetElement2D(int32_t i, int32_t j) const { return GetElement(i).GetElement(j); }
    // A value that is no vector becomes one whose element 0 is the old value.
    void SetElement(int32_t index, VarData element)
    {
        if (!(type & VD_CONTAINER) || !guts()) {
            IVectorGuts* v = NewVectorGuts();
            if (!v)
                throw std::bad_alloc();
            VarData kept(*this);
            Clear();
            setGuts(VD_VECTOR, v);
            // A vector without object has no element to keep.
            if (!(kept.type & VD_CONTAINER)) {
                const HRESULT hr = v->SetElement(0, &kept);
                if (FAILED(hr))
                    throw Exception("VarData::SetElement", hr);
            }
        }
        MakeUnique();
        const HRESULT hr = static_cast<IVectorGuts*>(guts())->SetElement(index, &element);
        if (FAILED(hr))
            throw Exception("VarData::SetElement", hr);
    }
    // The cell write of tables: a value equal to the present one changes
    // nothing, so no shared row or grid is copied for it.
    void SetElement2D(int32_t i, int32_t j, VarData element)
    {
        VarData row = GetElement(i);
        if (row.GetElement(j).Compare(element) == 0)
            return;
        VarData null;
        null.type = VD_NULL;
        SetElement(i, null);
        row.SetElement(j, element);
        SetElement(i, row);
    }
    bool IsShared() const
    {
        IVarGuts* g = guts();
        if (!g)
            return false;
        g->AddRef();
        return g->Release() > 1;
    }
    // Copy on write for vectors and dictionaries; strings are never changed
    // in place.
    void MakeUnique()
    {
        IVarGuts* g = guts();
        if (!g || !IsShared())
            return;
        IVarGuts* copy = nullptr;
        if (type & VD_CONTAINER)
            copy = static_cast<IVectorGuts*>(g)->Clone();
        else if (code() == VD_DICTIONARY)
            copy = static_cast<IVarDataDictionary*>(g)->Clone();
        else
            return;
        if (!copy)
            throw std::bad_alloc();
        payload = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(copy));
        g->Release();
    }

    // By type code first, then by value; texts compare exactly.
    int32_t Compare(const VarData& other) const { return VarCellCompare(*this, other); }
    // Only VD_ANSISTRING is a target (another raises DISP_E_TYPEMISMATCH);
    // the same code leaves the value as it is. It needs the locale's text
    // conversion and the number format of the library, so it is defined
    // inside the library and is not for hosts.
    void ChangeType(uint16_t target);
    void ChangeTypeIfDifferent(uint16_t target)
    {
        if (code() != target)
            ChangeType(target);
    }

private:
    // An object for a non-empty text; none for a null or empty one.
    static IVarGuts* AnsiObject(const char* text)
    {
        if (!text || !*text)
            return nullptr;
        IVarGuts* g = NewAnsiGuts(text);
        if (!g)
            throw std::bad_alloc();
        return g;
    }
    static IVarGuts* UnicodeObject(const WCHAR16* text)
    {
        if (!text || !*text)
            return nullptr;
        IVarGuts* g = NewUnicodeGuts(text);
        if (!g)
            throw std::bad_alloc();
        return g;
    }
};
static_assert(sizeof(VarData) == sizeof(VarCell));
