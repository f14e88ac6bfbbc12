#include "streams/hpage2rawindirectfilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "database/database.h"
#include "database/pagemanager.h"
#include "foundation/exception.h"
#include "platform/mapping.h"
#include "platform/sharedfile.h"

namespace {

// The writer stores the page's data before it raises this word with release
// ordering; loading it with acquire ordering makes those bytes visible.
uint32_t UsedEnd(SMPage& page)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(page.pageState)).load(std::memory_order_acquire);
}

// Scans lie whole from the data start on, so a used end between two scans is
// damage: reading to it would shift every later scan of the stream.
bool UsedEndIsSound(uint32_t used, uint32_t bytesPerScan)
{
    return used >= kPageHeaderSize && used <= kPageSize && (used - kPageHeaderSize) % bytesPerScan == 0;
}

} // namespace

HPage2RawIndirectFilter::~HPage2RawIndirectFilter()
{
    try {
        ReleaseStepHolds(&held_, &kept_);
    } catch (...) {
        // Without the named mutex the holds cannot be given back.
    }
    unmap();
    closeFile();
}

void HPage2RawIndirectFilter::closeFile()
{
    CloseSharedFile(file_);
    file_ = nullptr;
    openFile_ = 0;
}

void HPage2RawIndirectFilter::setSource(IHPageReadableEx* source)
{
    source_ = source;
    bytesPerScan_ = 0;
    offset_ = 0;
    end_ = 0;
}

Database* HPage2RawIndirectFilter::database() const
{
    auto* source = dynamic_cast<HPageSource*>(source_);
    if (!source || !source->getDatabase())
        throw Exception("HPage2RawIndirectFilter::resynchBuffer", E_FAIL);
    return source->getDatabase();
}

bool HPage2RawIndirectFilter::takenStart(QorTime* start) const
{
    auto* source = dynamic_cast<HPageSource*>(source_);
    if (!source || pagesTaken_ == 0)
        return false;
    *start = source->handedOutStart();
    return true;
}

void HPage2RawIndirectFilter::unmap()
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

bool HPage2RawIndirectFilter::read(uint32_t maxBytes, const void** data, uint32_t* n)
{
    if (!data || !n)
        throw Exception("HPage2RawIndirectFilter::read", E_INVALIDARG);
    *data = nullptr;
    *n = 0;
    if (offset_ >= end_ && !resynchBuffer())
        return false;
    const uint32_t k = std::min<uint32_t>(maxBytes, static_cast<uint32_t>(end_ - offset_));
    *n = k;
    *data = page_ + offset_;
    offset_ = static_cast<uint16_t>(offset_ + k);
    return true;
}

bool HPage2RawIndirectFilter::resynchBuffer()
{
    // After copy only a seek leads here, and the page held is not looked
    // at again: the anchor's hold, which stood for it, goes.
    if (kept_.slot != 0)
        ReleaseStepHolds(&held_, &kept_);
    if (held_.slot != 0 && mapPending_)
        return enterHeldPage(nullptr);
    if (!source_) {
        ReleasePageHold(&held_);
        offset_ = 0;
        end_ = 0;
        return false;
    }
    // The held page looks for growth only once some of it was handed out.
    PageStep step;
    const bool more = source_->step(&held_, held_.slot != 0 ? end_ : 0, &step);
    if (more && step.grown) {
        if (!UsedEndIsSound(step.used, bytesPerScan()))
            dropDamagedPage();
        end_ = static_cast<uint16_t>(step.used);
        return true;
    }
    offset_ = 0;
    end_ = 0;
    if (!more)
        return false;
    ++pagesTaken_;
    return enterHeldPage(&step);
}

