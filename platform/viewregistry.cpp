/*
 * Keeps one process-wide map from view address to length behind a mutex, which each function holds
 * for its whole lookup or change.
 */
#include "platform/viewregistry.h"

#include <map>
#include <mutex>

#include "platform/mapping.h"

namespace {

std::mutex viewLock;
std::map<const void*, size_t>& Views()
{
    static std::map<const void*, size_t> views;
    return views;
}

} // namespace

void RecordView(const void* view, size_t length)
{
    std::lock_guard<std::mutex> lock(viewLock);
    // Assignment, not insertion: an address recorded again takes the new length.
    Views()[view] = length;
}

bool ForgetView(const void* view, size_t* length)
{
    std::lock_guard<std::mutex> lock(viewLock);
    auto found = Views().find(view);
    if (found == Views().end())
        return false;
    *length = found->second;
    Views().erase(found);
    return true;
}

size_t ViewLength(const void* view)
{
    std::lock_guard<std::mutex> lock(viewLock);
    auto found = Views().find(view);
    // 0 means the address is not recorded.
    return found == Views().end() ? 0 : found->second;
}
