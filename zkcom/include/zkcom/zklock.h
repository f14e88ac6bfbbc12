// The component library's mutex: one critical section per object, not
// re-entrant (taking it twice on one thread is reported to the assertion
// hook).
#pragma once

#include <cstdint>

class CZkMutex {
public:
    CZkMutex();
    virtual ~CZkMutex();
    CZkMutex(const CZkMutex&) = delete;
    CZkMutex& operator=(const CZkMutex&) = delete;

    void Lock();
    void Unlock();

private:
    struct Block;
    Block* block_;
};

// The process-wide module lock, created at load time.
CZkMutex* ZkModuleLock();
