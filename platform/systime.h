#pragma once

#include <cstdint>

// The real-time clock in 100-ns ticks since 1601-01-01 00:00:00 UTC.
uint64_t GetSystemTimeAsFileTime();
