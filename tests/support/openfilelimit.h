// This process's limit of open files lowered for a test and put back at the
// end. Windows has no such limit: there the scope changes nothing and
// applies() is false.
#pragma once

#include <cstdint>

class ScopedOpenFileLimit {
public:
    explicit ScopedOpenFileLimit(uint64_t limit);
    ~ScopedOpenFileLimit();
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

    bool applies() const { return applies_; }

private:
    uint64_t saved_ = 0;
    bool applies_ = false;
};
