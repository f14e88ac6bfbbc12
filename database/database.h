// Database: one open database directory in one session of one process.
//
// Processes (and sessions of one process) that have the same directory open
// cooperate through kernel objects named from one base (the canonical
// directory path as it stands): the named mutex base + "/Mutex", which serialises
// every access to the catalogue; the Chronicle base + "/Chronicle", a small
// shared record of generations and counters; and the six pool mappings of the
// catalogue files (database/poolfiles.cpp).
//
// How the other classes of the engine use it:
//
//   Take the mutex with a MutexLock for the whole of every read or change of
//   the pools, the page records or the Chronicle:
//
//       MutexLock lock(db);                   // raises Exception; re-entrant
//       SMTraceByName& names = db->traceByName();
//       if (names.empty())
//           db->growTracePools();             // both trace pools, together
//       ...
//
//   Taking the mutex maps again every pool pair that another process (or
//   another Database of this process) has grown, so every record address,
//   iterator and handle reference taken before it, or before a growth, is
//   stale: keep slot and tree indices (or offsets from a pool's base()) and
//   resolve them again. The tree handles returned below stay the same objects
//   across remaps; only their contents change.
//
//   Shared counters change only while the mutex is held: addWriteHolder /
//   removeWriteHolder (which make and remove "wlock", as a second name of
//   the empty "wlock.base" that stays), addOpenTrace /
//   removeOpenTrace, and the counts in the pool records (LockedIncrement /
//   LockedDecrement on top).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "database/blobindex.h"
#include "database/dataviews.h"
#include "database/pagemanager.h"
#include "foundation/astring.h"
#include "foundation/refcount.h"
#include "quorvel/quorvel.h"
#include "shmtree/catalogue.h"

struct FileMapping;
struct NamedMutex;
struct PlatformFile;
class ProgressReporter;
class QuorvelSession;
struct RebuildTables;

// The record all processes of one database share, in a paging-file mapping.
// It exists while some process has the database open; its creator (the first
// opener) finds it zeroed.
struct Chronicle {
    uint8_t pageGeneration;      // part of the page pools' mapping names
    uint8_t subtraceGeneration;
    uint8_t traceGeneration;
    uint8_t reserved;            // always 0
    int32_t writeHolders;        // write holders of all processes; "wlock" exists while above 0
    int32_t openTraces;          // Trace objects alive in all processes
    uint8_t deletePending;       // nonzero once the database is to be deleted
};
static_assert(offsetof(Chronicle, subtraceGeneration) == 1 && offsetof(Chronicle, traceGeneration) == 2 &&
              offsetof(Chronicle, writeHolders) == 4 && offsetof(Chronicle, openTraces) == 8 &&
              offsetof(Chronicle, deletePending) == 12);
// The shared record is 13 bytes; the mapping holds the whole struct.
inline constexpr uint32_t kChronicleSize = sizeof(Chronicle);
static_assert(kChronicleSize >= 13);

// The six pools, in the order of the pool-file table.
enum class Pool { TraceByName, TraceByID, SubtraceByID, SubtraceByTime, PageByID, PageByTime };
inline constexpr int kPoolCount = 6;
// The pool files, in that order.
extern const char* const kPoolFileNames[kPoolCount];

// Slots of a newly formatted pair, the nil slot and tree heads included.
inline constexpr uint32_t kNewTracePoolSlots = 16;
inline constexpr uint32_t kNewSubtracePoolSlots = 32;
inline constexpr uint32_t kNewPagePoolSlots = 128;
// The marker in the directory while a process writes (or rebuilds): the next
// first opener that finds it rebuilds the catalogue.
inline constexpr char kWriteLock[] = "wlock";

class Database final : public IQuorvelDatabase {
public:
    // Nothing is opened or mapped; takes a reference on the session.
    Database(const WCHAR16* directory, int32_t flags, QuorvelSession* session);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL getTraceNames(VarData* out) override;
    HRESULT QUORVEL_STDCALL openTrace(uint64_t id, int32_t flags, ITrace** out) override;
    HRESULT QUORVEL_STDCALL openTrace(const WCHAR16* name, int32_t flags, uint64_t* idOut, ITrace** out) override;

