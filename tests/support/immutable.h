// A file made one that cannot be deleted or replaced, even by its owner (the
// immutable flag on Linux, the read-only attribute on Windows), and back.
#pragma once

#include <string>

// False where the file system or the user cannot.
bool SetImmutable(const std::string& path, bool on);
