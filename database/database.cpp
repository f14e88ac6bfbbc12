#include "database/database.h"

#include <cstring>

#include "database/mapfile.h"
#include "database/session.h"
#include "foundation/exception.h"
#include "foundation/ids.h"
#include "foundation/refcount.h"
#include "platform/fileops.h"
#include "platform/mapping.h"
#include "platform/namedmutex.h"
#include "platform/sharedfile.h"
#include "platform/text.h"

namespace {

// "wlock" is made as a second name of this empty file, which stays: adding
// and removing a name costs the file system far less than making and freeing
// a file each time the first write holder comes and the last one goes.
const char kWriteLockBase[] = "wlock.base";

} // namespace

Database::Database(const WCHAR16* directory, int32_t flags, QuorvelSession* session)
    : session_(session), directory_(directory ? directory : u""), flags_(flags)
{
    path_ = Utf16ToMultiByte(directory_.c_str(), directory_.size()).value_or(std::string());
    if (session_)
        session_->AddRef();
}

Database::~Database()
{
    if (session_)
        session_->removeDatabase(path_, this);
    // A purge that fails leaves the freed pages' headers as they are, which
    // a later rebuild reads as free all the same.
    try {
        purgeFreedPages();
    } catch (...) {
    }
    const bool deletePending = chronicle_ && chronicle_->deletePending != 0;
    unmapAll();
    blobFiles_.drop();
    dataViews_.drop();
    if (deletePending && mutex_ && WaitNamedMutex(mutex_)) {
        deleteDatabaseFiles();
        ReleaseNamedMutex(mutex_);
    }
    CloseNamedMutex(mutex_);
    if (session_)
        session_->Release();
}

void Database::deleteDatabaseFiles()
{
    // A pool file still open elsewhere: the last process to close deletes.
    if (!deleteShMFiles())
        return;
    const FileResult index = RemoveFile(filePath("blobs.idx"));
    if (index == FileResult::Ok || index == FileResult::NotFound)
        RemoveFile(filePath("blobs.dat"));
    std::vector<DirectoryEntry> dataFiles;
    if (ListDirectory(path_, "qvd*.qvd", &dataFiles) == FileResult::Ok)
        for (const DirectoryEntry& entry : dataFiles)
            RemoveFile(filePath(entry.name.c_str()));
    RemoveFile(filePath(kWriteLockBase));
    RemoveDirectory(path_);
}

std::string Database::filePath(const char* name) const { return path_ + "/" + name; }

HRESULT Database::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQuorvelDatabase)
        return E_NOINTERFACE;
    *out = static_cast<IQuorvelDatabase*>(this);
    AddRef();
    return S_OK;
}

ULONG Database::AddRef() { return LockedAddRef(&count_); }

ULONG Database::Release() { return LockedRelease(this, &count_); }

void Database::takeMutex()
{
    if (!mutex_ || !WaitNamedMutex(mutex_))
        throw Exception("Database::MutexLock", E_FAIL);
}

void Database::releaseMutex()
{
    if (mutex_)
        ReleaseNamedMutex(mutex_);
}

bool Database::mapChronicle()
{
    void* view = nullptr;
    const bool created = MapFile(nullptr, (objectNameBase_ + "/Chronicle").c_str(), kChronicleSize,
                                 &chronicleMapping_, &view);
    chronicle_ = static_cast<Chronicle*>(view);
    if (created)
        std::memset(chronicle_, 0, kChronicleSize);
    else if (chronicle_->deletePending)
        throw Exception("Database::MapDBChronicle", QUORVEL_E_CANNOTOPEN);
    return created;
}

bool Database::checkCatalogueAsFirstOpener()
{
    // Without a progress reporter: nobody asked for this rebuild.
    if (isConsistent())
        return false;
    if (!rebuildIndex(nullptr))
        throw Exception("Database::initialize", E_FAIL);
    return true;
}

