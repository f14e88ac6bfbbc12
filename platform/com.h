// The COM services the library calls on: the process-wide task allocator, the
// length-prefixed UTF-16 strings (BSTR) and GUID generation.
#pragma once

#include <cstddef>
#include <functional>

#include "quorvel/com.h"

// The IMalloc-like task allocator: one process-wide instance.
struct ITaskAllocator {
    virtual void* Alloc(size_t size) = 0;
    virtual void* Realloc(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;
};

ITaskAllocator* GetTaskAllocator();
// Tests replace the allocator to see failures; nullptr restores the default.
void SetTaskAllocator(ITaskAllocator* allocator);

// In a namespace of their own: on Windows quorvel/com.h brings the system's
// functions and BSTR of the same names.
namespace Com {

// A BSTR points just past a 32-bit byte count and ends with a NUL unit.
using BSTR = WCHAR16*;
BSTR SysAllocStringLen(const WCHAR16* text, uint32_t length);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

// 16 random bytes from the kernel's random source with the version-4 bits set.
HRESULT CoCreateGuid(GUID* guid);

} // namespace Com

// Tests replace the source; an empty function restores the kernel's.
void SetGuidSource(std::function<HRESULT(GUID*)> source);
