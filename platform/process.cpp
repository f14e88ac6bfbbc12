/*
 * Asks getpid on each call and keeps nothing, so a forked child reports its own id.
 */
#include "platform/process.h"

#include <unistd.h>

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }
