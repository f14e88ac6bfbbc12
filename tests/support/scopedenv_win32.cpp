#include "support/scopedenv.h"

#include <ctime>

void SetTestEnvironment(const char* name, const char* value)
{
    // The C runtime's copy, which getenv reads and CreateProcess hands on;
    // an empty value removes the variable.
    _putenv_s(name, value ? value : "");
    _tzset();
}
