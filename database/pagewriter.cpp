#include "database/pagewriter.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>

#include "database/database.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "platform/process.h"

namespace {

// The holder count sits at offset 0, so the record's own address serves as the counter's address
// for the locked increment and decrement. A count above zero stops purgeExpiredPages at that page.
int32_t* Holders(SMPage* page)
{
    static_assert(offsetof(SMPage, holders) == 0);
    return reinterpret_cast<int32_t*>(page);
}

// Bits of the 64-byte blocks that [offset, offset + length) touches; the
// range lies within the page and is not empty.
uint64_t BlockBits(uint32_t offset, uint32_t length)
{
    // A 4096-byte page has 64 such blocks, one per bit. Offset 76 with length 100 ends at byte
    // 175, so first is 1, last is 2, and the result is binary 110. A length of 0 would break the
    // subtraction, so commit skips empty items.
    const uint32_t first = offset / 64;
    const uint32_t last = (offset + length - 1) / 64;
    return (~uint64_t(0) >> (63 - last)) & (~uint64_t(0) << first);
}

// Words 1 to 3 first, then the first word with release ordering: a reader
// that acquires the first word sees the data it announces.
void StoreState(uint8_t* field, const uint32_t state[4])
{
    std::memcpy(field + 4, state + 1, 12);
    // Both fields lie 4-aligned: page offset 60, and pool slots at 4-byte
    // strides with the state at byte 56 of the slot.
    assert(reinterpret_cast<uintptr_t>(field) % alignof(uint32_t) == 0);
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(field)).store(state[0], std::memory_order_release);
}

// QorTime fields of the packed records and header are copied bytewise.
void PutTime(void* field, const QorTime& t) { std::memcpy(field, &t, sizeof t); }
QorTime GetTime(const void* field)
{
    QorTime t;
    std::memcpy(&t, field, sizeof t);
    return t;
}

// A zero lifespan means no limit, not immediate expiry.
bool KeepsEveryPage(const QorTime& lifespan) { return lifespan.seconds == 0 && lifespan.fraction == 0; }

// The purge frees a page while the lifespan is before its age, compared by
// seconds, then fraction: a lifespan before {0, 0}, or with a NaN in it,
// would free nearly every page. {0, 0} keeps all of them, and so does an
// infinite one.
bool IsLifespan(const QorTime& lifespan)
{
    return !std::isnan(lifespan.seconds) && !std::isnan(lifespan.fraction) && !(lifespan < QorTime{0, 0});
}

} // namespace

PageWriter::~PageWriter()
{
    // initialize sets subtrace_ and db_ together as its last steps, so a null subtrace_ means
    // there is no database to lock and nothing to give back.
    if (!subtrace_)
        return;
    try {
        MutexLock lock(db_);
        releaseCurrentPage();
        unmap();
        if (SMSubtrace* s = subtrace_->record())
            s->writerProcess = 0;
    } catch (...) {
        // Without the mutex no record may change; the view is given back all
        // the same.
        unmap();
    }
}

void PageWriter::initialize(ISubtrace* subtrace, const QorTime* t0, int16_t streamType, const QorTime* lifespan,
                            IFlexData* attrs)
{
    auto* sub = dynamic_cast<Subtrace*>(subtrace);
    if (!sub || !t0 || (lifespan && !IsLifespan(*lifespan)))
        throw Exception("PageWriter::initialize", E_INVALIDARG);
    lifespan_ = lifespan ? *lifespan : QorTime{0, 0};
    Database* db = sub->database();
    MutexLock lock(db);
    sub->initialize(*t0, static_cast<uint16_t>(streamType), attrs);
    subtrace_ = sub;
    db_ = db;
    sub->record()->writerProcess = CurrentProcessId();
}

// The record is looked up by slot on each use because growing the page pools maps them again,
// which would leave a stored pointer dangling.
SMPage* PageWriter::currentRecord() { return current_ != 0 ? &db_->pageById().valueAt(current_) : nullptr; }

void PageWriter::releaseCurrentPage()
{
    if (SMPage* p = currentRecord())
        LockedDecrement(Holders(p));
    // Clearing the address along with the slot makes commit refuse until a page is current and
    // mapped again. The data file's view is kept for the next page.
    current_ = 0;
    currentPage_ = nullptr;
}

void PageWriter::unmap()
{
    if (dataView_)
        db_->dataViews().release(dataView_);
    // mappedFile_ keeps its old number, so it counts only while dataView_ is not null; both places
    // that compare it test the view too.
    dataView_ = nullptr;
    currentPage_ = nullptr;
}