bool HPage2RawIndirectFilter::enterHeldPage(const PageStep* taken)
{
    offset_ = 0;
    end_ = 0;
    uint16_t file = 0;
    uint16_t index = 0;
    uint32_t used = 0;
    if (taken) {
        file = taken->dataFileNumber;
        index = taken->pageIndex;
        used = taken->used;
    } else {
        MutexLock lock(held_.db);
        SMPage& page = held_.db->pageById().valueAt(held_.slot);
        file = page.dataFileNumber;
        index = page.pageIndex;
        used = UsedEnd(page);
    }
    if (file == 0 || index >= kPagesPerDataFile)
        dropDamagedPage();
    heldFile_ = file;
    heldIndex_ = index;
    if (file != mappedFile_ || !view_) {
        // Until a mapping succeeds the held page hands out nothing, and the
        // next read maps again.
        mapPending_ = true;
        Database* db = database();
        unmap();
        int error = 0;
        mapping_ = OpenReadOnlyFileMapping(db->pageManager().dataFilePath(file).c_str(), &error);
        if (!mapping_)
            throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
        view_ = static_cast<const uint8_t*>(MapReadOnlyView(mapping_));
        if (!view_) {
            unmap();
            throw Exception("MapFile", E_FAIL);
        }
        viewLength_ = NamedMappingSize(mapping_);
        mappedFile_ = file;
        mapPending_ = false;
    }
    // A short file has no such page.
    if ((static_cast<size_t>(index) + 1) * kPageSize > viewLength_)
        dropDamagedPage();
    page_ = view_ + static_cast<size_t>(index) * kPageSize;
    // A page no commit has reached yet yields nothing (its header may still
    // be on its way); once one has, its header is complete.
    if (used == 0) {
        offset_ = kPageHeaderSize;
        return false;
    }
    uint32_t dataStart = 0;
    std::memcpy(&dataStart, page_ + offsetof(PageHeader, dataStart), sizeof dataStart);
    if (dataStart != kPageHeaderSize || !UsedEndIsSound(used, bytesPerScan()))
        dropDamagedPage();
    offset_ = static_cast<uint16_t>(dataStart);
    end_ = static_cast<uint16_t>(used);
    return offset_ < end_;
}

uint32_t HPage2RawIndirectFilter::bytesPerScan()
{
    if (bytesPerScan_ == 0) {
        IFlexDataPtr value;
        const int32_t n = source_->getAttribute(&value, "bytesPerScan")->GetI32();
        // The readers refuse such a scan size before they read.
        if (n <= 0 || static_cast<uint32_t>(n) > kPageBodySize)
            throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
        bytesPerScan_ = static_cast<uint32_t>(n);
    }
    return bytesPerScan_;
}

void HPage2RawIndirectFilter::dropDamagedPage()
{
    offset_ = 0;
    end_ = 0;
    page_ = nullptr;
    mapPending_ = false;
    ReleasePageHold(&held_);
    throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
}

void HPage2RawIndirectFilter::seek(QorTime t, QorTime* pageStart)
{
    if (!source_)
        throw Exception("HPage2RawIndirectFilter::seek", E_FAIL);
    source_->seek(t, pageStart, nullptr);
    offset_ = 0;
    end_ = 0;
    runFirst_ = 0;
    runCount_ = 0;
    // The page held before is given back at the next read, mapped or not.
    mapPending_ = false;
}

IFlexDataPtr* HPage2RawIndirectFilter::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!source_)
        throw Exception("HPage2RawIndirectFilter::getAttribute", E_FAIL);
    return source_->getAttribute(out, name);
}

bool HPage2RawIndirectFilter::collect(uint32_t bytes)
{
    PageStep steps[kMaxRuns];
    runFirst_ = 0;
    runCount_ = source_->steps(&held_, held_.slot != 0 ? end_ : 0, bytes, &kept_, steps, kMaxRuns);
    if (runCount_ == 0) {
        offset_ = 0;
        end_ = 0;
        return false;
    }
    for (uint32_t i = 0; i < runCount_; ++i) {
        const PageStep& step = steps[i];
        Run& run = runs_[i];
        if (step.grown) {
            run = Run{heldFile_, heldIndex_, end_, static_cast<uint16_t>(std::min<uint32_t>(step.used, 0xFFFF))};
            continue;
        }
        ++pagesTaken_;
        heldFile_ = step.dataFileNumber;
        heldIndex_ = step.pageIndex;
        run = Run{heldFile_, heldIndex_, static_cast<uint16_t>(kPageHeaderSize),
                  static_cast<uint16_t>(std::min<uint32_t>(step.used, 0xFFFF))};
    }
    return true;
}

void HPage2RawIndirectFilter::dropDamagedRun()
{
    const bool held = runFirst_ + 1 == runCount_;
    ++runFirst_;
    if (held) {
        offset_ = 0;
        end_ = 0;
        ReleaseStepHolds(&held_, &kept_);
    }
    throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
}

