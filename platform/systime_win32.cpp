/*
 * Joins the two 32-bit halves of the system's clock into one count.
 */
#include "platform/systime.h"

#include "platform/winapi_win32.h"

uint64_t GetSystemTimeAsFileTime()
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}
