/*
 * Keeps the table of open subtraces with a use count per key. acquire either counts one more use
 * of an entry or opens the subtrace and enters it with a count of 1; each successful acquire needs
 * one release, and the last release gives the subtrace back. Nothing here takes the lock itself.
 */
#include "services/subtraceregistry.h"

#include <map>
#include <memory>

#include "quorvel/subtrace.h"

CriticalSection subtraceRegistryLock;

namespace {

// Unloading the library frees the nodes only; entries still present then
// are not released.
std::map<SubtraceKey, SubtraceEntry*> registry;

} // namespace

ISubtrace* SubtraceRegistry::acquire(const SubtraceKey& key, ITrace* trace)
{
    auto found = registry.find(key);
    if (found != registry.end()) {
        ++found->second->useCount;
        return found->second->subtrace;
    }
    ISubtrace* subtrace = nullptr;
    if (FAILED(trace->openSubtrace(key.subtraceId, &subtrace)) || !subtrace)
        return nullptr;
    // A failed insertion must not keep the subtrace open.
    struct Opened {
        ISubtrace* p;
        ~Opened()
        {
            if (p)
                p->Release();
        }
    } opened{subtrace};
    // The entry and the subtrace reference are handed to the table only after emplace has
    // returned; until then a throw frees both.
    auto entry = std::make_unique<SubtraceEntry>(SubtraceEntry{subtrace, 1});
    registry.emplace(key, entry.get());
    entry.release();
    opened.p = nullptr;
    return subtrace;
}

void SubtraceRegistry::release(const SubtraceKey& key)
{
    auto found = registry.find(key);
    if (found == registry.end())
        return;
    SubtraceEntry* entry = found->second;
    if (--entry->useCount > 0)
        return;
    // Out of the table first, so no lookup can meet an entry whose subtrace is gone.
    registry.erase(found);
    entry->subtrace->Release();
    delete entry;
}

size_t SubtraceRegistry::size() { return registry.size(); }

uint32_t SubtraceRegistry::useCount(const SubtraceKey& key)
{
    auto found = registry.find(key);
    return found == registry.end() ? 0 : found->second->useCount;
}