    // Opens the database for this process; nothing when it is open already.
    // Raises Exception; on failure nothing stays open.
    void initialize();

    // ---- for the classes of the engine ----

    const WString& directory() const { return directory_; }
    // The blob store's files, kept open for the operations of this object.
    BlobFiles* blobFiles() { return &blobFiles_; }
    // The writers' views of the data files, dropped at the same moments as
    // the blob store's files and before data files are removed here.
    DataViews& dataViews() { return dataViews_; }
    // The directory in its narrow form, for file names.
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string filePath(const char* name) const;
    const AString& objectNameBase() const { return objectNameBase_; }
    int32_t openFlags() const { return flags_; }
    bool initialized() const { return initialized_; }
    void setInitialized(bool initialized) { initialized_ = initialized; }
    QuorvelSession* session() const { return session_; }
    int32_t* referenceCount() { return &count_; }

    // Current only while the mutex is held; null while not mapped.
    Chronicle* chronicle() const { return chronicle_; }

    SMTraceByName& traceByName() { return traceByName_; }
    SMTraceByID& traceById() { return traceById_; }
    SMSubtraceByID& subtraceById() { return subtraceById_; }
    SMSubtraceByTime& subtraceByTime() { return subtraceByTime_; }
    SMPageByID& pageById() { return pageById_; }
    SMPageByTime& pageByTime() { return pageByTime_; }
    // This process's mapping of a pool, null while not mapped.
    void* poolView(Pool pool) const { return views_[static_cast<int>(pool)]; }
    PageManager& pageManager() { return pageManager_; }

    // Data-file numbers in which this process freed pages, largest first.
    std::set<uint16_t, std::greater<uint16_t>> freedPageFiles;

    // The named mutex itself; MutexLock is the usual way. takeMutex raises
    // "Database::MutexLock" E_FAIL when the mutex cannot be taken.
    void takeMutex();
    void releaseMutex();
    // Maps again the pairs that were grown since this process mapped them.
    void remapGrownPools();

    int32_t addWriteHolder();
    int32_t removeWriteHolder();
    int32_t addOpenTrace();
    int32_t removeOpenTrace();

    // The trace catalogue (database/tracecatalogue.cpp); the caller holds the
    // mutex. A record pointer is valid until the pools are mapped again.
    SMTrace* findTraceByName(const WCHAR16* name);
    SMTrace* findTraceById(const uint64_t* id);
    // Deletes one subtrace of the trace, or with id 0 all of them, with their
    // pages and attribute sets, then the trace itself once it has none left
    // (trace is gone then). S_OK, or QUORVEL_E_NOTFOUND for an id the trace
    // does not have.
    HRESULT deleteSubtraces(SMTrace* trace, uint64_t subtraceId);
    // Removes the trace when it has no subtrace left.
    void removeTrace(SMTrace* trace);

    // The Chronicle (step 4 of initialize): true when it was created anew.
    // Raises "Database::MapDBChronicle" QUORVEL_E_CANNOTOPEN when the
    // database is being deleted (the Chronicle then stays mapped).
    bool mapChronicle();

    // Pool files and pools (database/poolfiles.cpp).
    // Opens the six files; true when all six existed before.
    bool OpenShMFiles(bool createAllowed);
    // Capacity 0 attaches; any other formats (not initialised) or grows.
    void mapTracePools(uint32_t capacity);
    void mapSubtracePools(uint32_t capacity);
    void mapPagePools(uint32_t capacity);
    // Growth takes the pair's new bytes on the disk before it unmaps the
    // pair: a full disk raises "MapFile" STG_E_MEDIUMFULL with the pools as
    // they were, still mapped.
    void growTracePools();
    void growSubtracePools();
    void growPagePools();
    bool unmapTracePools();
    bool unmapSubtracePools();
    bool unmapPagePools();
    bool unmapChronicle();
    bool closeShMFiles();
    // False when one of them is still open somewhere.
    bool deleteShMFiles();
    void unmapAll();
    // What the file of a pool holds, judged from its header and size alone
    // (the pools unmapped): Formatted when it can be attached, Unformatted
    // when it is a file too short or with a header that no complete format
    // leaves (what a creator killed half way leaves), Unreadable when it is
    // there but cannot be read as a file. *elements receives the header's
    // element count of a formatted pool.
    enum class PoolFileState { Missing, Formatted, Unformatted, Unreadable };
    PoolFileState poolFileState(Pool pool, uint32_t* elements = nullptr) const;

