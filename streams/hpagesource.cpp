#include "streams/hpagesource.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "database/database.h"
#include "database/pagemanager.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "zkcom/pqflex.h"

namespace {

int32_t* Holders(SMPage* page)
{
    static_assert(offsetof(SMPage, holders) == 0);
    return reinterpret_cast<int32_t*>(page);
}

// Time fields of the packed records are copied bytewise.
QorTime GetTime(const void* field)
{
    QorTime t;
    std::memcpy(&t, field, sizeof t);
    return t;
}

// A start that is not finite has no place in time order: a walk that
// followed it, or searched for it again, could come round to pages it has
// handed out. Its page is passed over.
bool IsFinite(const QorTime& t) { return std::isfinite(t.seconds) && std::isfinite(t.fraction); }

// The writer stores a page's data before it raises this word with release
// ordering; loading it with acquire ordering makes those bytes visible.
uint32_t UsedEnd(SMPage& page)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page.pageState)).load(std::memory_order_acquire);
}

IFlexDataPtr PageCountValue(int32_t count)
{
    IFlexDataPtr value;
    value.Attach(new CPqFlex(count));
    return value;
}

} // namespace

void ReleasePageHold(PageRef* ref)
{
    if (!ref->db || ref->slot == 0)
        return;
    MutexLock lock(ref->db);
    SMPage& page = ref->db->pageById().valueAt(ref->slot);
    if (page.holders != 0)
        LockedDecrement(Holders(&page));
    ref->slot = 0;
}

void HPageSource::initialize(ISubtrace* subtrace)
{
    auto* s = dynamic_cast<Subtrace*>(subtrace);
    if (!s)
        throw Exception("HPageSource::initialize", E_INVALIDARG);
    subtrace_ = s;
    if ((s->trace()->openFlags() & QUORVEL_OPEN_READ) == 0) {
        subtrace_ = nullptr;
        throw Exception("HPageSource::initialize", E_ACCESSDENIED);
    }
    database_ = s->trace()->database();
    MutexLock lock(database_);
    const uint32_t tree = pageByTimeTree();
    SMPageByTime& times = database_->pageByTime();
    moveTo(tree != 0 && times.size(tree) != 0 ? times.begin(tree).index() : 0);
}

uint32_t HPageSource::pageByTimeTree() const
{
    const SMSubtrace* r = subtrace_ ? subtrace_->record() : nullptr;
    return r ? r->pageByTimeTree : 0;
}

uint32_t HPageSource::pageByIdTree() const
{
    const SMSubtrace* r = subtrace_ ? subtrace_->record() : nullptr;
    return r ? r->pageByIdTree : 0;
}

void HPageSource::moveTo(uint32_t timeSlot)
{
    SMPageByTime& times = database_->pageByTime();
    SMTimePair node{};
    if (timeSlot != 0) {
        node = times.valueAt(timeSlot);
        if (!IsFinite(GetTime(&node.start))) {
            timeSlot = finiteNode(timeSlot, true);
            if (timeSlot != 0)
                node = times.valueAt(timeSlot);
        }
    }
    position_ = timeSlot;
    if (timeSlot == 0)
        return;
    start_ = GetTime(&node.start);
    pageKey_ = database_->pageById().valueAt(node.slot).pageKey;
}

uint32_t HPageSource::finiteNode(uint32_t timeSlot, bool forward)
{
    SMPageByTime& times = database_->pageByTime();
    const uint32_t tree = pageByTimeTree();
    if (tree == 0)
        return 0;
    const auto end = times.end(tree);
    const auto first = times.begin(tree);
    auto it = times.iteratorAt(timeSlot);
    // Each step is bounded by the iterator, on a damaged tree as well.
    for (;;) {
        if (forward) {
            ++it;
            if (it == end)
                return 0;
        } else {
            if (it == first)
                return 0;
            --it;
        }
        if (IsFinite(GetTime(&it->start)))
            return it.index();
    }
}

uint32_t HPageSource::currentNode(bool shielded)
{
    if (position_ == 0)
        return 0;
    const uint32_t timeTree = pageByTimeTree();
    const uint32_t idTree = pageByIdTree();
    if (timeTree == 0 || idTree == 0 || position_ >= database_->pageByTime().capacity()) {
        position_ = 0;
        return 0;
    }
    SMPageByTime& times = database_->pageByTime();
    SMPageByID& pages = database_->pageById();
    // The node still stands for the page it named when that page is in the
    // subtrace under its number and the node points at it with its start.
    const SMTimePair node = times.valueAt(position_);
    if (GetTime(&node.start) == start_ && node.slot != 0 && node.slot < pages.capacity()) {
        if (shielded)
            return position_;
        auto found = pages.find(idTree, pageKey_);
        if (!(found == pages.end(idTree)) && found.index() == node.slot)
            return position_;
    }
    // The page went (a purge frees the oldest pages first): go on with the
    // first page that starts at its time or later and comes after it.
    auto it = times.view(timeTree).lower_bound(start_);
    const auto end = times.end(timeTree);
    while (!(it == end) && GetTime(&it->start) == start_ && pages.valueAt(it->slot).pageKey < pageKey_)
        ++it;
    moveTo(it == end ? 0 : it.index());
    return position_;
}

