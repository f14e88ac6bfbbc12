/*
 * Changes the environment, then calls tzset so that TZ takes effect.
 */
#include "support/scopedenv.h"

#include <ctime>

void SetTestEnvironment(const char* name, const char* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
    tzset();
}