void Database::initialize()
{
    if (initialized_)
        return;
    // The canonical path already has "/" separators; a backslash here is an
    // ordinary character of a file name, and turning it into "/" would give
    // two directories one set of kernel objects.
    if (objectNameBase_.empty())
        objectNameBase_ = MakeKernelObjectName(path_.c_str());
    const OpenSecurityDescriptor* security = GetOpenSecurityDescriptor();
    int error = 0;
    mutex_ = CreateNamedMutex((objectNameBase_ + "/Mutex").c_str(),
                              security->hasAccessList ? security->lockFileMode : 0644, &error);
    if (!mutex_)
        throw Exception("Database::initialize", KernelObjectRefusal(error));
    if (!WaitNamedMutex(mutex_)) {
        CloseNamedMutex(mutex_);
        mutex_ = nullptr;
        throw Exception("Database::initialize", E_FAIL);
    }
    std::memset(createdFiles_, 0, sizeof createdFiles_);
    bool formatting = false;
    try {
        const bool firstOpener = mapChronicle();
        if (firstOpener && checkCatalogueAsFirstOpener()) {
            // The rebuilt records start without counts, and none is marked:
            // each stored set says whether its subtrace was temporary.
            clearStaleRecords(true);
            initialized_ = true;
            ReleaseNamedMutex(mutex_);
            return;
        }
        // Only the creator of the Chronicle may make or format pool files:
        // any other opener finds them mapped by the processes before it.
        if (OpenShMFiles(firstOpener && (flags_ & QUORVEL_OPEN_CREATE) != 0)) {
            mapTracePools(0);
            mapSubtracePools(0);
            mapPagePools(0);
        } else if (FileExists(filePath("tdb.tdb"))) {
            // Only what this open made goes again; pool files that were
            // there stay as they are.
            closeShMFiles();
            deleteCreatedPoolFiles();
            throw Exception("Database::initialize", QUORVEL_E_INDEXMISSING);
        } else {
            // "wlock" while the pools are formatted: a creator that dies half
            // way leaves what makes the next first opener make them again.
            {
                File marker;
                marker.open(filePath(kWriteLock), FileOpenMode::Create);
            }
            formatting = true;
            mapTracePools(kNewTracePoolSlots);
            mapSubtracePools(kNewSubtracePoolSlots);
            mapPagePools(kNewPagePoolSlots);
            RemoveFile(filePath(kWriteLock));
        }
        if (firstOpener)
            clearStaleRecords(false);
    } catch (...) {
        // Files this open made go while the mutex still keeps other openers
        // from finding them half made.
        unmapAll();
        deleteCreatedPoolFiles();
        // The pool files being formatted were all made by this open and are
        // gone again: nothing is left half made.
        if (formatting)
            RemoveFile(filePath(kWriteLock));
        ReleaseNamedMutex(mutex_);
        CloseNamedMutex(mutex_);
        mutex_ = nullptr;
        throw;
    }
    ReleaseNamedMutex(mutex_);
    initialized_ = true;
}

void Database::deleteCreatedPoolFiles()
{
    for (int i = 0; i < kPoolCount; ++i)
        if (createdFiles_[i]) {
            RemoveUnusedFile(filePath(kPoolFileNames[i]).c_str());
            createdFiles_[i] = false;
        }
}

void Database::makeWriteLock() const
{
    const std::string marker = filePath(kWriteLock);
    const std::string base = filePath(kWriteLockBase);
    FileResult linked = LinkFile(base, marker);
    if (linked == FileResult::NotFound) {
        File made;
        if (made.open(base, FileOpenMode::Create) == FileResult::Ok)
            linked = LinkFile(base, marker);
    }
    if (linked == FileResult::Ok || linked == FileResult::Exists)
        return;
    // A file system without second names: a file of its own, as the marker
    // always may be. A failure to make it is ignored.
    File file;
    file.open(marker, FileOpenMode::Create);
}

int32_t Database::addWriteHolder()
{
    if (chronicle_->writeHolders == 0)
        makeWriteLock();
    return LockedIncrement(&chronicle_->writeHolders);
}

int32_t Database::removeWriteHolder()
{
    const int32_t holders = LockedDecrement(&chronicle_->writeHolders);
    if (holders == 0)
        RemoveFile(filePath(kWriteLock));
    return holders;
}

int32_t Database::addOpenTrace() { return LockedIncrement(&chronicle_->openTraces); }

int32_t Database::removeOpenTrace() { return LockedDecrement(&chronicle_->openTraces); }

MutexLock::MutexLock(Database* db) : db_(db)
{
    db_->takeMutex();
    try {
        db_->remapGrownPools();
    } catch (...) {
        db_->releaseMutex();
        throw;
    }
}

MutexLock::~MutexLock() { db_->releaseMutex(); }
