#pragma once

#include <cstddef>

// Fills buffer with bytes from the kernel's random source; false when the
// source fails.
bool KernelRandomBytes(void* buffer, size_t size);
