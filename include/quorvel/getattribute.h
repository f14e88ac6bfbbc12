// IGetAttribute: the question every object with attributes answers, asked
// through COM of the subtraces and readers handed to callers.
#pragma once

#include "quorvel/com.h"
#include "quorvel/flexdata.h"

// No identifier of its own: QueryInterface never answers for it, callers reach
// it through the interface that derives from it. No virtual destructor.
struct IGetAttribute : IUnknown {
    // name null: the whole attribute set as one value whose attributes are the
    // entries; otherwise that attribute's value, QUORVEL_E_NOTFOUND when
    // absent. *out carries one reference for the caller.
    virtual HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) = 0;
};
