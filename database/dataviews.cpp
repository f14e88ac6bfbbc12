/*
 * Keeps one table of mapped views, each with a count of its users, under one process-local lock.
 * acquire hands out a live entry or maps a new one, release gives a use back, and both forms of
 * drop only mark entries stale. Tabled views are unmapped by trim, which ends a new mapping, a
 * release and a drop, or by the destructor.
 */
#include "database/dataviews.h"

#include <algorithm>

#include "database/mapfile.h"
#include "database/pagemanager.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "platform/mapping.h"
#include "platform/sharedfile.h"

struct DataViews::View {
    uint32_t number = 0;
    int users = 0;
    // Set by drop: unmapped when the last user gives it back.
    bool stale = false;
    // The clock_ value of the latest acquire; release leaves it alone, so age counts from taking a
    // view, not from giving it back.
    uint64_t lastUse = 0;
    PlatformFile* file = nullptr;
    FileMapping* mapping = nullptr;
    void* base = nullptr;
};

DataViews::~DataViews()
{
    for (View* view : views_)
        unmap(view);
}

void* DataViews::base(const View* view) { return view->base; }
uint32_t DataViews::number(const View* view) { return view->number; }

void DataViews::unmap(View* view)
{
    // Each handle is tested because acquire also passes views whose opening or mapping failed half
    // way.
    if (view->base)
        UnmapViewOfMapping(view->base);
    if (view->mapping)
        CloseNamedMapping(view->mapping);
    if (view->file)
        CloseSharedFile(view->file);
    delete view;
}

DataViews::View* DataViews::acquire(uint32_t number, const PageManager& pages)
{
    CriticalSectionLock section(&lock_);
    // Stale entries are passed over, so a stale view still in use and a fresh one of the same
    // number can coexist.
    for (View* view : views_)
        if (view->number == number && !view->stale) {
            ++view->users;
            view->lastUse = ++clock_;
            return view;
        }
    // Mapped under the lock: two threads of this process that come to a new
    // file at once map it once.
    auto* view = new View;
    view->number = number;
    try {
        bool created = false;
        int error = 0;
        view->file = OpenSharedFile(pages.dataFilePath(number).c_str(), false, &created, &error);
        if (!view->file)
            throw Exception("DataViews::acquire", E_FAIL);
        MapFile(view->file, pages.dataFileMappingName(number).c_str(), 0, &view->mapping, &view->base);
        // A short data file would put pages' bytes outside the view.
        if (NamedMappingSize(view->mapping) < kDataFileSize)
            throw Exception("DataViews::acquire", E_FAIL);
        // Entered last, so a view that fails earlier is freed below without ever being in the
        // table.
        views_.push_back(view);
    } catch (...) {
        unmap(view);
        throw;
    }
    ++mapsMade_;
    // Counted before trim runs, which could otherwise take the new view for an unused one.
    view->users = 1;
    view->lastUse = ++clock_;
    trim();
    return view;
}

void DataViews::release(View* view)
{
    CriticalSectionLock section(&lock_);
    --view->users;
    trim();
}

void DataViews::trim()
{
    // Stale views no writer uses go at once; of the others, the least
    // recently used go beyond the kept ones.
    for (;;) {
        int unused = 0;
        View* victim = nullptr;
        for (View* view : views_) {
            if (view->users != 0)
                continue;
            ++unused;
            if (!victim || (view->stale && !victim->stale) ||
                (view->stale == victim->stale && view->lastUse < victim->lastUse))
                victim = view;
        }
        // Stale victims are preferred, so a live one means no unused stale view is left. With live
        // unused views last used at 4, 7 and 9, the first pass removes 4 and the second, counting
        // 2, returns.
        if (!victim || (!victim->stale && unused <= kKeptViews))
            return;
        views_.erase(std::find(views_.begin(), views_.end(), victim));
        unmap(victim);
    }
}

void DataViews::drop()
{
    CriticalSectionLock section(&lock_);
    for (View* view : views_)
        view->stale = true;
    trim();
}

void DataViews::drop(uint32_t number)
{
    CriticalSectionLock section(&lock_);
    for (View* view : views_)
        if (view->number == number)
            view->stale = true;
    trim();
}

int DataViews::mappedCount()
{
    CriticalSectionLock section(&lock_);
    return static_cast<int>(views_.size());
}

uint64_t DataViews::mapsMade()
{
    CriticalSectionLock section(&lock_);
    return mapsMade_;
}