bool PageWriter::synchToLatestPage(uint32_t (*outState)[4], QorTime* start, QorTime* end)
{
    if (!subtrace_)
        throw Exception("PageWriter::synchToLatestPage", QUORVEL_E_NOTINITIALIZED);
    MutexLock lock(db_);
    const SMSubtrace* s = subtrace_->record();
    const uint32_t tree = s ? s->pageByIdTree : 0;
    SMPageByID& pages = db_->pageById();
    if (pages.size(tree) == 0)
        return false;
    // The tree is ordered by page number, so the entry before the end is the latest page. If it
    // has number 6, the next page made gets 7.
    auto last = pages.end(tree);
    --last;
    const uint32_t slot = last.index();
    releaseCurrentPage();
    current_ = slot;
    SMPage& p = pages.valueAt(slot);
    LockedIncrement(Holders(&p));
    nextPage_ = p.pageKey + 1;
    if (start)
        *start = GetTime(&p.start);
    if (end)
        *end = GetTime(&p.end);
    if (outState)
        std::memcpy(*outState, p.pageState, sizeof *outState);
    return true;
}

bool PageWriter::getCurrentPage(void** page, uint32_t* dataStart, uint32_t* pageSize)
{
    // Without a current page the outputs are left untouched.
    if (current_ == 0)
        return false;
    mapCurrentFile();
    if (page)
        *page = currentPage_;
    if (dataStart)
        *dataStart = reinterpret_cast<const PageHeader*>(currentPage_)->dataStart;
    if (pageSize)
        *pageSize = kPageSize;
    return true;
}

void PageWriter::mapCurrentFile()
{
    uint32_t file, index;
    {
        // File number and index are copied out under the mutex, which is then released, so that
        // opening and mapping the file does not hold up other processes.
        MutexLock lock(db_);
        const SMPage* p = currentRecord();
        if (!p)
            throw Exception("PageWriter::mapCurrentFile", E_FAIL);
        file = p->dataFileNumber;
        index = p->pageIndex;
    }
    if (index >= kPagesPerDataFile)
        throw Exception("PageWriter::mapCurrentFile", E_FAIL);
    if (file != mappedFile_ || !dataView_) {
        mappedFile_ = file;
        // The old view goes back before the new one is asked for. If acquire throws, dataView_
        // stays null and the next call tries again.
        unmap();
        dataView_ = db_->dataViews().acquire(file, db_->pageManager());
    }
    currentPage_ = static_cast<uint8_t*>(DataViews::base(dataView_)) + PageOffset(index);
}

void PageWriter::purgeExpiredPages()
{
    if (KeepsEveryPage(lifespan_))
        return;
    MutexLock lock(db_);
    const SMPage* current = currentRecord();
    const SMSubtrace* s = subtrace_ ? subtrace_->record() : nullptr;
    if (!current || !s)
        return;
    const QorTime newest = GetTime(&current->end);
    const uint32_t byId = s->pageByIdTree;
    const uint32_t byTime = s->pageByTimeTree;
    SMPageByID& pages = db_->pageById();
    SMPageByTime& times = db_->pageByTime();
    // The view of a purged page's file when it is not the one mapped here.
    DataViews::View* other = nullptr;
    struct Release {
        DataViews& views;
        DataViews::View*& view;
        ~Release()
        {
            if (view)
                views.release(view);
        }
    } release{db_->dataViews(), other};
    // The oldest first; the first page that stays protects every younger one.
    for (auto it = times.begin(byTime); it != times.end(byTime);) {
        const uint32_t slot = it->slot;
        const SMPage& p = pages.valueAt(slot);
        const QorTime start = GetTime(&p.start);
        QorTime age = newest - start;
        age.normalize();
        if (!(lifespan_ < age) || p.holders != 0)
            break;
        const uint16_t file = p.dataFileNumber;
        const uint16_t index = p.pageIndex;
        if (index >= kPagesPerDataFile)
            break;
        // The header stops naming the subtrace before the catalogue lets the
        // page go, so that no rebuild, after a kill at any point, brings it
        // back. A page whose header cannot be reached stays, and with it
        // every younger one.
        uint8_t* base = nullptr;
        if (dataView_ && mappedFile_ == file) {
            base = static_cast<uint8_t*>(DataViews::base(dataView_));
        } else {
            if (other && DataViews::number(other) != file) {
                db_->dataViews().release(other);
                other = nullptr;
            }
            try {
                if (!other)
                    other = db_->dataViews().acquire(file, db_->pageManager());
            } catch (...) {
                break;
            }
            base = static_cast<uint8_t*>(DataViews::base(other));
        }
        std::memset(base + PageOffset(index) + offsetof(PageHeader, traceId), 0,
                    sizeof(PageHeader::traceId) + sizeof(PageHeader::subtraceId));
        const uint32_t id = PageId(file, index);
        it = times.erase(byTime, it);
        pages.erase(byId, pages.iteratorAt(slot));
        db_->pageManager().freePage(&id);
    }
}

