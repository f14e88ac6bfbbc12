// Maintenance of the data files as a whole: the compaction, the renumbering
// of the data files, the purge of the pages freed by subtrace deletions, and
// the disk usage.
//
// The compaction moves whole pages (header and body, one read and one write)
// from the data files with the most free pages into the free pages of the
// files with the fewest, deletes the files it emptied, numbers the rest from
// 1 and rebuilds the catalogue from the page headers, which move with their
// pages. The catalogue itself is not followed during the move; only the
// free-page tree is kept in step.
//
// Interruption. Before it changes a page the compaction is a write holder,
// and it goes on only when "wlock" is there, so a process that ends half way
// always leaves the marker that makes the next first opener rebuild the
// catalogue from the headers. At every point of the move each used page has
// at least one intact copy: a copied page is in two places with the same
// bytes until its source goes (the rebuild keeps one of the two and counts
// the other free), and a source goes (deleted whole, or zeroed) only after
// the copies made from it are on the disk. Renumbering renames one file at a
// time and the headers hold no file numbers, so a renumbering cut short
// rebuilds as well as a finished one.
#include <bitset>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "database/database.h"
#include "database/rebuild.h"
#include "foundation/exception.h"
#include "platform/fileops.h"
#include "platform/sharedfile.h"

namespace {

const char kOptimize[] = "Database::optimizeQVDFiles";
constexpr int32_t kRunning = 1;
// The slack a page pool may keep without a rebuild: one growth step.
constexpr double kPoolSlack = 1.4142136;

using FreeSet = std::bitset<kPagesPerDataFile>;

// The number of a data file named as the page manager names it,
// "qvd%05d.qvd" from 1 to 65535, else 0. Only such files are renumbered,
// since only they are read by the rebuild and mapped by the writers.
uint16_t DataFileNumber(const DirectoryEntry& entry)
{
    const std::string& name = entry.name;
    if (entry.isDirectory || name.size() != 12 || name.compare(0, 3, "qvd") != 0 || name.compare(8, 4, ".qvd") != 0)
        return 0;
    uint32_t number = 0;
    for (size_t i = 3; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return number <= kMaxDataFileNumber ? static_cast<uint16_t>(number) : 0;
}

// Only a file of full size takes part in a move: the rebuild reads no other,
// so a page copied into a short file would be lost with its source.
bool OpenDataFile(Database& db, uint16_t number, File* file)
{
    if (file->open(db.pageManager().dataFilePath(number), FileOpenMode::ReadWrite) != FileResult::Ok)
        return false;
    if (file->size() != static_cast<int64_t>(kDataFileSize)) {
        file->close();
        return false;
    }
    return true;
}

// Registers the caller as a write holder; refuses when "wlock" cannot be
// made, since without it an interruption would leave a catalogue that names
// pages at places they have left and passes the consistency check.
void BecomeWriteHolder(Database& db)
{
    db.addWriteHolder();
    if (!FileExists(db.filePath(kWriteLock))) {
        db.removeWriteHolder();
        throw Exception(kOptimize, E_ACCESSDENIED);
    }
}

// The free pages of every data file, from the free-page tree. A record whose
// id names no possible data file is damaged and left out.
std::map<uint16_t, FreeSet> FreePagesByFile(Database& db)
{
    std::map<uint16_t, FreeSet> files;
    SMPageByID& pages = db.pageById();
    for (auto it = pages.begin(kFormatTree); it != pages.end(kFormatTree); ++it) {
        const uint32_t id = it->pageKey;
        const uint32_t file = id >> 8;
        if (file == 0 || file > kMaxDataFileNumber)
            continue;
        files[static_cast<uint16_t>(file)].set(PageIndexInFile(id));
    }
    return files;
}

// Whether the free-page tree holds every page of data file `file`.
bool AllPagesFree(Database& db, uint16_t file)
{
    auto tree = db.pageById().view(kFormatTree);
    const uint32_t first = PageId(file, 0);
    uint32_t run = 0;
    for (auto it = tree.lower_bound(first); it != tree.end() && run < kPagesPerDataFile; ++it, ++run)
        if (it->pageKey != first + run)
            return false;
    return run == kPagesPerDataFile;
}

// Steps of the move of pages, with the free-page tree kept in step.
class PageMover {
public:
    PageMover(Database& db, ProgressReporter* progress) : db_(db), progress_(progress) {}

    // Returns the count of data files finished; *total receives the count of
    // files that took part.
    int32_t run(int32_t* total)
    {
        freeByFile_ = FreePagesByFile(db_);
        // Ascending free count; equal counts keep ascending file numbers.
        std::multimap<int32_t, uint16_t> counts;
        for (const auto& [file, free] : freeByFile_)
            counts.emplace(static_cast<int32_t>(free.count()), file);
        *total = static_cast<int32_t>(counts.size());
        if (counts.empty())
            return 0;

        auto destination = counts.begin();
        auto source = std::prev(counts.end());
        int32_t m = 0, reported = 0;
        uint8_t page[kPageSize];
        while (destination != source) {
            if (progress_ && m != reported) {
                progress_->reportProgress(m, *total, u"Moving data", kRunning);
                reported = m;
            }
            if (!destinationFile_.isOpen()) {
                if (!OpenDataFile(db_, destination->second, &destinationFile_)) {
                    ++destination, ++m;
                    continue;
                }
                destinationFree_.clear();
                const FreeSet& free = freeByFile_[destination->second];
                for (uint32_t i = 0; i < kPagesPerDataFile; ++i)
                    if (free.test(i))
                        destinationFree_.push_back(static_cast<uint16_t>(i));
                nextFree_ = 0;
            }
            if (!sourceFile_.isOpen()) {
                if (!OpenDataFile(db_, source->second, &sourceFile_)) {
                    --source, ++m;
                    continue;
                }
                sourceIndex_ = 0;
                givenAway_.reset();
            }
            const FreeSet& sourceFree = freeByFile_[source->second];
            while (sourceIndex_ < kPagesPerDataFile && sourceFree.test(sourceIndex_))
                ++sourceIndex_;
            if (sourceIndex_ == kPagesPerDataFile) {
                sourceFile_.close();
                if (copiesDurable())
                    RemoveUnusedFile(db_.pageManager().dataFilePath(source->second).c_str());
                --source, ++m;
                continue;
            }

            if (sourceFile_.readAt(PageOffset(sourceIndex_), page, kPageSize) != kPageSize) {
                // The file stays with the pages it still has; those it gave
                // away are in it and in their new place alike.
                sourceFile_.close();
                --source, ++m;
                continue;
            }
            const uint16_t target = destinationFree_[nextFree_];
            if (destinationFile_.writeAt(PageOffset(target), page, kPageSize) != kPageSize) {
                // A torn copy must not read as a used page: its source stays
                // the page's only place.
                const uint8_t zeros[8] = {};
                destinationFile_.writeAt(PageOffset(target) + offsetof(PageHeader, subtraceId), zeros, sizeof zeros);
                closeDestination();
                ++destination, ++m;
                continue;
            }
            written_ = true;
            const uint32_t taken = PageId(destination->second, target);
            if (++nextFree_ == destinationFree_.size()) {
                closeDestination();
                ++destination, ++m;
            }
            // Erased first: its slot takes the freed page's record.
            db_.pageById().erase(kFormatTree, taken);
            const uint32_t freed = PageId(source->second, sourceIndex_);
            db_.pageManager().freePage(&freed);
            givenAway_.set(sourceIndex_);
            ++sourceIndex_;
        }

        closeDestination();
        // Where the two met: a file with every page free now, emptied by
        // this move (its last pages exactly filled the last destination) or
        // left so before, goes like every other emptied source.
        const uint16_t last = source->second;
        if (AllPagesFree(db_, last) && (sourceFile_.isOpen() || OpenDataFile(db_, last, &sourceFile_))) {
            sourceFile_.close();
            if (copiesDurable())
                RemoveUnusedFile(db_.pageManager().dataFilePath(last).c_str());
            return m + 1;
        }
        if (sourceFile_.isOpen()) {
            // The last source keeps its used pages; every other page of it,
            // free before or given away now, is cleared so that only one copy
            // of each moved page remains.
            if (copiesDurable()) {
                const FreeSet clear = freeByFile_[source->second] | givenAway_;
                std::memset(page, 0, sizeof page);
                for (uint32_t i = 0; i < kPagesPerDataFile; ++i)
                    if (clear.test(i))
                        sourceFile_.writeAt(PageOffset(i), page, kPageSize);
            }
            sourceFile_.close();
        }
        return m;
    }

private:
    void closeDestination()
    {
        if (!destinationFile_.isOpen())
            return;
        if (written_ && !destinationFile_.sync())
            syncFailed_ = true;
        written_ = false;
        destinationFile_.close();
    }
    // Whether every copy made so far is on the disk, so that its source may go.
    bool copiesDurable()
    {
        if (written_ && destinationFile_.isOpen()) {
            if (!destinationFile_.sync())
                syncFailed_ = true;
            written_ = false;
        }
        return !syncFailed_;
    }

    Database& db_;
    ProgressReporter* progress_;
    std::map<uint16_t, FreeSet> freeByFile_;
    File destinationFile_;
    File sourceFile_;
    std::vector<uint16_t> destinationFree_;
    size_t nextFree_ = 0;
    uint32_t sourceIndex_ = 0;
    FreeSet givenAway_;
    bool written_ = false;
    bool syncFailed_ = false;
};

} // namespace

void Database::optimizeQVDFiles(ProgressReporter* progress)
{
    if (!initialized_)
        throw Exception(kOptimize, QUORVEL_E_NOTINITIALIZED);
    purgeFreedPages();
    if (chronicle_->openTraces != 0)
        throw Exception(kOptimize, QUORVEL_E_INUSE);
    MutexLock lock(this);
    // Again under the mutex: another thread of this process may have opened
    // a trace meanwhile, whose count a Chronicle made anew would lose.
    if (chronicle_->openTraces != 0)
        throw Exception(kOptimize, QUORVEL_E_INUSE);

    // A Chronicle that outlives this object's view of it has another user.
    unmapChronicle();
    bool alone;
    try {
        alone = mapChronicle();
    } catch (...) {
        // Without its Chronicle the database cannot be used at all.
        if (!chronicle_)
            unmapAll();
        throw;
    }
    if (!alone)
        throw Exception(kOptimize, QUORVEL_E_INUSE);

    initialized_ = false;
    // No writer is left; the files may move, be renamed or go.
    dataViews_.drop();
    const uint32_t freePages = pageById().size(kFormatTree);
    if (freePages < kPagesPerDataFile) {
        const double capacity = pageById().capacity();
        const double elements = pageById().totalSize();
        if (capacity > kPoolSlack * elements) {
            try {
                BecomeWriteHolder(*this);
            } catch (...) {
                initialized_ = true;
                throw;
            }
            unmapPagePools();
            unmapSubtracePools();
            unmapTracePools();
            closeShMFiles();
            renumberQVDFiles();
            if (!rebuildIndex(progress))
                throw Exception(kOptimize, E_FAIL);
            removeWriteHolder();
        }
        initialized_ = true;
        return;
    }

    try {
        BecomeWriteHolder(*this);
    } catch (...) {
        initialized_ = true;
        throw;
    }
    unmapSubtracePools();
    unmapTracePools();
    int32_t total = 0;
    const int32_t finished = PageMover(*this, progress).run(&total);
    unmapPagePools();
    closeShMFiles();
    if (progress)
        progress->reportProgress(finished, total, u"Sorting data files", kRunning);
    renumberQVDFiles();
    if (!rebuildIndex(progress))
        throw Exception(kOptimize, E_FAIL);
    initialized_ = true;
    removeWriteHolder();
}

void Database::renumberQVDFiles()
{
    std::vector<DirectoryEntry> entries;
    if (ListDirectory(path_, "qvd*.qvd", &entries) != FileResult::Ok)
        return;
    std::set<uint16_t> numbers;
    for (const DirectoryEntry& entry : entries)
        if (const uint16_t number = DataFileNumber(entry))
            numbers.insert(number);
    // The gaps in 1..N are exactly as many as the numbers above N: each gap,
    // lowest first, takes the highest number not yet moved.
    const uint32_t n = static_cast<uint32_t>(numbers.size());
    auto highest = numbers.rbegin();
    for (uint32_t k = 1; k <= n && highest != numbers.rend(); ++k) {
        if (numbers.count(static_cast<uint16_t>(k)) != 0)
            continue;
        RenameNoReplace(pageManager_.dataFilePath(*highest), pageManager_.dataFilePath(k));
        ++highest;
    }
}

void Database::purgeFreedPages()
{
    if (freedPageFiles.empty())
        return;
    if (!initialized_) {
        // No catalogue to purge against. The freed pages name subtraces
        // whose attribute sets are gone, which the rebuild reads as free.
        freedPageFiles.clear();
        return;
    }
    MutexLock lock(this);
    addWriteHolder();
    struct Holder {
        Database* db;
        ~Holder() { db->removeWriteHolder(); }
    } holder{this};

    SMPageByID& pages = pageById();
    const uint8_t zeros[8] = {};
    for (const uint16_t file : freedPageFiles) {
        const uint32_t first = PageId(file, 0);
        auto tree = pages.view(kFormatTree);
        uint32_t run = 0;
        for (auto it = tree.lower_bound(first); it != tree.end() && run < kPagesPerDataFile; ++it, ++run)
            if (it->pageKey != first + run)
                break;
        const std::string path = pageManager_.dataFilePath(file);
        if (run == kPagesPerDataFile) {
            // The pages stay free while their file stays, in use elsewhere
            // or not deletable. This process's own kept view does not count.
            dataViews_.drop(file);
            const RemoveResult removed = RemoveUnusedFile(path.c_str());
            if (removed == RemoveResult::Removed || removed == RemoveResult::Missing)
                for (uint32_t i = kPagesPerDataFile; i-- > 0;)
                    pages.erase(kFormatTree, first + i);
            continue;
        }
        File data;
        if (data.open(path, FileOpenMode::ReadWrite) != FileResult::Ok)
            continue;
        // Never past the end: a write there would make a short file longer.
        const int64_t size = data.size();
        for (auto it = tree.lower_bound(first); it != tree.end() && PageDataFile(it->pageKey) == file; ++it) {
            if (it->dataFileNumber != 0)
                continue;
            const uint64_t at = PageOffset(PageIndexInFile(it->pageKey)) + offsetof(PageHeader, subtraceId);
            if (static_cast<int64_t>(at + sizeof zeros) <= size && data.writeAt(at, zeros, sizeof zeros) == sizeof zeros)
                it->dataFileNumber = file;
        }
    }
    freedPageFiles.clear();
}

int64_t Database::diskUsage()
{
    int64_t total = 0;
    for (const char* pattern : {"qvd*.qvd", "*.shm"}) {
        std::vector<DirectoryEntry> entries;
        if (ListDirectory(path_, pattern, &entries) == FileResult::Ok)
            for (const DirectoryEntry& entry : entries)
                if (!entry.isDirectory)
                    total += static_cast<int64_t>(entry.size);
    }
    for (const char* name : {"blobs.idx", "blobs.dat"}) {
        const int64_t size = FileSize(filePath(name));
        if (size > 0)
            total += size;
    }
    return total;
}
