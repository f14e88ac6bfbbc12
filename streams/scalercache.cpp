/*
 * Restores a raw subtrace's saved scales into a counted entry and hands that same entry to later
 * callers with the same subtrace id. getScaler reads the attributes first, then finds or builds
 * the entry under scalerLock; scale takes that lock itself for the library call. Each getScaler
 * that returned an entry needs one matching releaseScaler, because the count alone decides when
 * the library's manager is deleted.
 */
#include "streams/scalercache.h"

#include <map>

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "scaling/ravorev.h"
#include "streams/daqattributes.h"

CriticalSection scalerLock;

namespace {

// Entries left at unload are not torn down: the library's handles go with
// the process.
std::map<uint64_t, ScalerEntry*>& Entries()
{
    static std::map<uint64_t, ScalerEntry*> entries;
    return entries;
}

constexpr uint16_t kRawStream = 2;

} // namespace

ScalerEntry::ScalerEntry(int32_t size, const Buffer& info)
{
    // The library reads size bytes: never more than the stored blob holds.
    if (size < 0 || static_cast<uint32_t>(size) > info.size())
        throw Exception("ScalerEntry::ScalerEntry", E_FAIL);
    manager_ = createScalerManager();
    if (manager_ != 0)
        scales_ = restoreScalesFromString(manager_, info.data(), size, &value_);
    if (scales_ == 0 || value_ == 0) {
        // The destructor does not run for an object whose constructor throws, so the manager has
        // to be deleted here.
        if (manager_ != 0)
            deleteScalerManager(manager_);
        throw Exception("ScalerEntry::ScalerEntry", manager_ == 0 ? E_OUTOFMEMORY : E_FAIL);
    }
}

// Reached through release, which the map calls with scalerLock held, so the library call here
// takes no lock.
ScalerEntry::~ScalerEntry()
{
    if (manager_ != 0)
        deleteScalerManager(manager_);
    manager_ = 0;
}

int32_t ScalerEntry::addRef() { return ++count_; }

int32_t ScalerEntry::release()
{
    // The count is copied out because count_ no longer exists after delete this.
    const int32_t n = --count_;
    if (n == 0)
        delete this;
    return n;
}

void ScalerEntry::scale(int32_t scans, const void* raw, float* scaled)
{
    int32_t done = 0;
    {
        CriticalSectionLock lock(&scalerLock);
        done = scaleAndSetBufferAttributes(manager_, scales_, value_, scans, raw, scaled);
    }
    if (done != scans)
        throw Exception("ScalerEntry::scale", E_FAIL);
}

ScalerEntry* ScalerMap::getScaler(Subtrace* subtrace)
{
    // Everything the entry needs is read first: an attribute read may take
    // the database's named mutex, which scalerLock never joins.
    const DAQAttributes attributes(static_cast<IGetAttribute*>(subtrace));
    IFlexDataPtr value;
    if (attributes.getAttribute(&value, "streamType")->GetI32() != kRawStream)
        return nullptr;
    const int32_t size = attributes.getAttribute(&value, "scalingInfoSize")->GetI32();
    const Buffer info = attributes.getScalingInfo();

    CriticalSectionLock lock(&scalerLock);
    auto& entries = Entries();
    const auto found = entries.find(subtrace->id());
    if (found != entries.end()) {
        found->second->addRef();
        return found->second;
    }
    // A new entry starts with a count of 1, which is this caller's use, so addRef is called only
    // for an entry already in the map.
    auto* entry = new ScalerEntry(size, info);
    try {
        entries.emplace(subtrace->id(), entry);
    } catch (...) {
        // Takes the count from 1 to 0, which destroys the entry that never got into the map.
        entry->release();
        throw;
    }
    return entry;
}

void ScalerMap::releaseScaler(Subtrace* subtrace)
{
    CriticalSectionLock lock(&scalerLock);
    auto& entries = Entries();
    const auto found = entries.find(subtrace->id());
    if (found == entries.end())
        return;
    // With two users the first call leaves 1 and keeps the entry; the second gives 0, and the map
    // must drop its pointer to the destroyed entry before the lock goes.
    if (found->second->release() == 0)
        entries.erase(found);
}

int32_t ScalerMap::users(uint64_t subtraceId)
{
    CriticalSectionLock lock(&scalerLock);
    const auto found = Entries().find(subtraceId);
    return found == Entries().end() ? 0 : found->second->count_;
}
