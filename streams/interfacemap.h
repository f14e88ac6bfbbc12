// The interface map of the stream library's reference-counted helper objects
// (the attribute wrapper of a filter, the event-to-value filter) and the
// QueryInterface and AddRef bodies they share.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>

#include "quorvel/com.h"

struct InterfaceIdLess {
    bool operator()(const IID& a, const IID& b) const { return std::memcmp(&a, &b, sizeof(IID)) < 0; }
};

// Only the identifiers listed are answered; IUnknown is no exception.
using InterfaceMap = std::map<IID, IUnknown*, InterfaceIdLess>;

// Found: *out := the mapped pointer with one more reference on the object
// whose count is given, S_OK. Otherwise *out := null, E_NOINTERFACE.
HRESULT InterfaceMapQueryInterface(const InterfaceMap& map, int32_t* count, REFIID iid, void** out);

// Increments under the reference-count lock; the new count.
uint32_t InterfaceMapAddRef(int32_t* count);
