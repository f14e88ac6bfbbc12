// The dynamic-data library: allocator and name-to-index maps. Its variant
// storage objects and request formats live in their own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// The narrow string's abstract face, known to this library so that its maps
// can take the program's strings.
class AString_Base {
public:
    virtual const char* c_str() const = 0;

protected:
    ~AString_Base() = default;
};

void* vrd_malloc(uint32_t size);
void vrd_free(void* block);

// The allocator of AString and WString.
template <class T>
struct VrdAllocator {
    using value_type = T;
    VrdAllocator() noexcept = default;
    template <class U>
    VrdAllocator(const VrdAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<uint32_t>::max() / sizeof(T))
            throw std::bad_alloc();
        void* p = vrd_malloc(static_cast<uint32_t>(n * sizeof(T)));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { vrd_free(p); }
    template <class U>
    bool operator==(const VrdAllocator<U>&) const noexcept
    {
        return true;
    }
};

// A map from names to indexes. Names compare without regard to letter case
// (ASCII letters folded, bytes compared unsigned), the rule of AString.
using SIMAP = struct SIMapImpl*;

SIMAP SIMapCreate();
void SIMapInsert(SIMAP map, const AString_Base* name, int32_t index);
int32_t SIMapFind(SIMAP map, const AString_Base* name);
SIMAP SIMapCopy(SIMAP map);
void SIMapDestroy(SIMAP map);
