// The consistency check of a database directory and the rebuild of its
// catalogue from the page headers of the data files and the blob store.
//
// Both run under the database's mutex, with this process's pools unmapped and
// pool files closed: in the first opener of the database (from initialize),
// or at the end of the compaction, which has made sure nobody else has the
// database open.
//
// The data files and the store may be damaged. A data file counts only under
// a name the page manager gives ("qvd%05d.qvd", 1 to 65535), since that is
// the file every mapping of its pages opens, and only with exactly 1 MiB.
// Every header field the catalogue takes over is checked first; a page whose
// header is damaged is left out (neither used nor free), never followed.
//
// Crash safety. The rebuild writes "wlock" as soon as the old pool files are
// gone and deletes it last, so a rebuild that did not finish (killed, or
// failed) is run again by the next first opener instead of leaving a
// half-built catalogue that passes the check. When it writes a new blob store
// it does so under "new_blobs" and then, with the new store complete,
// replaces "blobs" in four steps, each only after the one before succeeded:
// old data file, old index, rename index, rename data. Until the first step
// the old store is whole; a rebuild that finds the steps begun finishes them,
// since by then the new store was complete, and otherwise discards a
// "new_blobs" that an unfinished rebuild left. A step that fails fails the
// rebuild, which keeps "wlock".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "database/database.h"
#include "database/rebuild.h"
#include "database/stringindex.h"
#include "foundation/exception.h"
#include "foundation/ids.h"
#include "platform/fileops.h"
#include "platform/sharedfile.h"

namespace {

const char kBlobs[] = "blobs";
const char kNewBlobs[] = "new_blobs";
const WCHAR16 kScanDescription[] = u"Building data index";
constexpr int32_t kRunning = 1;

struct DataFile {
    uint16_t number;
    std::string name;
    uint64_t size;
};

// The data files of the directory by ascending number (the order in which
// the page manager made them), only under their canonical names: a name like
// "qvd1.qvd" or "qvd000001.qvd" would read as a number whose pages lie in
// another file.
std::vector<DataFile> ListDataFiles(const std::string& directory)
{
    std::vector<DirectoryEntry> entries;
    std::vector<DataFile> files;
    if (ListDirectory(directory, "qvd*.qvd", &entries) != FileResult::Ok)
        return files;
    for (const DirectoryEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.isDirectory || name.size() != 12 || name.compare(8, 4, ".qvd") != 0)
            continue;
        uint32_t number = 0;
        bool digits = true;
        for (size_t i = 3; i < 8; ++i) {
            if (name[i] < '0' || name[i] > '9')
                digits = false;
            number = number * 10 + static_cast<uint32_t>(name[i] - '0');
        }
        if (!digits || number == 0 || number > kMaxDataFileNumber)
            continue;
        files.push_back({static_cast<uint16_t>(number), name, entry.size});
    }
    std::sort(files.begin(), files.end(), [](const DataFile& a, const DataFile& b) { return a.number < b.number; });
    return files;
}

std::string StoreFile(const Database& db, const char* base, const char* extension)
{
    return db.filePath((std::string(base) + extension).c_str());
}

// The index first, and the data file only once the index is gone: an index
// left over a missing data file would still count as a store.
void DeleteStore(const Database& db, const char* base)
{
    const FileResult index = RemoveFile(StoreFile(db, base, ".idx"));
    if (index == FileResult::Ok || index == FileResult::NotFound)
        RemoveFile(StoreFile(db, base, ".dat"));
}

struct StoreFiles {
    std::string oldIndex, oldData, newIndex, newData;
};

StoreFiles StorePaths(const Database& db)
{
    return {StoreFile(db, kBlobs, ".idx"), StoreFile(db, kBlobs, ".dat"), StoreFile(db, kNewBlobs, ".idx"),
            StoreFile(db, kNewBlobs, ".dat")};
}

bool Removed(const std::string& path)
{
    const FileResult r = RemoveFile(path);
    return r == FileResult::Ok || r == FileResult::NotFound;
}

// The steps after the old data file went, in order; each one only once the
// one before succeeded, so a failure leaves a state this picks up again.
bool FinishReplacement(const StoreFiles& f)
{
    if (FileExists(f.newIndex)) {
        if (!Removed(f.oldData) || !Removed(f.oldIndex) || RenameNoReplace(f.newIndex, f.oldIndex) != FileResult::Ok)
            return false;
    }
    return RenameNoReplace(f.newData, f.oldData) == FileResult::Ok;
}

