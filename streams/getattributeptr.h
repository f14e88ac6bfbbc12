// Asking for attributes from inside the library: IGetAttributeEx is the
// question as the readers' filters (plain objects, no reference counts) answer
// it; IGetAttributePtr asks either kind and raises Exception on failure,
// giving a filter a short-lived COM face (CWrapIGetAttributeEx) for the
// purpose.
#pragma once

#include <cstdint>

#include "quorvel/getattribute.h"
#include "streams/interfacemap.h"
#include "zkcom/zkcomptr.h"

class IGetAttributeEx {
public:
    // Stores the attribute (name null: the whole set) in *out and returns
    // out; failures are raised as Exception.
    virtual IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) = 0;

protected:
    // Filters are never destroyed through this face.
    ~IGetAttributeEx() = default;
};

class IGetAttributePtr : public InterfacePtr<IGetAttribute> {
public:
    using InterfacePtr<IGetAttribute>::InterfacePtr;
    using InterfacePtr<IGetAttribute>::operator=;
    IGetAttributePtr() = default;
    // Holds a new wrapper over the filter (count 1); the filter is not held
    // and must outlive this pointer and its copies. A null filter is held as
    // null.
    explicit IGetAttributePtr(IGetAttributeEx* filter);

    // The attribute into *out with a reference of its own; a failing result
    // raises Exception("IGetAttributePtr::getAttribute", code).
    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) const;
};

class CWrapIGetAttributeEx final : public IGetAttribute {
public:
    explicit CWrapIGetAttributeEx(IGetAttributeEx* filter) : filter_(filter) {}

    // Nothing is answered, IUnknown included: the map stays empty.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getAttribute(const char* name, IFlexData** out) override;

private:
    ~CWrapIGetAttributeEx() = default;
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);

    InterfaceMap map_;
    int32_t count_ = 1;
    IGetAttributeEx* filter_;
};
