// The reference count and object lifetime shared by the storage objects.
#pragma once

#include <atomic>
#include <string>

#include "dyndata/varguts.h"

namespace vrd {

// Values on different threads may share an object, so the count is atomic;
// the object's content is never written while it is shared.
template <class Interface>
class GutsBase : public Interface {
public:
    GutsBase() = default;
    GutsBase(const GutsBase&) = delete;
    GutsBase& operator=(const GutsBase&) = delete;

    ULONG QUORVEL_STDCALL AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG QUORVEL_STDCALL Release() override
    {
        const uint32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    virtual ~GutsBase() = default;

    // Answers IUnknown and the one identifier of the object's interface.
    HRESULT answer(REFIID iid, const IID* own, void** object)
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || (own && iid == *own)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<uint32_t> refs_{1};
};

// A cell as text, for the dictionary's text: appended to out.
void AppendCellText(std::u16string& out, const VarCell& cell);

} // namespace vrd
