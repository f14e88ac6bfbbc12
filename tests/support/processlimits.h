// Limits of this process lowered for a test and put back at the end. Windows
// has no such limits: there a scope changes nothing and applies() is false.
#pragma once

#include <cstdint>

// The number of files open at once.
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

// The size up to which a file may be written: a write or an extension past it
// fails (as on a full disk) instead of ending the process.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(uint64_t limit);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

    bool applies() const { return applies_; }

private:
    uint64_t saved_ = 0;
    bool applies_ = false;
};
