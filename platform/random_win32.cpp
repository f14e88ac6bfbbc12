#include "platform/random.h"

#include "platform/winapi_win32.h"

// RtlGenRandom: exported by advapi32 under this name.
extern "C" __declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

bool KernelRandomBytes(void* buffer, size_t size)
{
    return SystemFunction036(buffer, static_cast<ULONG>(size)) != FALSE;
}
