// An environment variable pinned for a test (value null: unset), the old
// value put back at the end; the time zone is read again both times.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// Sets (value null: removes) a variable of this process's environment, which
// children inherit, and reads the time zone again.
void SetTestEnvironment(const char* name, const char* value);

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        SetTestEnvironment(name, value);
    }
    ~ScopedEnv() { SetTestEnvironment(name_, had_ ? old_.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};
