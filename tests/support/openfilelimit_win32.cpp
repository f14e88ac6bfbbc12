/*
 * Changes no limit, so applies_ keeps its initial false.
 */
#include "support/openfilelimit.h"

ScopedOpenFileLimit::ScopedOpenFileLimit(uint64_t) {}

ScopedOpenFileLimit::~ScopedOpenFileLimit() = default;
