#include "zkcom/zklock.h"

#include <functional>
#include <thread>

#include "platform/critsec.h"
#include "zkcom/zkcom.h"

struct CZkMutex::Block {
    CriticalSection section;
    int32_t locked = 0;
    uint32_t owner = 0;
};

namespace {

uint32_t CurrentThreadId()
{
    const auto id = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return id ? id : 1;
}

// Created when the module is loaded: takes and releases the module lock once
// so that it exists before any thread of the host can ask for it.
class ModuleLockRecord {
public:
    ModuleLockRecord()
    {
        ZK_CHECK(++instances == 1, "zklock");
        mutex = new CZkMutex;
        mutex->Lock();
        mutex->Unlock();
    }
    ~ModuleLockRecord()
    {
        delete mutex;
        mutex = nullptr;
    }
    CZkMutex* mutex = nullptr;

private:
    static inline int instances = 0;
};

ModuleLockRecord moduleLockRecord;

} // namespace

CZkMutex::CZkMutex() : block_(new Block) {}

CZkMutex::~CZkMutex() { delete block_; }

void CZkMutex::Lock()
{
    block_->section.enter();
    // Not re-entrant: a second Lock on the owning thread is a caller's fault.
    ZK_CHECK(block_->locked == 0, "zklock");
    block_->owner = CurrentThreadId();
    block_->locked = 1;
}

void CZkMutex::Unlock()
{
    block_->locked = 0;
    block_->owner = 0;
    block_->section.leave();
}

CZkMutex* ZkModuleLock() { return moduleLockRecord.mutex; }
