// A stand-in for a subtrace's attribute face: answers IGetAttribute from a
// CPqFlex as the library's implementations must, and counts its references so
// that tests see every one given back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/getattribute.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"
#include "zkcom/zkstr.h"

class AttributeSource : public IGetAttribute {
public:
    explicit AttributeSource(IFlexData* set) : set_(set) {}

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QUORVEL_STDCALL AddRef() override { return static_cast<uint32_t>(++count); }
    ULONG QUORVEL_STDCALL Release() override { return static_cast<uint32_t>(--count); }

    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override
    {
        auto* value = new CPqFlex;
        HRESULT hr = S_OK;
        if (!name) {
            hr = set_->GetFlexData(value);
        } else {
            value->Release();
            CZkCStr key(name);
            IFlexData* found = nullptr;
            hr = set_->GetAttribute(&key, &found);
            if (hr != S_OK) {
                found->Release();
                return hr == S_FALSE ? QUORVEL_E_NOTFOUND : hr;
            }
            *out = found;
            return S_OK;
        }
        *out = value;
        return hr;
    }

    int count = 0;

private:
    IFlexData* set_;
};

// Builders for test sets: each stores a copy under name.
inline void PutF64(IFlexData* set, const char* name, double value)
{
    CPqFlex v;
    v.SetF64(value);
    IFlexDataPtr(set).SetAttribute(name, &v);
}

inline void PutI32(IFlexData* set, const char* name, int32_t value)
{
    CPqFlex v;
    v.SetI32(value);
    IFlexDataPtr(set).SetAttribute(name, &v);
}

inline void PutU64(IFlexData* set, const char* name, uint64_t value)
{
    CPqFlex v;
    v.SetUI64(value);
    IFlexDataPtr(set).SetAttribute(name, &v);
}

inline void PutString(IFlexData* set, const char* name, const char* value)
{
    CZkCStr text(value);
    CPqFlex v;
    v.SetString(&text);
    IFlexDataPtr(set).SetAttribute(name, &v);
}

inline void PutStrings(IFlexData* set, const char* name, std::vector<const char*> strings)
{
    CPqFlex v;
    IFlexDataPtr(&v).SetStringArray(const_cast<char**>(strings.data()), static_cast<int32_t>(strings.size()));
    IFlexDataPtr(set).SetAttribute(name, &v);
}

template <class E>
void PutArray(IFlexData* set, const char* name, int32_t code, const std::vector<E>& elements)
{
    CPqFlex v;
    const int32_t dims[1] = {static_cast<int32_t>(elements.size())};
    IFlexDataPtr(&v).SetScalarArray(code, 1, dims, dims[0], elements.data());
    IFlexDataPtr(set).SetAttribute(name, &v);
}

// Runs body and gives the code and context of the Exception it raised, or
// S_OK and "".
template <class Body>
std::pair<HRESULT, std::string> Raised(Body&& body)
{
    try {
        body();
    } catch (const Exception& e) {
        return {e.code(), e.what()};
    }
    return {S_OK, ""};
}
