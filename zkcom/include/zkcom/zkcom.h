// Module-wide services of the component library: the two host hooks, the
// trace print and the assertion hook of its internal consistency checks.
#pragma once

#include <cstdint>

#include "quorvel/com.h"

// Kind 1 stores the module's version number in *out. The shared library
// re-exports both hooks under these names.
QUORVEL_API HRESULT ZkGetModuleInfo(int32_t kind, int32_t* out);
// Keeps the host's class creator; the library never calls it.
QUORVEL_API HRESULT ZkSetQmClassCreator(void* creator);

// printf-style trace of the library's messages. No sink is ever set, so it
// produces no output; it still serialises its callers.
void ComponentTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports a failed internal consistency check with the checking file's name
// and line. Never ends the process; answers whether the caller should break
// into a debugger (never, here).
bool AssertFailed(const char* file, int32_t line);

// What the hook has recorded, for tests and post-mortem inspection.
int32_t ZkAssertionCount();
const char* ZkLastAssertionFile();
int32_t ZkLastAssertionLine();

// A consistency check; the code goes on with the sound outcome either way.
#define ZK_CHECK(condition, file)                  \
    do {                                           \
        if (!(condition))                          \
            (void)AssertFailed((file), __LINE__);  \
    } while (0)
