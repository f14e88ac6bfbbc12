/*
 * Changes no limit, so applies_ keeps its initial false in both classes.
 */
#include "support/processlimits.h"

ScopedOpenFileLimit::ScopedOpenFileLimit(uint64_t) {}

ScopedOpenFileLimit::~ScopedOpenFileLimit() = default;

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t) {}

ScopedFileSizeLimit::~ScopedFileSizeLimit() = default;
