#include "database/pagemanager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "database/database.h"
#include "foundation/exception.h"
#include "platform/fileops.h"

std::string DataFileName(uint32_t dataFileNumber)
{
    char name[32];
    std::snprintf(name, sizeof name, "qvd%05u.qvd", static_cast<unsigned>(dataFileNumber));
    return name;
}

std::string PageManager::dataFilePath(uint32_t dataFileNumber) const
{
    return db_->filePath(DataFileName(dataFileNumber).c_str());
}

std::string PageManager::dataFileMappingName(uint32_t dataFileNumber) const
{
    return std::string(db_->objectNameBase().c_str()) + "/" + DataFileName(dataFileNumber);
}

uint16_t* PageManager::lastFileNumber()
{
    // The data-file field of the free-page tree's head; at an even offset of
    // the mapping, so the packed field is aligned.
    char* head = reinterpret_cast<char*>(&db_->pageById().valueAt(kFormatTree));
    return reinterpret_cast<uint16_t*>(head + offsetof(SMPage, dataFileNumber));
}

bool PageManager::freePage(const uint32_t* pageId)
{
    SMPage free;
    std::memset(&free, 0, sizeof free);
    free.pageKey = *pageId;
    return db_->pageById().insert(kFormatTree, free).second;
}

void PageManager::createDataFile(uint32_t n, int64_t existing)
{
    const std::string path = dataFilePath(n);
    File file;
    // A file emptied here is flushed by ext4 when it is closed, at the cost
    // of a synchronous writeback: only a leftover is emptied.
    if (file.open(path, FileOpenMode::Create) != FileResult::Ok || (existing > 0 && !file.resize(0)))
        throw Exception("PageManager::getPage", E_ACCESSDENIED);
    // Every byte is written now, so that a full disk shows here and not as a
    // fault when a mapped page is first written. Written rather than
    // reserved: the file system holds written blocks, where a first store
    // into a reserved one would cost the writer a conversion in the kernel
    // on each page.
    // In pieces of 256 KiB: logging into the file and reading it back both
    // measured about a tenth faster than after 64 KiB pieces (probably as
    // the page cache then holds the file in larger pages).
    static const uint8_t zeros[256 * 1024] = {};
    const uint8_t one = 1;
    bool written = true;
    for (uint32_t at = 0; written && at < kDataFileSize; at += sizeof zeros) {
        const uint32_t count = std::min<uint32_t>(sizeof zeros, kDataFileSize - 1 - at);
        written = file.writeAt(at, zeros, count) == count;
    }
    if (!written || file.writeAt(kDataFileSize - 1, &one, 1) != 1) {
        // Gives back whatever was written; the short file stays.
        file.resize(0);
        throw Exception("PageManager::getPage", STG_E_MEDIUMFULL);
    }
}

bool PageManager::anyPageUsed(uint32_t n) const
{
    File file;
    if (file.open(dataFilePath(n), FileOpenMode::Read) != FileResult::Ok)
        throw Exception("PageManager::getPage", E_ACCESSDENIED);
    for (uint32_t index = 0; index < kPagesPerDataFile; ++index) {
        PageHeader header;
        if (file.readAt(PageOffset(index), &header, sizeof header) != static_cast<int64_t>(sizeof header))
            throw Exception("PageManager::getPage", E_ACCESSDENIED);
        if (!IsUnusedPage(header))
            return true;
    }
    return false;
}

uint32_t PageManager::readyNextDataFile()
{
    for (;;) {
        const uint32_t n = static_cast<uint32_t>(*lastFileNumber()) + 1;
        if (n > kMaxDataFileNumber)
            throw Exception("PageManager::getPage", STG_E_MEDIUMFULL);
        const int64_t existing = FileSize(dataFilePath(n));
        if (existing < static_cast<int64_t>(kDataFileSize)) {
            // What a failed extension left behind is made again.
            createDataFile(n, existing);
            return n;
        }
        if (existing == static_cast<int64_t>(kDataFileSize) && !anyPageUsed(n))
            return n;
        // The catalogue lags behind the directory here (a rebuild counts
        // every full-size file, as this does).
        *lastFileNumber() = static_cast<uint16_t>(n);
    }
}

void PageManager::forgetDataFile(uint32_t n, uint32_t index)
{
    // Pools that a failed mapping left unattached cannot be touched; they
    // are mapped again at the next acquisition of the mutex.
    if (!db_->pageById().attached())
        return;
    for (uint32_t i = 1; i < index; ++i)
        db_->pageById().erase(kFormatTree, PageId(n, i));
    *lastFileNumber() = static_cast<uint16_t>(n - 1);
}

uint32_t PageManager::getPage()
{
    SMPageByID& pages = db_->pageById();
    auto first = pages.begin(kFormatTree);
    if (first != pages.end(kFormatTree)) {
        const uint32_t id = first->pageKey;
        pages.erase(kFormatTree, first);
        return id;
    }

    const uint32_t n = readyNextDataFile();
    *lastFileNumber() = static_cast<uint16_t>(n);
    // Growth maps the page pools again: the handle is asked anew each time.
    uint32_t index = 1;
    try {
        for (; index < kPagesPerDataFile; ++index) {
            if (db_->pageById().empty())
                db_->growPagePools();
            const uint32_t id = PageId(n, index);
            freePage(&id);
        }
        if (db_->pageById().empty())
            db_->growPagePools();
    } catch (...) {
        // A growth refused by a full disk leaves the pools as they were: the
        // file is left as a killed creator leaves it, for the next call.
        try {
            forgetDataFile(n, index);
        } catch (...) {
        }
        throw;
    }
    return PageId(n, 0);
}
