// VarData: the variant value of the administrative side (table cells, lists
// of trace names and subtrace ids, query results). Strings, vectors and
// dictionaries live in reference-counted storage objects of the dynamic-data
// library; copies share the object, and a shared vector or dictionary is
// copied before it changes.
//
// The value's words are the dynamic-data library's VarCell (dyndata/varguts.h):
// type, then an 8-byte payload in place of the 32-bit lo and hi, so that it
// holds an object pointer of the 64-bit build. A VarData is a VarCell, which
// is how the vector and dictionary objects keep values. It lives in memory
// only.
#pragma once

#include <cstdint>

#include "dyndata/varguts.h"
#include "quorvel/com.h"

class VarData : public VarCell {
public:
    VarData() = default; // VD_EMPTY
    VarData(const char* text);
    VarData(const WCHAR16* text);
    VarData(const VarData& other);
    ~VarData();

    VarData& operator=(const VarData& other);
    VarData& Assign(const VarData& other) { return *this = other; }

    // Gives back the object; the value becomes VD_NULL.
    void Clear();
    void SetBool(bool value);
    void SetDouble(int value);
    void SetDouble(double value);
    void SetU64(uint64_t value);
    // A null or empty text stores no object.
    void SetAnsiString(const char* text);
    void SetUnicodeString(const WCHAR16* text);
    static void MakeDictionary(VarData* out);

    uint32_t Type() const { return type; }
    uint16_t TypeCode() const { return code(); }
    IVarGuts* Guts() const { return guts(); }

    bool GetU64(uint64_t* out) const;
    bool GetAnsiString(const char** out) const;
    bool GetUnicodeString(const WCHAR16** out) const;
    const WCHAR16* UnicodeText() const;
    // Characters of a string, entries of a dictionary, elements of a vector.
    uint32_t Size() const;
    bool ToBool() const;
    double ToDouble() const;

    // A copy of the element; VD_NULL when this is no vector or the index lies
    // outside it.
    VarData GetElement(int32_t index) const;
    VarData GetElement2D(int32_t i, int32_t j) const;
    // A value that is no vector becomes one whose element 0 is the old value.
    void SetElement(int32_t index, VarData element);
    // The cell write of tables: a value equal to the present one changes
    // nothing, so no shared row or grid is copied for it.
    void SetElement2D(int32_t i, int32_t j, VarData element);
    bool IsShared() const;
    // Copy on write for vectors and dictionaries; strings are never changed
    // in place.
    void MakeUnique();

    // By type code first, then by value; texts compare exactly.
    int32_t Compare(const VarData& other) const;
    // Only VD_ANSISTRING is a target (another raises DISP_E_TYPEMISMATCH);
    // the same code leaves the value as it is.
    void ChangeType(uint16_t target);
    void ChangeTypeIfDifferent(uint16_t target)
    {
        if (code() != target)
            ChangeType(target);
    }
};
static_assert(sizeof(VarData) == sizeof(VarCell));

// A VD_U64 count of nanoseconds in days; the integer keeps its 53 most
// significant bits, the rest dropped, before it becomes a double.
double U64NanosecondsToDays(uint64_t nanoseconds);
