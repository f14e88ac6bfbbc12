#pragma once

#include <mutex>

// A process-wide critical section: re-entrant for the thread that holds it.
class CriticalSection {
public:
    void enter() { mutex_.lock(); }
    void leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};