bool HPage2RawIndirectFilter::copy(void* dst, uint32_t maxBytes, uint32_t* n)
{
    if (!dst || !n)
        throw Exception("HPage2RawIndirectFilter::read", E_INVALIDARG);
    *n = 0;
    if (!source_)
        return false;
    // Nothing is loaded through the mapping from here on.
    if (view_)
        unmap();
    // The rest of a page that read handed out in part comes first.
    if (runFirst_ == runCount_ && held_.slot != 0 && offset_ < end_) {
        runs_[0] = Run{heldFile_, heldIndex_, offset_, end_};
        runFirst_ = 0;
        runCount_ = 1;
        offset_ = end_;
    }
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t scan = bytesPerScan();
    // A page's tail and the next one's header are read past, its header
    // kept to be checked.
    uint8_t gap[kPageSize];
    // A short tail and the next page's header share one span; a page's
    // header lies at headerAt[i] in its slot.
    constexpr uint32_t kSlot = 256;
    uint8_t headers[kMaxRuns][kSlot];
    uint32_t headerAt[kMaxRuns];
    FileReadSpan spans[3 * kMaxRuns];
    while (*n < maxBytes) {
        if (runFirst_ == runCount_ && !collect(maxBytes - *n))
            return false;
        const Run& front = runs_[runFirst_];
        if (front.file == 0 || front.index >= kPagesPerDataFile) {
            if (*n > 0)
                return true;
            dropDamagedRun();
        }
        if (front.to == 0 || front.to == front.from) {
            // The page holds no scan yet: the read ends here, and the next
            // one looks at the page again only once it has bytes.
            ++runFirst_;
            offset_ = front.to;
            end_ = front.to;
            return false;
        }
        // The runs of pages that follow one another in one data file go
        // into one read.
        uint32_t last = runFirst_;
        uint32_t spanCount = 0;
        uint32_t want = maxBytes - *n;
        uint32_t body[kMaxRuns];
        bool header[kMaxRuns];
        for (uint32_t i = runFirst_; i < runCount_ && want > 0; ++i) {
            const Run& r = runs_[i];
            const bool sound = r.file != 0 && r.index < kPagesPerDataFile && UsedEndIsSound(r.to, scan);
            header[i] = r.from == kPageHeaderSize;
            headerAt[i] = 0;
            if (i > runFirst_) {
                const Run& p = runs_[i - 1];
                if (!sound || r.to == r.from || r.file != p.file || r.index != p.index + 1 || !header[i])
                    break;
                const uint32_t tail = kPageSize - p.to;
                if (tail + kPageHeaderSize <= kSlot) {
                    headerAt[i] = tail;
                    spans[spanCount++] = FileReadSpan{headers[i], tail + kPageHeaderSize};
                } else {
                    spans[spanCount++] = FileReadSpan{gap, tail};
                    spans[spanCount++] = FileReadSpan{headers[i], kPageHeaderSize};
                }
            } else if (!sound) {
                if (*n > 0)
                    return true;
                dropDamagedRun();
            } else if (header[i]) {
                spans[spanCount++] = FileReadSpan{headers[i], kPageHeaderSize};
            }
            body[i] = std::min<uint32_t>(r.to - r.from, want);
            spans[spanCount++] = FileReadSpan{out + *n + (maxBytes - *n - want), body[i]};
            want -= body[i];
            last = i;
        }
        if (openFile_ != front.file) {
            closeFile();
            int error = 0;
            file_ = OpenSharedFileForReading(database()->pageManager().dataFilePath(front.file).c_str(), &error);
            // The runs stay: the next call tries again.
            if (!file_) {
                if (*n > 0)
                    return true;
                throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
            }
            openFile_ = front.file;
        }
        const uint64_t at = static_cast<uint64_t>(front.index) * kPageSize + (header[runFirst_] ? 0 : front.from);
        const int64_t got = ReadSharedFileSpans(file_, at, spans, spanCount);
        if (got < 0) {
            if (*n > 0)
                return true;
            throw Exception("HPage2RawIndirectFilter::read", E_FAIL);
        }
        // Each page counts once all its bytes came and its header is sound;
        // a page the file is too short for is damaged.
        int64_t seen = 0;
        for (uint32_t i = runFirst_; i <= last; ++i) {
            Run& r = runs_[i];
            if (i > runFirst_)
                seen += kPageSize - runs_[i - 1].to;
            if (header[i])
                seen += kPageHeaderSize;
            seen += body[i];
            uint32_t dataStart = kPageHeaderSize;
            if (header[i] && seen <= got)
                std::memcpy(&dataStart, headers[i] + headerAt[i] + offsetof(PageHeader, dataStart), sizeof dataStart);
            if (seen > got || dataStart != kPageHeaderSize) {
                if (*n > 0)
                    return true;
                dropDamagedRun();
            }
            *n += body[i];
            r.from = static_cast<uint16_t>(r.from + body[i]);
            if (r.from < r.to)
                break; // the buffer is full
            ++runFirst_;
            if (runFirst_ == runCount_) {
                offset_ = r.to;
                end_ = r.to;
            }
        }
    }
    return true;
}
