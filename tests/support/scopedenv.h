// An environment variable pinned for a test (value null: unset), the old
// value put back at the end; the time zone is read again both times.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        tzset();
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
        tzset();
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};