void PageWriter::newPage(QorTime start, uint32_t* offset, uint32_t* end)
{
    if (!offset || !end)
        throw Exception("PageWriter::newPage", E_INVALIDARG);
    if (!subtrace_)
        throw Exception("PageWriter::newPage", QUORVEL_E_NOTINITIALIZED);
    bool headerWritten = false;
    {
        MutexLock lock(db_);
        // Purging comes first so that getPage can hand out a page just freed instead of making a
        // new data file.
        purgeExpiredPages();
        const uint32_t id = db_->pageManager().getPage();
        uint32_t byId = 0;
        uint32_t slot = 0;
        try {
            // The subtrace's record is fetched after getPage, which may have grown and remapped
            // the pools.
            const SMSubtrace* s = subtrace_->record();
            if (!s)
                throw Exception("PageWriter::newPage", E_FAIL);
            byId = s->pageByIdTree;
            const uint32_t byTime = s->pageByTimeTree;
            SMPage page;
            std::memset(&page, 0, sizeof page);
            page.pageKey = nextPage_;
            auto inserted = db_->pageById().insert(byId, page);
            if (!inserted.second)
                throw Exception("PageWriter::newPage", E_FAIL);
            slot = inserted.first.index();
            // The time pool holds no free-page records, so it has room
            // wherever the id pool had.
            SMTimePair time;
            std::memset(&time, 0, sizeof time);
            PutTime(&time.start, start);
            time.slot = slot;
            db_->pageByTime().insert(byTime, time);
        } catch (...) {
            // The page taken is not linked: it goes back to the free list.
            try {
                // A slot of 0 means the id insert never succeeded, so there is no record to
                // remove. Erasing it also makes room for the free-page record.
                if (slot != 0)
                    db_->pageById().erase(byId, db_->pageById().iteratorAt(slot));
                db_->pageManager().freePage(&id);
            } catch (...) {
            }
            throw;
        }
        // The number is used up only once both trees hold the page; a failed attempt leaves it for
        // the next one, and the previous page stays current.
        ++nextPage_;
        releaseCurrentPage();
        current_ = slot;
        SMPage& p = db_->pageById().valueAt(slot);
        LockedIncrement(Holders(&p));
        p.dataFileNumber = PageDataFile(id);
        p.pageIndex = PageIndexInFile(id);
        PutTime(&p.start, start);
        PutTime(&p.end, start);
        // Most pages lie in the file mapped already: their header goes in
        // this section of the mutex.
        headerWritten = dataView_ && mappedFile_ == PageDataFile(id);
        if (headerWritten) {
            currentPage_ = static_cast<uint8_t*>(DataViews::base(dataView_)) + PageOffset(PageIndexInFile(id));
            writeHeader(p);
        }
    }
    if (!headerWritten) {
        mapCurrentFile();
        MutexLock lock(db_);
        // The record is looked up again because the mutex was released in between and the earlier
        // reference may no longer hold.
        writeHeader(*currentRecord());
    }
    *offset = kPageHeaderSize;
    *end = kPageSize;
}

void PageWriter::writeHeader(const SMPage& p)
{
    PageHeader header;
    std::memset(&header, 0, sizeof header);
    header.streamType = subtrace_->streamType();
    header.dataStart = kPageHeaderSize;
    header.traceId = subtrace_->trace()->id();
    header.subtraceId = subtrace_->id();
    // The page number is the record's key in the subtrace's tree, and the times are the record's
    // too, so header and record agree from the start.
    header.pageNumber = p.pageKey;
    std::memcpy(&header.start, &p.start, sizeof header.start);
    std::memcpy(&header.end, &p.end, sizeof header.end);
    // The state goes zero too: a page from the free list must not show
    // its earlier owner's state.
    std::memcpy(currentPage_, &header, sizeof header);
}

void PageWriter::commit(const uint32_t state[4], uint32_t count, const CommitItem* items, QorTime end)
{
    for (uint32_t i = 0; i < count; ++i) {
        const CommitItem& item = items[i];
        // The offset is tested first, so kPageSize - item.offset cannot wrap, whereas adding
        // offset and length could. At offset 4000 a length of 96 fits and 97 is refused. Every
        // item is checked before any is copied.
        if (item.offset < kPageHeaderSize || item.offset > kPageSize || item.length > kPageSize - item.offset)
            throw Exception("PageWriter::commit", E_INVALIDARG);
    }
    // A slot without an address occurs after synchToLatestPage, until getCurrentPage maps the
    // file, and after a newPage whose mapping failed.
    if (!currentPage_ || current_ == 0)
        throw Exception("PageWriter::commit", E_FAIL);

    MutexLock lock(db_);
    SMPage& page = db_->pageById().valueAt(current_);
    uint64_t mask = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const CommitItem& item = items[i];
        if (item.length == 0)
            continue;
        std::memcpy(currentPage_ + item.offset, item.data, item.length);
        mask |= BlockBits(item.offset, item.length);
    }
    // Bits of earlier commits stay set; the mask gathers every block written since the record was
    // made or the mask last cleared.
    page.modifiedMask = page.modifiedMask | mask;
    auto* header = reinterpret_cast<PageHeader*>(currentPage_);
    PutTime(&page.end, end);
    PutTime(&header->end, end);
    // The states go last, after data and end times, because their first word announces the bytes
    // copied above.
    StoreState(page.pageState, state);
    StoreState(header->pageState, state);
}
