// PageWriter: what every writer embeds to put its data into pages. It enters
// the writer's subtrace into the catalogue, takes pages from the page manager
// and links them into the subtrace's page trees, maps the page's data file,
// writes the page header, stores runs of data into the page body together
// with the page state and end time, resumes on a subtrace's last page, and
// frees the oldest pages once they are older than the writer's lifespan.
//
// Writer's use:
//
//   PageWriter pages;                                   // embedded by value
//   pages.initialize(subtrace, &t0, streamType, &lifespan, attrs);
//   uint32_t offset, end;
//   pages.newPage(firstTime, &offset, &end);            // offset 76, end 4096
//   CommitItem items[] = {{offset, n, scans}};          // within [76, 4096)
//   uint32_t state[4] = {offset + n, scanCount, 0, 0};  // state[0]: end of data
//   pages.commit(state, 1, items, lastTime);
//   offset += n;                                        // the writer keeps it
//
// Call newPage when the next item would not fit before the end; the page
// state is the writer's (first word: the offset just past the written data).
// One thread at a time per PageWriter.
//
// Ordering for readers in other processes. A commit stores, under the
// database mutex: the items' bytes into the shared mapping of the data file,
// the modified-block mask, the end time (record and header), words 1 to 3 of
// the page state, and last the state's first word, with release ordering, in
// the record and then in the header. So a reader that loads the first word
// with acquire ordering, from the record or from the header in its own
// mapping of the data file, sees every byte below that offset:
//
//   uint32_t used = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(
//       page->pageState)).load(std::memory_order_acquire);
//   // now the body bytes [76, used) are complete
//
// (the record's first state word is 4-aligned in the pool mapping, the
// header's at page offset 60). Read the other three words, and the end time,
// under the mutex when they must match the first: a commit in progress may
// have changed them already. A new page's header is complete, with a zero
// state, before its first commit, and its record's state is zero until then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/dataviews.h"
#include "database/pagemanager.h"
#include "quorvel/flexdata.h"
#include "quorvel/qortime.h"
#include "quorvel/subtrace.h"
#include "shmtree/catalogue.h"

class Database;
class Subtrace;

// One run of bytes for a commit, at an offset from the start of the page.
struct CommitItem {
    uint32_t offset;
    uint32_t length;
    const void* data;
};

class PageWriter {
public:
    PageWriter() = default;
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;
    // Gives back the current page's hold and the view of the data file and
    // clears the subtrace's writer process; nothing when initialize did not succeed.
    ~PageWriter();

    // Initialises subtrace (this library's Subtrace, else E_INVALIDARG) with
    // t0, streamType and a copy of attrs, and records this process as its
    // writer. lifespan {0, 0} (or null) keeps every page; one with a NaN in
    // it, or before {0, 0}, is refused with E_INVALIDARG before anything is
    // stored. Raises Exception.
    void initialize(ISubtrace* subtrace, const QorTime* t0, int16_t streamType, const QorTime* lifespan,
                    IFlexData* attrs);
    // Makes the subtrace's highest-numbered page the current page and
    // continues its numbering; its state and times go to the outputs (each
    // may be null). False, nothing held, when the subtrace has no page.
    // Commits wait for getCurrentPage, which maps the page's file.
    bool synchToLatestPage(uint32_t (*outState)[4], QorTime* start, QorTime* end);
    // The current page's address, data start and size, its file mapped;
    // false when there is none.
    bool getCurrentPage(void** page, uint32_t* dataStart, uint32_t* pageSize);
    // Starts a page whose first datum has the time start, after freeing the
    // expired pages; *offset receives 76 and *end 4096. Raises Exception: the
    // page manager's codes when no page can be had, E_FAIL when the record is
    // refused (the page goes back to the free list) or the data file cannot
    // be mapped (the page stays linked and current, its header unwritten,
    // and commits are refused until a mapping succeeds).
    void newPage(QorTime start, uint32_t* offset, uint32_t* end);
    // Copies the items into the current page and stores state and end in its
    // header and record. Raises "PageWriter::commit": E_INVALIDARG for an
    // item outside the body (offset below 76 or past 4096), E_FAIL without a
    // mapped current page; nothing is written then.
    void commit(const uint32_t state[4], uint32_t count, const CommitItem* items, QorTime end);
    // Maps the current page's data file unless it is mapped already: takes
    // the database's view of it (database/dataviews.h), mapped by an earlier
    // writer of this process or now.
    void mapCurrentFile();
    // Frees the oldest pages older than the lifespan, measured against the
    // current page's end, up to the first page that is younger or held (or
    // whose data file cannot be mapped). Each freed page's header has its
    // trace and subtrace ids cleared first, in the same hold of the mutex,
    // so a rebuild reads it as free.
    void purgeExpiredPages();

    // For tests and the writers.
    Subtrace* subtrace() const { return subtrace_; }
    uint32_t nextPageNumber() const { return nextPage_; }
    const void* mappedView() const { return dataView_ ? DataViews::base(dataView_) : nullptr; }
    uint32_t mappedFileNumber() const { return mappedFile_; }

private:
    // The caller holds the mutex; null without a current page.
    SMPage* currentRecord();
    void releaseCurrentPage();
    // Writes the current page's header from its record p; the caller holds
    // the mutex and has the page's file mapped.
    void writeHeader(const SMPage& p);
    void unmap();

    Subtrace* subtrace_ = nullptr; // held by the embedding writer
    Database* db_ = nullptr;
    // The current page: slot of its SMPage in the page-by-id pool, 0 = none.
    uint32_t current_ = 0;
    uint32_t nextPage_ = 0;
    DataViews::View* dataView_ = nullptr;
    QorTime lifespan_{0, 0};
    uint8_t* currentPage_ = nullptr;
    uint32_t mappedFile_ = 0;
};
