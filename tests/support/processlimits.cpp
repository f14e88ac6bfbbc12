/*
 * Lowers a soft resource limit for the life of an object and then puts the saved value back,
 * provided the lowering succeeded.
 */
#include "support/processlimits.h"

#include <sys/resource.h>

#include <csignal>

namespace {

bool Lower(int resource, uint64_t limit, uint64_t* saved)
{
    rlimit now;
    if (getrlimit(resource, &now) != 0)
        return false;
    *saved = now.rlim_cur;
    now.rlim_cur = limit;
    return setrlimit(resource, &now) == 0;
}

void Restore(int resource, uint64_t saved)
{
    // Read afresh so that the hard limit is passed back as it stands.
    rlimit now;
    getrlimit(resource, &now);
    now.rlim_cur = saved;
    setrlimit(resource, &now);
}

} // namespace

// saved_ is declared before applies_, so its initial 0 is in place before Lower writes the old
// limit over it.
ScopedOpenFileLimit::ScopedOpenFileLimit(uint64_t limit) : applies_(Lower(RLIMIT_NOFILE, limit, &saved_)) {}

ScopedOpenFileLimit::~ScopedOpenFileLimit()
{
    if (applies_)
        Restore(RLIMIT_NOFILE, saved_);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t limit)
{
    // The write fails with EFBIG instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    applies_ = Lower(RLIMIT_FSIZE, limit, &saved_);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
    if (applies_)
        Restore(RLIMIT_FSIZE, saved_);
}