// Puts the complete store "new_blobs" in the place of "blobs". The old data
// file goes first: until then the old store is whole, and when that step
// fails the next rebuild discards the new store and starts again.
bool ReplaceStore(const Database& db)
{
    const StoreFiles f = StorePaths(db);
    return Removed(f.oldData) && FinishReplacement(f);
}

// See the file comment: finish an interrupted replacement of "blobs" by
// "new_blobs", or discard a leftover "new_blobs". False when a step fails,
// which fails the rebuild.
bool SettleNewStore(const Database& db)
{
    const StoreFiles f = StorePaths(db);
    const bool hasOldIndex = FileExists(f.oldIndex), hasOldData = FileExists(f.oldData);
    const bool hasNewIndex = FileExists(f.newIndex), hasNewData = FileExists(f.newData);
    if (!hasNewIndex && !hasNewData)
        return true;
    // Begun: one of the old files went while the new store was complete
    // (data file first; stores of earlier versions lost their index first),
    // or only the data file was left to rename.
    const bool begun = (hasNewIndex && hasNewData && !(hasOldIndex && hasOldData)) ||
                       (!hasNewIndex && hasNewData && hasOldIndex && !hasOldData);
    if (begun)
        return FinishReplacement(f);
    // The index first: a data file without one is no store.
    return Removed(f.newIndex) && Removed(f.newData);
}

WString GeneratedTraceName(uint64_t id)
{
    char text[40];
    std::snprintf(text, sizeof text, "Trace 0x%llx", static_cast<unsigned long long>(id));
    WString name;
    for (const char* c = text; *c; ++c)
        name.push_back(static_cast<WCHAR16>(*c));
    return name;
}

// A blob of the old store appended to the new one under key; its new
// record, 0 when it cannot be read or written.
uint32_t CopyBlob(BlobIndex& from, BlobIndex& to, uint32_t record, uint64_t key)
{
    const BlobData blob = from.read(record);
    if (!blob.data)
        return 0;
    return to.append({blob.data, blob.size, &key});
}

// Times in packed records are copied bytewise: they may lie misaligned.
QorTime GetTime(const void* field)
{
    QorTime t;
    std::memcpy(&t, field, sizeof t);
    return t;
}
void PutTime(void* field, const QorTime& t) { std::memcpy(field, &t, sizeof t); }

// The header fields the catalogue takes over and readers follow: the body
// must start inside the page after its header, the times must order (a NaN
// key would break the time trees), and the used end of the page state (its
// first word, 0 before the first commit) must lie in the body.
bool IsSound(const PageHeader& h)
{
    if (h.dataStart < kPageHeaderSize || h.dataStart > kPageSize - 1)
        return false;
    const QorTime start = GetTime(&h.start);
    const QorTime end = GetTime(&h.end);
    if (!std::isfinite(start.seconds) || !std::isfinite(start.fraction) || !std::isfinite(end.seconds) ||
        !std::isfinite(end.fraction))
        return false;
    uint32_t used;
    std::memcpy(&used, h.pageState, sizeof used);
    return used == 0 || (used >= h.dataStart && used <= kPageSize);
}

