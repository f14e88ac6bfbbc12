/*
 * Passes library loading and symbol lookup on to the dl functions.
 */
#include "support/sharedlibrary.h"

#include <dlfcn.h>

// RTLD_NOW makes an unresolved function fail the load, not a later call.
void* LoadSharedLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) { dlclose(library); }

std::string SharedLibraryPathOf(const void* address)
{
    Dl_info where{};
    return dladdr(address, &where) != 0 && where.dli_fname ? where.dli_fname : "";
}

std::string SharedLibraryError()
{
    // dlerror clears the error it returns.
    const char* error = dlerror();
    return error ? error : "";
}