bool HPageSource::read(PageRef* out)
{
    if (!database_) {
        out->slot = 0;
        return false;
    }
    MutexLock lock(database_);
    shield_ = 0;
    return take(out);
}

bool HPageSource::take(PageRef* out, bool shielded, bool hold)
{
    const uint32_t node = currentNode(shielded);
    if (node == 0) {
        if (out->db)
            out->slot = 0;
        return false;
    }
    SMPageByTime& times = database_->pageByTime();
    const uint32_t pageSlot = times.valueAt(node).slot;
    SMPage& page = database_->pageById().valueAt(pageSlot);
    // The position moves on before the hold is taken: a step that fails on a
    // damaged tree must not leave a hold that nobody gives back.
    auto next = times.iteratorAt(node);
    ++next;
    moveTo(next == times.end(pageByTimeTree()) ? 0 : next.index());
    if (hold)
        LockedIncrement(Holders(&page));
    handedOutStart_ = GetTime(&page.start);
    out->db = database_;
    out->slot = pageSlot;
    return true;
}

bool HPageSource::step(PageRef* held, uint32_t end, PageStep* out)
{
    *out = PageStep{};
    if (!database_) {
        ReleasePageHold(held);
        return false;
    }
    MutexLock lock(database_);
    SMPageByID& pages = database_->pageById();
    if (held->slot != 0 && held->db != database_)
        throw Exception("HPageSource::step", E_INVALIDARG);
    if (held->slot != 0 && end != 0) {
        const uint32_t used = UsedEnd(pages.valueAt(held->slot));
        if (used > end) {
            out->grown = true;
            out->used = used;
            return true;
        }
    }
    // The page held until now is given back once the next one is held.
    const uint32_t before = held->slot;
    PageRef next;
    const bool taken = take(&next, before != 0 && before == shield_);
    shield_ = taken ? next.slot : 0;
    if (before != 0) {
        SMPage& page = pages.valueAt(before);
        if (page.holders != 0)
            LockedDecrement(Holders(&page));
    }
    held->db = database_;
    held->slot = taken ? next.slot : 0;
    if (!taken)
        return false;
    SMPage& page = pages.valueAt(next.slot);
    out->dataFileNumber = page.dataFileNumber;
    out->pageIndex = page.pageIndex;
    out->used = UsedEnd(page);
    return true;
}

uint32_t HPageSource::steps(PageRef* held, uint32_t end, uint32_t bytes, PageRef* kept, PageStep* out,
                            uint32_t max)
{
    if (!database_) {
        ReleaseStepHolds(held, kept);
        return 0;
    }
    MutexLock lock(database_);
    SMPageByID& pages = database_->pageById();
    if ((held->slot != 0 && held->db != database_) || (kept->slot != 0 && kept->db != database_))
        throw Exception("HPageSource::steps", E_INVALIDARG);
    auto giveBack = [&](uint32_t slot) {
        SMPage& page = pages.valueAt(slot);
        if (page.holders != 0)
            LockedDecrement(Holders(&page));
    };
    held->db = database_;
    kept->db = database_;
    // A page held by step or read carries its own hold: it becomes the
    // anchor.
    if (kept->slot == 0)
        kept->slot = held->slot;
    uint32_t count = 0;
    uint32_t sum = 0;
    if (held->slot != 0 && end != 0 && max != 0) {
        const uint32_t used = UsedEnd(pages.valueAt(held->slot));
        if (used > end) {
            out[0] = PageStep{true, 0, 0, used};
            ++count;
            sum = used - end;
        }
    }
    const uint32_t before = held->slot;
    // The position was set in this section after the first take, so only
    // the first one needs the full check.
    bool shielded = before != 0 && before == shield_;
    uint32_t first = 0;
    uint32_t last = 0;
    while (count < max && sum < bytes) {
        PageRef next;
        bool taken = false;
        try {
            taken = take(&next, shielded, false);
        } catch (...) {
            // The pages described so far are read first; the next call
            // meets the damage again.
            if (last == 0 && count == 0)
                throw;
            break;
        }
        if (!taken)
            break;
        shielded = true;
        if (first == 0)
            first = next.slot;
        last = next.slot;
        SMPage& page = pages.valueAt(next.slot);
        PageStep& s = out[count++];
        s = PageStep{false, page.dataFileNumber, page.pageIndex, UsedEnd(page)};
        if (s.used <= kPageHeaderSize)
            break;
        sum += s.used - kPageHeaderSize;
    }
    if (last != 0) {
        // The anchor moves up to the page held before (without one, the
        // first page taken) once it lags by a stride: each hold stored
        // dirties a page of the shared catalogue.
        const uint32_t next = before != 0 ? before : first;
        if (kept->slot == 0 || pages.valueAt(next).pageKey - pages.valueAt(kept->slot).pageKey >= kAnchorStride) {
            LockedIncrement(Holders(&pages.valueAt(next)));
            if (kept->slot != 0)
                giveBack(kept->slot);
            kept->slot = next;
        }
        shield_ = last;
        held->slot = last;
    } else if (count == 0) {
        // At the end: as step, the hold is given back.
        shield_ = 0;
        if (kept->slot != 0)
            giveBack(kept->slot);
        kept->slot = 0;
        held->slot = 0;
    }
    return count;
}

