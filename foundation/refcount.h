// Reference counts change under one process-wide lock; CriticalSectionLock
// guards the process-wide critical sections.
#pragma once

#include <cstdint>

#include "platform/critsec.h"

extern CriticalSection refCountLock;

int32_t LockedIncrement(int32_t* count);
int32_t LockedDecrement(int32_t* count);

class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* section) : section_(section) { section_->enter(); }
    ~CriticalSectionLock() { section_->leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection* section_;
};

// The AddRef and Release bodies of the program's reference-counted classes.
inline uint32_t LockedAddRef(int32_t* count) { return static_cast<uint32_t>(LockedIncrement(count)); }

template <class T>
uint32_t LockedRelease(T* object, int32_t* count)
{
    const int32_t n = LockedDecrement(count);
    if (n == 0)
        delete object;
    return static_cast<uint32_t>(n);
}
