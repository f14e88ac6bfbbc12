// HPageSource: the first link of every reader chain. It hands out the pages
// of one subtrace in start-time order, one held page at a time, and
// repositions by time; it answers its chain's attribute requests with the
// subtrace's attributes plus "nPages".
#pragma once

#include <cstdint>

#include "quorvel/qortime.h"
#include "quorvel/subtrace.h"
#include "streams/getattributeptr.h"
#include "streams/pagetimeindex.h"

class Database;
class Subtrace;

// A page handed out by a page source: the slot of its SMPage record in the
// page-by-id pool of db (0: no page). A reference from HPageSource::read
// carries one hold on the page, which its receiver gives back
// (ReleasePageHold).
struct PageRef {
    Database* db = nullptr;
    uint32_t slot = 0;
};

// Gives back the hold of ref, if any, and clears it; takes the named mutex.
void ReleasePageHold(PageRef* ref);
// Gives back what steps left held: *kept's hold, else *held's; clears both.
void ReleaseStepHolds(PageRef* held, PageRef* kept);

// Pages a reader's anchor hold may lag behind the page it protects.
inline constexpr uint32_t kAnchorStride = 256;

// What a reader needs of the page it holds, read in the section of the mutex
// that took or looked at the page.
struct PageStep {
    bool grown = false;      // the held page stays: it has bytes past the end given
    uint16_t dataFileNumber = 0;
    uint16_t pageIndex = 0;
    uint32_t used = 0;       // first word of the record's state, loaded with acquire ordering
};

class IHPageReadableEx : public IGetAttributeEx {
public:
    // The next page in start-time order, held; false at the end.
    virtual bool read(PageRef* out) = 0;
    // A reader's step from page to page in one section of the mutex. With
    // end not 0 and *held (a page of this source's database) used past end,
    // *held stays and its used end goes to *out with grown set. Otherwise the
    // next page is taken into *held and described in *out, and the hold of
    // the page held before is given back; false at the end, *held empty.
    virtual bool step(PageRef* held, uint32_t end, PageStep* out) = 0;
    // Up to max steps in one section of the mutex, for a reader that reads
    // the pages' bytes only after the section: out[0] is *held grown past
    // end when it grew, then come the next pages, taken until their bytes
    // after the header reach bytes, or until a page that holds no scan yet
    // (or is damaged there) is taken. The page last taken goes to *held.
    // One hold, in *kept (the anchor), keeps a purge, which frees the oldest
    // pages first and stops at the first held one, off *held and every page
    // in out until the caller steps again: it lies on the page held before
    // the call (without one, the first page taken) and stays there while it
    // lags fewer than kAnchorStride pages behind that page. *held carries a
    // hold of its own only while *kept is empty (as step and read leave it);
    // it then becomes the anchor. ReleaseStepHolds gives the holds back. The
    // count of pages in out; 0 at the end, with *held and *kept empty.
    virtual uint32_t steps(PageRef* held, uint32_t end, uint32_t bytes, PageRef* kept, PageStep* out,
                           uint32_t max) = 0;
    // Positions on the page that holds t (see HPageSource::seek).
    virtual void seek(QorTime t, QorTime* pageStart, QorTime* pageEnd) = 0;

protected:
    ~IHPageReadableEx() = default;
};

class HPageSource final : public IHPageReadableEx {
public:
    HPageSource() = default;
    HPageSource(const HPageSource&) = delete;
    HPageSource& operator=(const HPageSource&) = delete;

    // Binds to subtrace (this library's Subtrace, else E_INVALIDARG) whose
    // trace was opened for reading (else E_ACCESSDENIED), positioned on its
    // first page by time. Raises Exception.
    void initialize(ISubtrace* subtrace);

    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override;
    bool read(PageRef* out) override;
    bool step(PageRef* held, uint32_t end, PageStep* out) override;
    uint32_t steps(PageRef* held, uint32_t end, uint32_t bytes, PageRef* kept, PageStep* out,
                   uint32_t max) override;
    // The first page starting at t, else the last one starting before t, else
    // (t precedes them all) the first page. QUORVEL_E_NODATA, position
    // unchanged, when the subtrace has no page. Pages whose start is not
    // finite are passed over here as by the walk.
    void seek(QorTime t, QorTime* pageStart, QorTime* pageEnd) override;

    int32_t pageCount();
    // The cumulative scan count of the last page by time that holds data; 0
    // without one. Takes the named mutex.
    int32_t scanCount();
    // Start and end of the page at the position; the caller holds the mutex.
    // False at the end.
    bool getPageTimes(QorTime* start, QorTime* end);
    Subtrace* getSubtrace() const { return subtrace_; }
    Database* getDatabase() const { return database_; }

    // Start time of the page the last read handed out: a reader stamps that
    // page's data from it, whichever pages were purged or passed by before.
    QorTime handedOutStart() const { return handedOutStart_; }

private:
    // Remembers the node at slot of the page-by-time tree as the position,
    // or the first one after it whose start is finite.
    void moveTo(uint32_t timeSlot);
    // The nearest node after (or before) the one at timeSlot whose start is
    // finite; 0 when there is none.
    uint32_t finiteNode(uint32_t timeSlot, bool forward);
    // The position's node after checking it still stands for the page it
    // named (a writer's purge may have freed that page and the node's slot);
    // when it does not, the position moves to the first page after it. The
    // caller holds the mutex. 0 at the end. shielded: the page is known to
    // be there still, and only the cheap part of the check is made.
    uint32_t currentNode(bool shielded = false);
    // read()'s work; the caller holds the mutex.
    // hold: the page taken is held.
    bool take(PageRef* out, bool shielded = false, bool hold = true);
    uint32_t pageByTimeTree() const;
    uint32_t pageByIdTree() const;

    // The next page to hand out: its node in the page-by-time tree (0: at the
    // end), its page number and start time, by which it is found again.
    uint32_t position_ = 0;
    uint32_t pageKey_ = 0;
    QorTime start_{0, 0};
    // The page that step handed out together with the position, while its
    // receiver holds it: a purge frees the oldest pages first and stops at a
    // held one, so the position's page, which comes after it, is still
    // there. 0 after a read or a seek.
    uint32_t shield_ = 0;
    Subtrace* subtrace_ = nullptr; // held by the reader that embeds the source
    QorTime handedOutStart_{0, 0};
    Database* database_ = nullptr;
    PageTimeIndex seekIndex_;
};

// getAttribute of a reader over a DAQ stream: stream's answer, with "nScans"
// (source's scan count) answered alone or added to the whole set.
HRESULT GetDAQReaderAttribute(HPageSource& source, IGetAttributeEx& stream, const char* name, IFlexData** out);
