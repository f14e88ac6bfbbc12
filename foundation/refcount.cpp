/*
 * Returns the new count as read under the lock, so two simultaneous releases cannot both see zero.
 */
#include "foundation/refcount.h"

CriticalSection refCountLock;

int32_t LockedIncrement(int32_t* count)
{
    CriticalSectionLock lock(&refCountLock);
    return ++*count;
}

int32_t LockedDecrement(int32_t* count)
{
    CriticalSectionLock lock(&refCountLock);
    return --*count;
}
