#pragma once

#include <cstdint>

// The calling process's id, as recorded in the catalogue for a subtrace's
// writer.
uint32_t CurrentProcessId();
