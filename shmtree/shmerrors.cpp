/*
 * Defines the process-wide tree lock and the throwers behind the pools' failed checks.
 */
#include "shmtree/shmerrors.h"

CriticalSection treeLock;

void ThrowBadAllocation()
{
    throw PoolExhausted();
}

void ThrowInvalidIndex()
{
    throw std::runtime_error("invalid index");
}

void ThrowNullPointer()
{
    throw std::runtime_error("NULL pointer");
}
