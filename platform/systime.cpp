#include "platform/systime.h"

#include <time.h>

uint64_t GetSystemTimeAsFileTime()
{
    // 100-ns ticks from 1601-01-01 to the Unix epoch.
    constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochTicks + static_cast<uint64_t>(now.tv_sec) * 10000000ULL + static_cast<uint64_t>(now.tv_nsec) / 100;
}
