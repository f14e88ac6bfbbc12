// The dynamic-data library's allocator as the allocator of the program's
// strings. The allocator itself, the name-to-index maps and the storage
// objects are declared in quorvel/variant.h; the request formats in
// dyndata/requestformats.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "quorvel/variant.h"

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

