/*
 * Looks interface identifiers up in a map the caller supplies and counts references on a counter
 * the caller passes, keeping no state itself.
 */
#include "streams/interfacemap.h"

#include "foundation/refcount.h"

HRESULT InterfaceMapQueryInterface(const InterfaceMap& map, int32_t* count, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    const auto found = map.find(iid);
    if (found == map.end()) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = found->second;
    LockedIncrement(count);
    return S_OK;
}

uint32_t InterfaceMapAddRef(int32_t* count) { return LockedAddRef(count); }