void ReleaseStepHolds(PageRef* held, PageRef* kept)
{
    if (kept->slot != 0) {
        held->slot = 0;
        ReleasePageHold(kept);
    } else {
        ReleasePageHold(held);
    }
}

void HPageSource::seek(QorTime t, QorTime* pageStart, QorTime* pageEnd)
{
    if (!database_)
        throw Exception("HPageSource::seek", QUORVEL_E_NOTINITIALIZED);
    MutexLock lock(database_);
    const uint32_t idTree = pageByIdTree();
    const uint32_t timeTree = pageByTimeTree();
    SMPageByTime& times = database_->pageByTime();
    PageTimeIndex::Choice chosen;
    if (idTree == 0 || database_->pageById().size(idTree) == 0 || timeTree == 0 ||
        !seekIndex_.find(times, database_->pageById(), timeTree, t, &chosen))
        throw Exception("HPageSource::seek", QUORVEL_E_NODATA);
    if (!IsFinite(chosen.start)) {
        // The walk never stands on such a page: the last page with a finite
        // start before it, else the first one after it.
        uint32_t node = finiteNode(chosen.node, false);
        if (node == 0)
            node = finiteNode(chosen.node, true);
        if (node == 0)
            throw Exception("HPageSource::seek", QUORVEL_E_NODATA);
        const SMTimePair pair = times.valueAt(node);
        chosen = {node, pair.slot, database_->pageById().valueAt(pair.slot).pageKey, GetTime(&pair.start)};
    }
    // The node was found in this section of the mutex: it stands for its
    // page without the check that currentNode makes across sections.
    position_ = chosen.node;
    start_ = chosen.start;
    pageKey_ = chosen.pageKey;
    shield_ = 0;
    // A page's start is its node's key (both are written in the section
    // that links it); its end needs the record.
    if (pageStart)
        *pageStart = chosen.start;
    if (pageEnd)
        *pageEnd = GetTime(&database_->pageById().valueAt(chosen.page).end);
}

bool HPageSource::getPageTimes(QorTime* start, QorTime* end)
{
    const uint32_t node = currentNode();
    if (node == 0)
        return false;
    const SMPage& page = database_->pageById().valueAt(database_->pageByTime().valueAt(node).slot);
    *start = GetTime(&page.start);
    *end = GetTime(&page.end);
    return true;
}

int32_t HPageSource::pageCount() { return subtrace_ ? static_cast<int32_t>(subtrace_->pageCount()) : 0; }

int32_t HPageSource::scanCount()
{
    if (!database_ || !subtrace_)
        return 0;
    MutexLock lock(database_);
    const SMSubtrace* r = subtrace_->record();
    const uint32_t tree = r ? r->pageByTimeTree : 0;
    if (tree == 0)
        return 0;
    SMPageByTime& times = database_->pageByTime();
    // A page the writer has just started holds nothing yet; the count stands
    // in the page before it.
    const auto first = times.begin(tree);
    for (auto it = times.end(tree); !(it == first);) {
        --it;
        const SMPage& page = database_->pageById().valueAt(it->slot);
        uint32_t state[2];
        std::memcpy(state, page.pageState, sizeof state);
        if (state[0] != 0)
            return static_cast<int32_t>(state[1]);
    }
    return 0;
}

IFlexDataPtr* HPageSource::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!subtrace_)
        throw Exception("HPageSource::getAttribute", E_FAIL);
    if (name && std::string_view(name) == "nPages") {
        *out = PageCountValue(pageCount());
        return out;
    }
    IFlexDataPtr value = subtrace_->getAttribute(name);
    if (!name)
        value.SetAttribute("nPages", PageCountValue(pageCount()).Get());
    *out = value;
    return out;
}

HRESULT GetDAQReaderAttribute(HPageSource& source, IGetAttributeEx& stream, const char* name, IFlexData** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (name && std::string_view(name) == "nScans") {
            *out = new CPqFlex(source.scanCount());
            return S_OK;
        }
        IFlexDataPtr value;
        stream.getAttribute(&value, name);
        if (!name) {
            IFlexDataPtr scans;
            scans.Attach(new CPqFlex(source.scanCount()));
            value.SetAttribute("nScans", scans.Get());
        }
        return value.CopyTo(out);
    });
}
