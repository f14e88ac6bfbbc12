#include "streams/hpage2ltfilter.h"

#include <cstring>
#include <utility>

#include "database/database.h"
#include "database/pagemanager.h"
#include "foundation/exception.h"
#include "platform/mapping.h"
#include "streams/eventpage.h"

using Quorvel::BitVector;
using EventFilter = HPage2LtFilter<BitVector>;

namespace {

// The smallest key record: its block header, a one-byte time field and the
// length of an empty bit vector.
constexpr uint32_t kMinKeyRecord = kEventBlockHeaderSize + 1 + 2;

} // namespace

EventFilter::~HPage2LtFilter()
{
    try {
        ReleasePageHold(&held_);
    } catch (...) {
        // Without the named mutex the hold cannot be given back.
    }
    unmap();
}

IFlexDataPtr* EventFilter::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!source_)
        throw Exception("HPage2LtFilter::getAttribute", E_FAIL);
    return source_->getAttribute(out, name);
}

void EventFilter::unmap()
{
    if (view_)
        UnmapViewOfMapping(const_cast<uint8_t*>(view_));
    CloseNamedMapping(mapping_);
    view_ = nullptr;
    viewLength_ = 0;
    mapping_ = nullptr;
    mappedFile_ = 0;
    page_ = nullptr;
}

void EventFilter::dropPage()
{
    page_ = nullptr;
    dataEnd_ = 0;
    cursor_ = EventCursor{};
    ReleasePageHold(&held_);
}

void EventFilter::damaged()
{
    dropPage();
    throw Exception("HPage2LtFilter::read", E_FAIL);
}

uint16_t EventFilter::headerWord(uint32_t offset)
{
    if (offset < kPageHeaderSize || offset + 2 > dataEnd_)
        damaged();
    return static_cast<uint16_t>(page_[offset] | (page_[offset + 1] << 8));
}

void EventFilter::readState()
{
    uint8_t bytes[16];
    std::memcpy(bytes, held_.db->pageById().valueAt(held_.slot).pageState, sizeof bytes);
    const EventPageState state = UnpackEventPageState(bytes);
    // The writer only appends: a state that shrinks, or announces blocks
    // without room for a prologue and a block header, is damaged.
    if (state.writeOffset > kPageSize || state.writeOffset < dataEnd_ || state.keyCount < cursor_.keyCount)
        damaged();
    if (state.keyCount > 0 && state.writeOffset < kPageHeaderSize + kEventPrologueSize + kMinKeyRecord)
        damaged();
    dataEnd_ = state.writeOffset;
    cursor_.keyCount = state.keyCount;
}

void EventFilter::map(uint16_t file)
{
    unmap();
    int error = 0;
    mapping_ = OpenReadOnlyFileMapping(source_->getDatabase()->pageManager().dataFilePath(file).c_str(), &error);
    if (!mapping_) {
        dropPage();
        throw Exception("HPage2LtFilter::read", E_FAIL);
    }
    view_ = static_cast<const uint8_t*>(MapReadOnlyView(mapping_));
    if (!view_) {
        unmap();
        dropPage();
        throw Exception("MapFile", E_FAIL);
    }
    viewLength_ = NamedMappingSize(mapping_);
    mappedFile_ = file;
}

void EventFilter::takePage()
{
    SMPage record;
    std::memcpy(&record, &held_.db->pageById().valueAt(held_.slot), sizeof record);
    const uint16_t file = record.dataFileNumber;
    const uint16_t index = record.pageIndex;
    if (file == 0 || index >= kPagesPerDataFile)
        damaged();
    if (file != mappedFile_ || !view_)
        map(file);
    // A short file has no such page.
    if ((static_cast<size_t>(index) + 1) * kPageSize > viewLength_)
        damaged();
    page_ = view_ + static_cast<size_t>(index) * kPageSize;
    // The record's start equals the header's, and is set before the page is
    // linked, while the header is written only after the link.
    std::memcpy(&pageStart_, reinterpret_cast<const uint8_t*>(&record) + offsetof(SMPage, start), sizeof pageStart_);
    dataEnd_ = 0;
    cursor_ = EventCursor{};
    readState();
}

bool EventFilter::readAndSynch()
{
    Database* db = source_ ? source_->getDatabase() : nullptr;
    if (!db)
        return false;
    MutexLock lock(db);
    if (held_.slot != 0 && page_) {
        const uint16_t known = cursor_.keyCount;
        readState();
        bool grown = cursor_.keyCount > known;
        if (cursor_.blocksEntered > 0) {
            const uint16_t records = headerWord(cursor_.blockStart);
            if (records > cursor_.blockRecords) {
                cursor_.blockRecords = records;
                grown = true;
            }
        }
        if (grown)
            return true;
    }
    dropPage();
    if (!source_->read(&held_))
        return false;
    takePage();
    return true;
}

