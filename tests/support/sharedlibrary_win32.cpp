/*
 * Passes library loading and symbol lookup on to the Win32 module functions.
 */
#include "support/sharedlibrary.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void* LoadSharedLibrary(const char* path) { return LoadLibraryA(path); }

void* FindSymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string SharedLibraryPathOf(const void* address)
{
    HMODULE module = nullptr;
    // The flags take any address inside the module and leave its reference count alone, so there
    // is nothing to free afterwards.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const char*>(address), &module))
        return "";
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A length that fills the buffer means a truncated path, which gives the empty string too.
    return length > 0 && length < sizeof path ? std::string(path, length) : "";
}

std::string SharedLibraryError() { return "LoadLibrary failed with error " + std::to_string(GetLastError()); }
