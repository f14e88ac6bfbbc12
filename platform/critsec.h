#pragma once

// A process-wide critical section: re-entrant for the thread that holds it.
// The Linux build keeps it inline over the standard library's recursive
// mutex; the Windows build is the kernel's CRITICAL_SECTION
// (critsec_win32.cpp), whose 24 bytes the object holds.
#if defined(_WIN32)

class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void enter();
    void leave();

private:
    alignas(8) unsigned char storage_[24];
};

#else

#include <mutex>

class CriticalSection {
public:
    void enter() { mutex_.lock(); }
    void leave() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

#endif
