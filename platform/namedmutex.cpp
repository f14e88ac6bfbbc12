/*
 * Places a process-shared pthread mutex in a named shared object and hands out handles that point
 * into its mapping. Creation passes InitRecord and CheckRecord to OpenSharedObject, which runs the
 * first on a fresh object and the second on one that another process already holds. Waiting and
 * releasing then touch only the pthread mutex, and closing gives back the handle's share of the
 * object.
 */
#include "platform/namedmutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/namedobjects.h"

struct NamedMutex {
    pthread_mutex_t* mutex;
    SharedObject* object;
};

namespace {

// The magic carries the size of the pthread type, so a process of another
// build never uses a record laid out differently.
constexpr uint64_t kMagic = 0x515255584D555400ull | sizeof(pthread_mutex_t);

struct MutexRecord {
    std::atomic<uint64_t> magic;
    pthread_mutex_t mutex;
};

void InitRecord(void* address, size_t)
{
    auto* record = static_cast<MutexRecord*>(address);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&record->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // Stored last and with release order, so an opener whose acquire load sees the magic also sees
    // the initialised mutex.
    record->magic.store(kMagic, std::memory_order_release);
}

bool CheckRecord(const void* address, size_t size)
{
    if (size < sizeof(MutexRecord))
        return false;
    return static_cast<const MutexRecord*>(address)->magic.load(std::memory_order_acquire) == kMagic;
}

} // namespace

NamedMutex* CreateNamedMutex(const char* name, uint32_t fileMode, int* error)
{
    bool created;
    SharedObject* object = OpenSharedObject(name, KernelObjectKind::Mutex, sizeof(MutexRecord), fileMode, InitRecord,
                                            CheckRecord, &created, error);
    if (!object)
        return nullptr;
    auto* record = static_cast<MutexRecord*>(SharedObjectAddress(object));
    return new NamedMutex{&record->mutex, object};
}

bool WaitNamedMutex(NamedMutex* mutex)
{
    int result = pthread_mutex_lock(mutex->mutex);
    // With EOWNERDEAD the caller already holds the lock; unlocking it without marking it
    // consistent would leave the mutex unusable for good.
    if (result == EOWNERDEAD)
        result = pthread_mutex_consistent(mutex->mutex);
    return result == 0;
}

bool ReleaseNamedMutex(NamedMutex* mutex) { return pthread_mutex_unlock(mutex->mutex) == 0; }

void CloseNamedMutex(NamedMutex* mutex)
{
    if (!mutex)
        return;
    // The pthread mutex is not destroyed here, because other handles or processes may still be
    // using it.
    CloseSharedObject(mutex->object);
    delete mutex;
}