// Releases the rebuild's own hold of the mutex on every way out.
class MutexHold {
public:
    explicit MutexHold(Database* db) : db_(db) { db_->takeMutex(); }
    ~MutexHold() { db_->releaseMutex(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Database* db_;
};

} // namespace

bool Database::isConsistent()
{
    if (FileExists(filePath(kWriteLock)))
        return false;
    bool anyPoolFile = false, allFormatted = true, anyUnreadable = false;
    uint32_t traces = 0;
    for (int i = 0; i < kPoolCount; ++i) {
        const PoolFileState state = poolFileState(static_cast<Pool>(i), i == 0 ? &traces : nullptr);
        anyPoolFile = anyPoolFile || state != PoolFileState::Missing;
        allFormatted = allFormatted && state == PoolFileState::Formatted;
        anyUnreadable = anyUnreadable || state == PoolFileState::Unreadable;
    }
    // A pool file that cannot even be read is never deleted or formatted
    // over: the open fails on it instead.
    if (anyUnreadable)
        return true;
    if (ListDataFiles(path_).empty()) {
        // Nothing to rebuild from, and nothing to check against. The store
        // goes only when no pool file is left to name its records: pools
        // whose records outlived their store would read every name and
        // attribute set as missing, or as the blobs appended after.
        if (!anyPoolFile) {
            blobFiles_.drop();
            DeleteStore(*this, kBlobs);
            return true;
        }
        // Pool files left empty or half formatted by a creator that died:
        // with no data file nothing can be lost, and the rebuild makes the
        // directory a new database. "tdb.tdb" forbids that.
        return allFormatted || FileExists(filePath("tdb.tdb"));
    }
    for (const char* name : kPoolFileNames)
        if (!MakeFileReadWrite(filePath(name).c_str()))
            return false;
    if (!allFormatted)
        return false;
    BlobIndex store(directory_.c_str(), kBlobs);
    // The header first: the count is taken with the record length it gives.
    if (!store.checkHeader())
        return false;
    // An empty store is what a catalogue without traces has.
    return store.count() != 0 || traces == 0;
}

void Database::scanDataFiles(RebuildTables& tables, ProgressReporter* progress)
{
    const std::vector<DataFile> files = ListDataFiles(path_);
    if (files.empty())
        return;
    // The pages of each subtrace by the trace their headers name: one
    // damaged header must not take the subtrace from the trace of its sound
    // pages.
    struct Found {
        uint32_t attributeRecord;
        std::map<uint64_t, std::vector<RebuildPage>> byTrace;
    };
    std::map<uint64_t, Found> found;
    const int32_t total = static_cast<int32_t>(files.size());
    for (int32_t i = 0; i < total; ++i) {
        if (progress)
            progress->reportProgress(i, total, kScanDescription, kRunning);
        const DataFile& data = files[static_cast<size_t>(i)];
        // The page manager never makes a file over one of full size: numbers
        // from here on must pass it, whatever its pages hold.
        if (data.size >= kDataFileSize)
            tables.highestFileNumber = std::max(tables.highestFileNumber, data.number);
        if (data.size != kDataFileSize)
            continue;
        File file;
        if (file.open(filePath(data.name.c_str()), FileOpenMode::Read) != FileResult::Ok)
            continue;
        for (uint32_t index = 0; index < kPagesPerDataFile; ++index) {
            PageHeader h;
            if (file.readAt(PageOffset(index), &h, sizeof h) != static_cast<int64_t>(sizeof h))
                continue;
            const uint32_t id = PageId(data.number, index);
            if (IsUnusedPage(h)) {
                tables.freePages.push_back(id);
                continue;
            }
            if (!IsSound(h))
                continue;
            const uint64_t subtraceId = h.subtraceId;
            const auto attributes = tables.blobKeys.find(subtraceId);
            if (attributes == tables.blobKeys.end()) {
                tables.freePages.push_back(id);
                continue;
            }
            RebuildPage page;
            page.pageNumber = h.pageNumber;
            page.dataFileNumber = data.number;
            page.pageIndex = static_cast<uint16_t>(index);
            page.start = GetTime(&h.start);
            page.end = GetTime(&h.end);
            std::memcpy(page.pageState, h.pageState, sizeof page.pageState);
            Found& subtrace = found.try_emplace(subtraceId, Found{attributes->second, {}}).first->second;
            subtrace.byTrace[h.traceId].push_back(page);
        }
    }

    StringIndex names(directory_.c_str(), kBlobs);
    // A name the store cannot give back is no name: such a trace gets a
    // generated one that can be found.
    std::map<uint64_t, uint32_t> nameRecords;
    auto nameRecord = [&](uint64_t traceId) {
        auto [entry, fresh] = nameRecords.try_emplace(traceId, 0);
        if (fresh) {
            const auto key = tables.blobKeys.find(traceId);
            if (key != tables.blobKeys.end() && names.read(key->second).data)
                entry->second = key->second;
        }
        return entry->second;
    };
    for (auto& [subtraceId, subtrace] : found) {
        // The trace with a stored name, then the one most pages name, then
        // the lower id: a damaged trace id hardly ever names a stored trace.
        uint64_t owner = 0;
        std::tuple<bool, size_t, uint64_t> best{false, 0, 0};
        for (const auto& [traceId, pages] : subtrace.byTrace) {
            const std::tuple<bool, size_t, uint64_t> score{nameRecord(traceId) != 0, pages.size(), ~traceId};
            if (owner == 0 || score > best)
                owner = traceId, best = score;
        }
        for (const auto& [traceId, pages] : subtrace.byTrace)
            if (traceId != owner)
                for (const RebuildPage& page : pages)
                    tables.freePages.push_back(PageId(page.dataFileNumber, page.pageIndex));

        auto [traceEntry, newTrace] = tables.traces.try_emplace(owner);
        RebuildTrace& trace = traceEntry->second;
        if (newTrace) {
            ++tables.traceCount;
            trace.nameRecord = nameRecord(owner);
            if (trace.nameRecord != 0)
                trace.nameKey = ComputeNameCrc(names.getString(trace.nameRecord));
        }
        std::vector<RebuildPage>& pages = subtrace.byTrace[owner];
        RebuildSubtrace& entry = trace.subtraces[subtraceId];
        ++tables.subtraceCount;
        entry.attributeRecord = subtrace.attributeRecord;
        entry.start = pages.front().start;
        for (const RebuildPage& page : pages)
            if (page.start < entry.start)
                entry.start = page.start;
        tables.usedPages += static_cast<uint32_t>(pages.size());
        entry.pages = std::move(pages);
    }
    tables.freePageCount = static_cast<uint32_t>(tables.freePages.size());
}

bool Database::rebuildIndex(ProgressReporter* progress)
{
    if (!deleteShMFiles())
        return false;
    // The store's files and the data files may be replaced or removed.
    blobFiles_.drop();
    dataViews_.drop();
    {
        File marker;
        marker.open(filePath(kWriteLock), FileOpenMode::Create);
    }
    // A store that cannot be settled would be read by the wrong records;
    // "wlock" stays, and the next first opener tries again.
    if (!SettleNewStore(*this))
        throw Exception("Database::rebuildIndex", E_FAIL);

    RebuildTables tables;
    {
        BlobIndex store(directory_.c_str(), kBlobs);
        store.loadKeys(tables.blobKeys);
    }
    scanDataFiles(tables, progress);
    const uint64_t traces = tables.traceCount;
    const uint64_t subtraces = tables.subtraceCount;
    const uint64_t used = tables.usedPages;
    const uint64_t freeCount = tables.freePageCount;

    if (traces == 0 && freeCount == 0)
        DeleteStore(*this, kBlobs);
    bool rewrite;
    {
        BlobIndex store(directory_.c_str(), kBlobs);
        const uint64_t keys = tables.blobKeys.size();
        rewrite = !(keys == subtraces + traces && store.checkHeader() && store.count() == keys);
    }

    // Every slot the catalogue needs: nil, the tree heads, one per record.
    const uint64_t traceSlots = std::max<uint64_t>(traces + 2, kNewTracePoolSlots);
    const uint64_t subtraceSlots = std::max<uint64_t>(traces + subtraces + 1, kNewSubtracePoolSlots);
    const uint64_t pageSlots = std::max<uint64_t>(used + freeCount + subtraces + 2, kNewPagePoolSlots);
    if (pageSlots > UINT32_MAX)
        throw Exception("MapFile", E_FAIL);

    MutexHold hold(this);
    try {
        // Formatting, not growth: the pools are new.
        initialized_ = false;
        OpenShMFiles(true);
        mapTracePools(static_cast<uint32_t>(traceSlots));
        mapSubtracePools(static_cast<uint32_t>(subtraceSlots));
        mapPagePools(static_cast<uint32_t>(pageSlots));

        uint16_t highest = tables.highestFileNumber;
        StringIndex oldStore(directory_.c_str(), kBlobs);
        StringIndex newStore(directory_.c_str(), kNewBlobs);
        StringIndex& names = rewrite ? newStore : oldStore;
        for (const auto& [traceId, trace] : tables.traces) {
            const uint64_t id = traceId;
            uint32_t nameKey = trace.nameKey;
            uint32_t nameRecord = trace.nameRecord;
            if (nameRecord == 0) {
                const WString name = GeneratedTraceName(id);
                nameKey = ComputeNameCrc(name.c_str());
                nameRecord = names.addString(name.c_str(), &id);
            } else if (rewrite) {
                nameRecord = CopyBlob(oldStore, newStore, nameRecord, id);
            }
            SMTrace record;
            std::memset(&record, 0, sizeof record);
            record.traceId = id;
            record.nameKey = nameKey;
            record.nameRecord = nameRecord;
            const auto byName = traceByName().insert(kFormatTree, record);
            if (!byName.second)
                continue;
            const uint32_t traceSlot = byName.first.index();
            SMTraceIdPair pair;
            std::memset(&pair, 0, sizeof pair);
            pair.traceId = id;
            pair.traceSlot = traceSlot;
            traceById().insert(kFormatTree, pair);
            const uint32_t subtraceByIdTree = subtraceById().newTree();
            const uint32_t subtraceByTimeTree = subtraceByTime().newTree();
            SMTrace& stored = traceByName().valueAt(traceSlot);
            stored.subtraceByIdTree = subtraceByIdTree;
            stored.subtraceByTimeTree = subtraceByTimeTree;

            for (const auto& [subtraceId, subtrace] : trace.subtraces) {
                SMSubtrace s;
                std::memset(&s, 0, sizeof s);
                s.subtraceId = subtraceId;
                s.attributeRecord =
                    rewrite ? CopyBlob(oldStore, newStore, subtrace.attributeRecord, subtraceId)
                            : subtrace.attributeRecord;
                const auto inserted = subtraceById().insert(subtraceByIdTree, s);
                if (!inserted.second)
                    continue;
                const uint32_t subtraceSlot = inserted.first.index();
                SMTimePair time;
                std::memset(&time, 0, sizeof time);
                PutTime(&time.start, subtrace.start);
                time.slot = subtraceSlot;
                const uint32_t timeSlot = subtraceByTime().insert(subtraceByTimeTree, time).first.index();
                const uint32_t pageByIdTree = pageById().newTree();
                const uint32_t pageByTimeTree = pageByTime().newTree();
                SMSubtrace& storedSubtrace = subtraceById().valueAt(subtraceSlot);
                storedSubtrace.timeSlot = timeSlot;
                storedSubtrace.pageByIdTree = pageByIdTree;
                storedSubtrace.pageByTimeTree = pageByTimeTree;

                for (const RebuildPage& page : subtrace.pages) {
                    SMPage p;
                    std::memset(&p, 0, sizeof p);
                    p.pageKey = page.pageNumber;
                    p.dataFileNumber = page.dataFileNumber;
                    p.pageIndex = page.pageIndex;
                    PutTime(&p.start, page.start);
                    PutTime(&p.end, page.end);
                    std::memcpy(p.pageState, page.pageState, sizeof p.pageState);
                    const auto placed = pageById().insert(pageByIdTree, p);
                    if (!placed.second) {
                        // A second page of the same number can never be
                        // reached: it is free rather than lost for good.
                        tables.freePages.push_back(PageId(page.dataFileNumber, page.pageIndex));
                        continue;
                    }
                    SMTimePair pageTime;
                    std::memset(&pageTime, 0, sizeof pageTime);
                    PutTime(&pageTime.start, page.start);
                    pageTime.slot = placed.first.index();
                    pageByTime().insert(pageByTimeTree, pageTime);
                    highest = std::max(highest, page.dataFileNumber);
                }
            }
        }

        if (rewrite) {
            oldStore.open(BlobIndex::Closed);
            newStore.open(BlobIndex::Closed);
            if (!FileExists(StoreFile(*this, kNewBlobs, ".idx")) && !FileExists(StoreFile(*this, kNewBlobs, ".dat"))) {
                // Nothing was kept: no record names the old store.
                DeleteStore(*this, kBlobs);
            } else if (!ReplaceStore(*this)) {
                // The records just made name blobs of the new store: without
                // it in place the catalogue would read another blob by each
                // number.
                throw Exception("Database::rebuildIndex", E_FAIL);
            }
        }
        for (const uint32_t id : tables.freePages) {
            pageManager().freePage(&id);
            highest = std::max(highest, PageDataFile(id));
        }
        *pageManager().lastFileNumber() = highest;
        RemoveFile(filePath(kWriteLock));

        unmapPagePools();
        unmapSubtracePools();
        unmapTracePools();
        mapTracePools(0);
        mapSubtracePools(0);
        mapPagePools(0);
    } catch (...) {
        // "wlock" stays, so the next first opener rebuilds again.
        unmapPagePools();
        unmapSubtracePools();
        unmapTracePools();
        closeShMFiles();
        throw;
    }
    initialized_ = true;
    // The pool files are the catalogue now, not leftovers of a failed open.
    std::memset(createdFiles_, 0, sizeof createdFiles_);
    return true;
}
