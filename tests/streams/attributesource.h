// A stand-in for a subtrace's attribute face: answers IGetAttribute from a
// CPqFlex as the library's implementations must, and counts its references so
// that tests see every one given back.
#pragma once

#include "quorvel/getattribute.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"
#include "zkcom/zkstr.h"

class AttributeSource : public IGetAttribute {
public:
    explicit AttributeSource(IFlexData* set) : set_(set) {}

    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return static_cast<uint32_t>(++count); }
    uint32_t Release() override { return static_cast<uint32_t>(--count); }

    HRESULT getAttribute(const char* name, IFlexData** out) override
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
