/*
 * Keeps module-wide state: a version query, a stored class creator pointer, trace output
 * serialized by a mutex, and a record of failed assertions held in atomics.
 */
#include "zkcom/zkcom.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "zkcom/zklock.h"

namespace {

// The fixed number of the module's version record.
constexpr int16_t kModuleVersion = 378;

struct ZkModule {
    void* classCreator = nullptr;
};
ZkModule module;

// Receives formatted trace text through its first virtual operation. The
// library offers no way to set one.
struct IZkTraceSink {
    virtual void Trace(const char* text) = 0;
};
IZkTraceSink* traceSink = nullptr;

std::atomic<int32_t> assertionCount{0};
std::atomic<const char*> lastAssertionFile{nullptr};
std::atomic<int32_t> lastAssertionLine{0};

} // namespace

extern "C" HRESULT ZkGetModuleInfo(int32_t kind, int32_t* out)
{
    if (!out)
        return E_POINTER;
    // Kind 1 is the only one answered; for others *out is left untouched.
    if (kind != 1)
        return E_FAIL;
    *out = kModuleVersion;
    return S_OK;
}

extern "C" HRESULT ZkSetQmClassCreator(void* creator)
{
    module.classCreator = creator;
    return S_OK;
}

void ComponentTrace(const char* format, ...)
{
    static CZkMutex traceLock;
    traceLock.Lock();
    if (traceSink) {
        char text[1024];
        va_list args;
        va_start(args, format);
        // Longer text is cut to 1023 characters plus the terminator.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // Runs with traceLock held, and that lock is not re-entrant, so a sink must not call
        // ComponentTrace.
        traceSink->Trace(text);
    }
    traceLock.Unlock();
}

bool AssertFailed(const char* file, int32_t line)
{
    lastAssertionFile.store(file);
    lastAssertionLine.store(line);
    // Raised last, so a reader that sees the new count also finds a file and line already stored.
    assertionCount.fetch_add(1);
    return false;
}

int32_t ZkAssertionCount() { return assertionCount.load(); }
const char* ZkLastAssertionFile() { return lastAssertionFile.load(); }
int32_t ZkLastAssertionLine() { return lastAssertionLine.load(); }
