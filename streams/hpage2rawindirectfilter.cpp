#include "streams/hpage2rawindirectfilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "database/database.h"
#include "database/pagemanager.h"
#include "foundation/exception.h"
#include "platform/mapping.h"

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
        ReleasePageHold(&held_);
    } catch (...) {
        // Without the named mutex the hold cannot be given back.
    }
    unmap();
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
    // The page held before is given back at the next read, mapped or not.
    mapPending_ = false;
}

IFlexDataPtr* HPage2RawIndirectFilter::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!source_)
        throw Exception("HPage2RawIndirectFilter::getAttribute", E_FAIL);
    return source_->getAttribute(out, name);
}
