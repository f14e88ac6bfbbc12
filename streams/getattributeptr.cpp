/*
 * Bridges two error styles for attribute queries: the pointer turns failing HRESULTs into
 * exceptions, and the wrapper turns a filter's exceptions back into HRESULTs.
 */
#include "streams/getattributeptr.h"

#include "foundation/refcount.h"

IGetAttributePtr::IGetAttributePtr(IGetAttributeEx* filter)
{
    // Attach takes over the wrapper's initial count of 1; an added reference would leak it.
    if (filter)
        Attach(new CWrapIGetAttributeEx(filter));
}

IFlexDataPtr* IGetAttributePtr::getAttribute(IFlexDataPtr* out, const char* name) const
{
    if (!out)
        throw Exception("IGetAttributePtr::getAttribute", E_POINTER);
    IFlexData* value = nullptr;
    const HRESULT hr = (*this)->getAttribute(name, &value);
    IFlexDataPtr taken;
    // An implementation may hand out an object even with a failure.
    taken.Attach(value);
    // Throwing before the assignment leaves *out unchanged, while taken releases any object that
    // came with the failure.
    if (FAILED(hr))
        throw Exception("IGetAttributePtr::getAttribute", hr);
    *out = taken.Get();
    return out;
}

HRESULT CWrapIGetAttributeEx::QueryInterface(REFIID iid, void** out)
{
    return InterfaceMapQueryInterface(map_, &count_, iid, out);
}

ULONG CWrapIGetAttributeEx::AddRef() { return InterfaceMapAddRef(&count_); }

ULONG CWrapIGetAttributeEx::Release() { return LockedRelease(this, &count_); }

HRESULT CWrapIGetAttributeEx::getAttribute(const char* name, IFlexData** out)
{
    if (!out)
        return E_POINTER;
    return InterfaceCall([&] {
        IFlexDataPtr value;
        filter_->getAttribute(&value, name);
        // value dies with the lambda, so the caller needs its own reference.
        return value.CopyTo(out);
    });
}
