/*
 * Returns the facts of the installed provider, or a default OsFacts when there is none.
 */
#include "platform/osfacts.h"

#include <mutex>

namespace {
std::mutex providerLock;
std::function<OsFacts()> provider;
} // namespace

OsFacts CurrentOsFacts()
{
    std::function<OsFacts()> p;
    {
        // Only the copy is locked, so a provider may itself call SetOsFactsProvider.
        std::lock_guard<std::mutex> lock(providerLock);
        p = provider;
    }
    return p ? p() : OsFacts{};
}

void SetOsFactsProvider(std::function<OsFacts()> p)
{
    std::lock_guard<std::mutex> lock(providerLock);
    provider = std::move(p);
}
