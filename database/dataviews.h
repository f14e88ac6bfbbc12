// DataViews: the writers' mappings of data files, kept by the Database object
// and shared by the writers of this process.
//
// A writer takes the view of the data file its page lies in; a writer that
// comes to a file another writer of this process mapped takes that view, and
// a view no writer uses stays mapped (the most recently used ones, up to
// kKeptViews), so that consecutive writers on one data file make no system
// call for it. A view is made only when the file is at least a whole data
// file long; a shorter one is refused and nothing is kept.
//
// A kept view holds its file open (the shared lock of platform/sharedfile.h
// on Linux, an open handle on Windows), so that a file it maps cannot be
// deleted or replaced under it: another process's purge sees the file in
// use and keeps it, its pages staying free. The Database drops the kept views
// whenever files may be replaced, removed or renumbered in this process, and
// when it goes.
//
// Thread safety: a process-local critical section guards the table, not the
// database mutex: a view is mapped without the mutex (other processes need
// not wait for an open and a mapping) and given back with it held. The
// section is taken with or without the mutex, never the other way round.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/critsec.h"

class PageManager;

class DataViews {
public:
    // Views no writer uses that stay mapped.
    static constexpr int kKeptViews = 2;

    struct View;

    DataViews() = default;
    DataViews(const DataViews&) = delete;
    DataViews& operator=(const DataViews&) = delete;
    ~DataViews();

    // A view of data file `number`, taken for one user: the one mapped
    // already, else mapped now (named as pages names it). Raises Exception
    // ("DataViews::acquire", E_FAIL) when the file cannot be opened or mapped
    // or is shorter than a data file.
    View* acquire(uint32_t number, const PageManager& pages);
    // Gives back one use of view; the view stays mapped when it is among the
    // most recently used ones no writer uses.
    void release(View* view);
    static void* base(const View* view);
    static uint32_t number(const View* view);

    // Unmaps every view no writer uses; those still used are unmapped when
    // their last user gives them back, and never handed out again.
    void drop();
    // The same for the views of one file.
    void drop(uint32_t number);

    // For tests: views mapped now (used or kept), and maps made so far.
    int mappedCount();
    uint64_t mapsMade();

private:
    // The caller holds lock_.
    void trim();
    void unmap(View* view);

    CriticalSection lock_;
    std::vector<View*> views_;
    uint64_t clock_ = 0;
    uint64_t mapsMade_ = 0;
};
