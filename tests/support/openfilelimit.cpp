/*
 * Lowers the soft limit of open files and puts the old value back at the end, if lowering it
 * worked; the hard limit stays as read.
 */
#include "support/openfilelimit.h"

#include <sys/resource.h>

ScopedOpenFileLimit::ScopedOpenFileLimit(uint64_t limit)
{
    rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0)
        return;
    saved_ = now.rlim_cur;
    now.rlim_cur = limit;
    applies_ = setrlimit(RLIMIT_NOFILE, &now) == 0;
}

ScopedOpenFileLimit::~ScopedOpenFileLimit()
{
    if (!applies_)
        return;
    rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    now.rlim_cur = saved_;
    setrlimit(RLIMIT_NOFILE, &now);
}