void EventFilter::enterNextBlock()
{
    uint32_t start = 0;
    if (cursor_.blocksEntered == 0) {
        // The prologue is committed before the first key record, which the
        // key count announced.
        uint32_t dataStart = 0;
        std::memcpy(&dataStart, page_ + offsetof(PageHeader, dataStart), sizeof dataStart);
        if (dataStart != kPageHeaderSize)
            damaged();
        std::memcpy(&timePrecision_, page_ + dataStart, sizeof timePrecision_);
        valuePrecision_ = static_cast<uint16_t>(page_[dataStart + 8] | (page_[dataStart + 9] << 8));
        start = dataStart + kEventPrologueSize;
    } else {
        const uint16_t bytes = headerWord(cursor_.blockStart + 2);
        if (bytes < kMinKeyRecord)
            damaged();
        start = cursor_.blockStart + bytes;
    }
    if (start + kEventBlockHeaderSize > dataEnd_)
        damaged();
    const uint16_t records = headerWord(start);
    if (records == 0)
        damaged();
    const uint8_t* p = page_ + start + kEventBlockHeaderSize;
    const uint8_t* end = page_ + dataEnd_;
    QorTime time;
    if (!DecodeEventTime(pageStart_, timePrecision_, &p, end, &time))
        damaged();
    auto* q = const_cast<uint8_t*>(p);
    if (!cursor_.value.unpack(&q, const_cast<uint8_t*>(end)))
        damaged();
    cursor_.time = time;
    cursor_.blockStart = start;
    cursor_.blockRecords = records;
    cursor_.recordsRead = 1;
    ++cursor_.blocksEntered;
    cursor_.readPosition = static_cast<uint32_t>(q - page_);
}

void EventFilter::decodeDelta()
{
    if (cursor_.readPosition >= dataEnd_)
        damaged();
    const uint8_t* p = page_ + cursor_.readPosition;
    const uint8_t* end = page_ + dataEnd_;
    QorTime time;
    if (!DecodeEventTime(cursor_.time, timePrecision_, &p, end, &time))
        damaged();
    // The codec fills a full form cut short with zeros; a page holds whole
    // records only.
    const uint16_t n = cursor_.value.size();
    if (n > 8 && p < end && (p[0] & 1) == 0 && static_cast<size_t>(end - p) < (n + 8u) / 8u)
        damaged();
    auto* q = const_cast<uint8_t*>(p);
    if (!cursor_.value.decodeDelta(cursor_.value, valuePrecision_, &q, const_cast<uint8_t*>(end)))
        damaged();
    cursor_.time = time;
    cursor_.readPosition = static_cast<uint32_t>(q - page_);
    ++cursor_.recordsRead;
}

bool EventFilter::nextInPage()
{
    if (!page_)
        return false;
    if (cursor_.recordsRead < cursor_.blockRecords) {
        decodeDelta();
        return true;
    }
    if (cursor_.blocksEntered + 1 < cursor_.keyCount) {
        enterNextBlock();
        return true;
    }
    if (cursor_.blocksEntered < cursor_.keyCount) {
        // The writer may still be adding to that block: its header and the
        // state are read together.
        MutexLock lock(held_.db);
        readState();
        enterNextBlock();
        return true;
    }
    return false;
}

bool EventFilter::read(BitVector* value, QorTime* time)
{
    if (!value || !time)
        throw Exception("HPage2LtFilter::read", E_POINTER);
    for (;;) {
        if (nextInPage()) {
            *value = cursor_.value;
            *time = cursor_.time;
            return true;
        }
        if (!readAndSynch())
            return false;
    }
}

void EventFilter::seek(const QorTime* time)
{
    if (!time)
        throw Exception("HPage2LtFilter::seek", E_POINTER);
    if (!source_)
        throw Exception("HPage2LtFilter::seek", E_FAIL);
    const QorTime t = *time;
    QorTime start, end;
    source_->seek(t, &start, &end);
    dropPage();
    if (!(start < t))
        return;
    if (!readAndSynch())
        return;
    // before: the cursor ahead of the previous record; at: ahead of the
    // current one. Restoring one makes the next read decode that record.
    EventCursor before = cursor_;
    EventCursor at = cursor_;
    for (;;) {
        before = std::move(at);
        at = cursor_;
        if (!nextInPage()) {
            cursor_ = std::move(before);
            return;
        }
        if (cursor_.time == t) {
            cursor_ = std::move(at);
            return;
        }
        if (t < cursor_.time) {
            cursor_ = std::move(before);
            return;
        }
    }
}