    // Consistency check and rebuild of the catalogue from the data files and
    // the blob store (database/rebuild.cpp, which says more). The caller
    // holds the mutex, with the pools unmapped and the pool files closed.
    bool isConsistent();
    // True when the catalogue was rebuilt and attached (the database is then
    // initialised); false when a pool file is in use elsewhere. Reports go
    // to progress when it is not null.
    bool rebuildIndex(ProgressReporter* progress);
    // Fills the tables from the page headers of the data files.
    void scanDataFiles(RebuildTables& tables, ProgressReporter* progress);

    // Maintenance of the data files (database/compaction.cpp, which says
    // more). Moves used pages out of the emptiest data files into the free
    // pages of the fullest, deletes the files it emptied, numbers the rest
    // from 1 and rebuilds the catalogue; only this process may have the
    // database open, and no Trace may exist. Raises Exception
    // (QUORVEL_E_NOTINITIALIZED, QUORVEL_E_INUSE, ...). Reports go to
    // progress when it is not null.
    void optimizeQVDFiles(ProgressReporter* progress);
    // Renames the data files so that their numbers run from 1 without gaps;
    // with the pools unmapped.
    void renumberQVDFiles();
    // Finishes the deletions of this process's subtraces: deletes the data
    // files in freedPageFiles whose pages are all free and zeroes the
    // subtrace id in the header of every other freed page. Takes the mutex.
    void purgeFreedPages();
    // Bytes of the data files, pool files and blob store together.
    int64_t diskUsage();

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~Database();

    enum class Pair { Trace, Subtrace, Page };
    void mapPair(Pair pair, uint32_t capacity);
    bool unmapPair(Pair pair);
    void growPair(Pair pair);
    void reservePair(Pair pair, uint32_t capacity);
    bool pairOutdated(Pair pair) const;
    void deleteCreatedPoolFiles();
    // What the first opener in the system does before the pools are opened:
    // the consistency check, and the rebuild of the catalogue when it fails.
    // True when the catalogue was rebuilt and attached.
    bool checkCatalogueAsFirstOpener();
    void deleteDatabaseFiles();
    // Makes "wlock": a second name of the directory's "wlock.base" (made
    // when missing), else a file of its own.
    void makeWriteLock() const;
    // The creator of the Chronicle, with the mutex held: no process has the
    // database open, so every open count, page hold and writer id in the
    // records was left by a process that died. Clears them and deletes what
    // the last users would have deleted: subtraces marked for deletion and
    // temporary ones. The stored set is read for every subtrace with
    // everySet, else only for those that still had users. Raises nothing.
    void clearStaleRecords(bool everySet);
    void deleteSubtrace(SMTrace* trace, uint32_t subtraceSlot);

    void* views_[kPoolCount] = {};
    bool initialized_ = false;
    QuorvelSession* session_;
    SMTraceByName traceByName_;
    SMTraceByID traceById_;
    SMSubtraceByID subtraceById_;
    SMSubtraceByTime subtraceByTime_;
    SMPageByID pageById_;
    SMPageByTime pageByTime_;
    PageManager pageManager_{this};
    BlobFiles blobFiles_;
    DataViews dataViews_;
    WString directory_;
    std::string path_;
    AString objectNameBase_;
    int32_t flags_;
    int32_t count_ = 0;
    NamedMutex* mutex_ = nullptr;
    PlatformFile* files_[kPoolCount] = {};
    // Which pool files the open in progress made: only those go again when
    // it fails.
    bool createdFiles_[kPoolCount] = {};
    FileMapping* chronicleMapping_ = nullptr;
    FileMapping* mappings_[kPoolCount] = {};
    // The page, subtrace and trace generations under which the pools are
    // mapped, and a zero byte: the first word of the Chronicle.
    uint8_t generations_[4] = {};
    Chronicle* chronicle_ = nullptr;
};

// Holds the database's named mutex for its scope; the constructor maps again
// the pools that were grown elsewhere. Nests on one thread.
class MutexLock {
public:
    explicit MutexLock(Database* db);
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Database* db_;
};
