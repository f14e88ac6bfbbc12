/*
 * Takes the process id from the C runtime, casting its int to unsigned.
 */
#include "platform/process.h"

#include <process.h>

uint32_t CurrentProcessId() { return static_cast<uint32_t>(_getpid()); }
