// A shared library loaded as a host loads it (dlopen on Linux, LoadLibrary on
// Windows) and the addresses of its exported names.
#pragma once

#include <string>

// Null on failure; SharedLibraryError() then says why.
void* LoadSharedLibrary(const char* path);
// Null when the library exports no such name.
void* FindSymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);
// The file of the loaded library that holds address; empty when none does.
std::string SharedLibraryPathOf(const void* address);
std::string SharedLibraryError();
