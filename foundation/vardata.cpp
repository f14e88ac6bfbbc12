#include "foundation/vardata.h"

#include <bit>
#include <new>

#include "dyndata/rurevuz.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "platform/text.h"

namespace {

// An object for a non-empty text; none for a null or empty one.
IVarGuts* AnsiObject(const char* text)
{
    if (!text || !*text)
        return nullptr;
    IVarGuts* g = NewAnsiGuts(text);
    if (!g)
        throw std::bad_alloc();
    return g;
}

IVarGuts* UnicodeObject(const WCHAR16* text)
{
    if (!text || !*text)
        return nullptr;
    IVarGuts* g = NewUnicodeGuts(text);
    if (!g)
        throw std::bad_alloc();
    return g;
}

// The narrow text of a wide one, or "" when it does not convert.
std::string NarrowOf(const WCHAR16* text)
{
    auto narrow = Utf16ToMultiByte(text, WideLength(text));
    return narrow ? *narrow : std::string();
}

} // namespace

double U64NanosecondsToDays(uint64_t nanoseconds)
{
    const int width = std::bit_width(nanoseconds);
    if (width > 53)
        nanoseconds &= ~((uint64_t{1} << (width - 53)) - 1);
    return static_cast<double>(nanoseconds) / 86400000000000.0;
}

VarData::VarData(const char* text) { setGuts(VD_ANSISTRING, AnsiObject(text)); }

VarData::VarData(const WCHAR16* text) { setGuts(VD_UNICODESTRING, UnicodeObject(text)); }

VarData::VarData(const VarData& other) : VarCell(other)
{
    if (IVarGuts* g = guts())
        g->AddRef();
}

VarData::~VarData()
{
    if (IVarGuts* g = guts())
        g->Release();
}

VarData& VarData::operator=(const VarData& other)
{
    if (this != &other)
        VarCellAssign(this, other);
    return *this;
}

void VarData::Clear() { VarCellClear(this); }

void VarData::SetBool(bool value)
{
    Clear();
    type = VD_BOOL;
    payload = value ? 1 : 0;
}

void VarData::SetDouble(int value) { SetDouble(static_cast<double>(value)); }

void VarData::SetDouble(double value)
{
    Clear();
    type = VD_DOUBLE;
    payload = std::bit_cast<uint64_t>(value);
}

void VarData::SetU64(uint64_t value)
{
    Clear();
    type = VD_U64;
    payload = value;
}

void VarData::SetAnsiString(const char* text)
{
    IVarGuts* g = AnsiObject(text); // before Clear: the text may be our own
    Clear();
    setGuts(VD_ANSISTRING, g);
}

void VarData::SetUnicodeString(const WCHAR16* text)
{
    IVarGuts* g = UnicodeObject(text);
    Clear();
    setGuts(VD_UNICODESTRING, g);
}

void VarData::MakeDictionary(VarData* out)
{
    if (!out)
        return;
    IVarGuts* g = NewVarDataDictionary();
    if (!g)
        throw std::bad_alloc();
    out->Clear();
    out->setGuts(VD_DICTIONARY, g);
}

bool VarData::GetU64(uint64_t* out) const
{
    if (code() != VD_U64)
        return false;
    if (out)
        *out = payload;
    return true;
}

bool VarData::GetAnsiString(const char** out) const
{
    if (code() != VD_ANSISTRING)
        return false;
    IVarGuts* g = guts();
    const char* text = "";
    if (g) {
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

bool VarData::GetUnicodeString(const WCHAR16** out) const
{
    if (code() != VD_UNICODESTRING)
        return false;
    IVarGuts* g = guts();
    const WCHAR16* text = u"";
    if (g) {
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

const WCHAR16* VarData::UnicodeText() const
{
    const WCHAR16* text = nullptr;
    return GetUnicodeString(&text) ? text : nullptr;
}

uint32_t VarData::Size() const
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

bool VarData::ToBool() const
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

double VarData::ToDouble() const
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

VarData VarData::GetElement(int32_t index) const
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

VarData VarData::GetElement2D(int32_t i, int32_t j) const { return GetElement(i).GetElement(j); }

void VarData::SetElement(int32_t index, VarData element)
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

void VarData::SetElement2D(int32_t i, int32_t j, VarData element)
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

bool VarData::IsShared() const
{
    IVarGuts* g = guts();
    if (!g)
        return false;
    g->AddRef();
    return g->Release() > 1;
}

void VarData::MakeUnique()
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

int32_t VarData::Compare(const VarData& other) const { return VarCellCompare(*this, other); }

void VarData::ChangeType(uint16_t target)
{
    if (code() == target)
        return;
    if (target != VD_ANSISTRING)
        throw Exception("VarData::ChangeType", DISP_E_TYPEMISMATCH);
    VarData result;
    switch (code()) {
    case VD_UNICODESTRING: {
        const WCHAR16* text = UnicodeText();
        result.SetAnsiString(text ? NarrowOf(text).c_str() : "");
        break;
    }
    case VD_BOOL:
        result.SetAnsiString(ToBool() ? "on" : "off");
        break;
    case VD_DOUBLE: {
        char buffer[32];
        FormatArgs args{number(), buffer, sizeof buffer};
        FormatValue(args);
        result.SetAnsiString(buffer);
        break;
    }
    case VD_DICTIONARY: {
        std::string narrow;
        if (IVarGuts* g = guts()) {
            WCHAR16* text = static_cast<IVarDataDictionary*>(g)->Text();
            if (!text)
                throw std::bad_alloc();
            narrow = NarrowOf(text);
            vrd_free(text);
        }
        result.SetAnsiString(narrow.c_str());
        break;
    }
    default:
        result.SetAnsiString(nullptr);
        break;
    }
    *this = result;
}
