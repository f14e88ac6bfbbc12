// Data files and the page manager.
//
// Measured data live in the data files "qvd%05d.qvd" of the database
// directory, numbered from 1, each exactly 256 pages of 4096 bytes. A page is
// named by its id, (data-file number << 8) | page index, so real pages have
// ids 256 and up. Every page begins with a PageHeader that names its owner,
// which lets the catalogue be rebuilt from the data files alone.
//
// The catalogue keeps the free pages in tree 1 (kFormatTree) of the
// page-by-id pool, one SMPage per free page keyed by its id, and the highest
// data-file number made so far in that tree's head (segment offset 128).
//
// Every PageManager call runs while the caller holds the database mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvel/qortime.h"

class Database;

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint32_t kPagesPerDataFile = 256;
inline constexpr uint32_t kDataFileSize = kPageSize * kPagesPerDataFile; // 1,048,576
inline constexpr uint32_t kPageHeaderSize = 76;
inline constexpr uint32_t kPageBodySize = kPageSize - kPageHeaderSize; // 4020
inline constexpr uint32_t kMaxDataFileNumber = 0xFFFF;

inline constexpr uint32_t PageId(uint32_t dataFileNumber, uint32_t pageIndex)
{
    return (dataFileNumber << 8) | pageIndex;
}
inline constexpr uint16_t PageDataFile(uint32_t pageId) { return static_cast<uint16_t>(pageId >> 8); }
inline constexpr uint16_t PageIndexInFile(uint32_t pageId) { return static_cast<uint16_t>(pageId & 0xFF); }
// Offset of a page in its data file.
inline constexpr uint32_t PageOffset(uint32_t pageIndex) { return pageIndex * kPageSize; }

#pragma pack(push, 1)
// The first bytes of every page, little-endian.
struct PageHeader {
    uint16_t streamType;   // stream type of the owning subtrace
    uint16_t reserved;     // 0
    uint32_t dataStart;    // kPageHeaderSize: offset of the first body byte
    uint64_t traceId;
    uint64_t subtraceId;   // zeroed in freed pages by the maintenance of data files
    uint32_t pageNumber;   // position of the page in its subtrace, from 0
    QorTime start;
    QorTime end;
    uint8_t pageState[16]; // zero when taken; rewritten by every commit (copy with memcpy)
};
#pragma pack(pop)
static_assert(sizeof(PageHeader) == kPageHeaderSize);
static_assert(offsetof(PageHeader, reserved) == 2 && offsetof(PageHeader, dataStart) == 4 &&
              offsetof(PageHeader, traceId) == 8 && offsetof(PageHeader, subtraceId) == 16 &&
              offsetof(PageHeader, pageNumber) == 24 && offsetof(PageHeader, start) == 28 &&
              offsetof(PageHeader, end) == 44 && offsetof(PageHeader, pageState) == 60);

// Whether a page header names no owner. Only the ids tell: a new data file is
// zero, and freeing a page zeroes its subtrace id; the times are no sign,
// since data may be logged at time {0, 0}.
inline bool IsUnusedPage(const PageHeader& h) { return h.traceId == 0 || h.subtraceId == 0; }

// "qvd%05d.qvd"
std::string DataFileName(uint32_t dataFileNumber);

class PageManager {
public:
    explicit PageManager(Database* db) : db_(db) {}
    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;

    // The lowest free page, taken off the free list; when none is free, the
    // next data file is made ready (readyNextDataFile), counted, and its page
    // 0 returned, its other pages put on the free list. Leaves a free slot in
    // the page-by-id pool for the caller's record. Raises
    // "PageManager::getPage": E_ACCESSDENIED when the file cannot be made or
    // read, STG_E_MEDIUMFULL when it cannot have its 1 MiB or every file
    // number is used; the catalogue is then unchanged. A growth of the page
    // pools that fails (STG_E_MEDIUMFULL on a full disk) leaves the file
    // made and uncounted, for the next call to take.
    uint32_t getPage();
    // getPage's first step when no page is free, apart so that a test can
    // stop a creator where a kill would: the number of the data file the
    // next page comes from, ready and not yet counted. A missing or short
    // file is made now: zero bytes but the last one, which is 1. A full-size
    // file whose pages are all unused is what a creator killed before it
    // counted the file leaves, written to its end (it reaches its size with
    // its last byte): it is taken as it is. A full-size file whose pages name
    // subtraces holds pages the catalogue does not know of: it is never
    // overwritten, the last number moves past it, and the next rebuild takes
    // its pages. Raises as getPage.
    uint32_t readyNextDataFile();
    // Puts a page on the free list; false when it is there already. The
    // caller makes sure the page-by-id pool has a free slot.
    bool freePage(const uint32_t* pageId);
    // The highest data-file number made so far (for the rebuild, which sets
    // it). Valid until the page pools are mapped again.
    uint16_t* lastFileNumber();

    // Where data file n lies, and the name of its shared mapping.
    std::string dataFilePath(uint32_t dataFileNumber) const;
    std::string dataFileMappingName(uint32_t dataFileNumber) const;

private:
    // Makes data file n, of `existing` bytes now (-1: missing): zero bytes
    // but the last one, which is 1.
    void createDataFile(uint32_t dataFileNumber, int64_t existing);
    // Whether a page of full-size data file n names an owner.
    bool anyPageUsed(uint32_t dataFileNumber) const;
    // Takes back the free records of pages 1 to below `index` of data file n
    // and its count, as getPage had made them.
    void forgetDataFile(uint32_t dataFileNumber, uint32_t index);

    Database* db_;
};
