// The database object: its kernel objects, the Chronicle, the pool files and
// their growth, the write holders and the deletion, with real processes.
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "dbtest.h"
#include "foundation/exception.h"
#include "foundation/ids.h"
#include "platform/sharedfile.h"
#include "support/childprocess.h"
#include "support/processlimits.h"
#include "support/refusingobject.h"

namespace {

using DatabaseObject = DatabaseTest;

// Fills the trace pools with n records under the caller's mutex, growing them
// as the catalogue does.
void AddTraces(Database* db, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (db->traceByName().empty())
            db->growTracePools();
        const uint64_t id = db->traceById().totalSize() + 1;
        SMTrace trace{0, id, static_cast<uint32_t>(id), 0, 0, 0};
        auto inserted = db->traceByName().insert(trace);
        ASSERT_TRUE(inserted.second);
    }
}

TEST_F(DatabaseObject, NewCatalogueHasSixFormattedPoolFiles)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    const struct {
        const char* name;
        uintmax_t size;
    } files[] = {{"trnm.shm", 728},  {"tridm.shm", 536},   {"stridm.shm", 1688},
                 {"strtm.shm", 1176}, {"pidm.shm", 10776}, {"ptm.shm", 4632}};
    for (const auto& f : files)
        EXPECT_EQ(size(f.name), f.size) << f.name;
    {
        MutexLock lock(db);
        // A new Chronicle starts at 0; formatting makes generation 1.
        EXPECT_EQ(db->chronicle()->traceGeneration, 1);
        EXPECT_EQ(db->chronicle()->subtraceGeneration, 1);
        EXPECT_EQ(db->chronicle()->pageGeneration, 1);
        EXPECT_EQ(db->chronicle()->writeHolders, 0);
        EXPECT_EQ(db->traceByName().singleTree(), 1u);
        EXPECT_EQ(db->subtraceById().singleTree(), 0u);
        EXPECT_EQ(db->pageById().singleTree(), 1u);
        EXPECT_EQ(LastDataFileNumber(db->pageById()), 0);
        // 14 traces fit before the pair grows.
        AddTraces(db, 14);
        EXPECT_TRUE(db->traceByName().empty());
        EXPECT_EQ(db->traceById().capacity(), 16u);
    }
    db->Release();
    EXPECT_EQ(runtimeEntries(), 0u);  // nothing left once the last user went

    // Opened again: attached under generation 0, contents kept.
    db = open(QUORVEL_OPEN_READ);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->chronicle()->traceGeneration, 0);
        EXPECT_EQ(db->traceByName().totalSize(), 14u);
    }
    db->Release();
}

TEST_F(DatabaseObject, GrowthSizesAndFactor)
{
    Database* db = open();
    auto* lock = new MutexLock(db);
    const uint32_t traces[] = {22, 31, 43, 60};
    for (uint32_t expected : traces) {
        db->growTracePools();
        EXPECT_EQ(db->traceByName().capacity(), expected);
        EXPECT_EQ(db->traceById().capacity(), expected);
    }
    EXPECT_EQ(size("trnm.shm"), 24u + 60 * 44);
    const uint32_t subtraces[] = {45, 63, 89};
    for (uint32_t expected : subtraces) {
        db->growSubtracePools();
        EXPECT_EQ(db->subtraceByTime().capacity(), expected);
    }
    const uint32_t pages[] = {181, 255, 360};
    for (uint32_t expected : pages) {
        db->growPagePools();
        EXPECT_EQ(db->pageByTime().capacity(), expected);
    }
    EXPECT_EQ(db->chronicle()->traceGeneration, 5);
    EXPECT_EQ(db->chronicle()->pageGeneration, 4);
    delete lock;
    db->Release();
}

// The database of args[0] open ('o'); when told, the trace pair grown by
// the parent mapped anew, and one trace added.
CHILD_MAIN(OpenAndWaitForTheGrowth)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    {
        MutexLock lock(mine);
        if (mine->traceById().capacity() != 16)
            return 2;
    }
    self.tell('o');
    self.hear();
    MutexLock lock(mine);
    if (mine->traceByName().capacity() != 22 || mine->traceById().capacity() != 22)
        return 3;
    if (mine->traceByName().totalSize() != 15 || mine->chronicle()->traceGeneration != 2)
        return 4;
    // It writes into the new slots, and the grower sees that.
    AddTraces(mine, 1);
    return mine->traceByName().totalSize() == 16 ? 0 : 5;
}

TEST_F(DatabaseObject, AnotherProcessRemapsAGrownPairAtItsNextMutexLock)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    ChildProcess other(OpenAndWaitForTheGrowth, {dir});
    ASSERT_EQ(other.listen(), 'o');
    {
        MutexLock lock(db);
        AddTraces(db, 15);  // the 15th grows the pair
        EXPECT_EQ(size("trnm.shm"), 992u);
        EXPECT_EQ(size("tridm.shm"), 728u);
        EXPECT_EQ(db->chronicle()->traceGeneration, 2);
    }
    other.say();
    EXPECT_EQ(other.wait(), 0);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceByName().totalSize(), 16u);
    }
    db->Release();
}

TEST_F(DatabaseObject, WrappedGenerationStillRemapsAGrownPool)
{
    TestOwner owner;
    Database* a = open();
    Database* b = open(&owner, dir, QUORVEL_OPEN_READ);
    uint8_t before;
    {
        MutexLock lock(a);
        before = a->chronicle()->traceGeneration;
    }
    {
        MutexLock lock(b);
        b->growTracePools();
        // As if 255 more growths had brought the byte round to a's value.
        b->chronicle()->traceGeneration = before;
    }
    {
        MutexLock lock(a);
        EXPECT_EQ(a->traceByName().capacity(), 22u);
        EXPECT_EQ(a->traceById().capacity(), 22u);
        AddTraces(a, 20);
    }
    {
        MutexLock lock(b);
        EXPECT_EQ(b->traceByName().totalSize(), 20u);
    }
    a->Release();
    b->Release();
}

// The database of args[0] open ('o'); when told, a remap that fails for
// want of descriptors ('f'), then one that succeeds when told again.
CHILD_MAIN(FailTheRemapThenRetry)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    self.tell('o');
    self.hear();
    // The sanitizers check an Exception's type with a descriptor of their
    // own unless they met one before.
    try {
        throw Exception("", E_FAIL);
    } catch (const Exception& e) {
        if (e.code() != E_FAIL)
            return 5;
    }
    // No descriptor left for the grown pools' mappings: the remap fails.
    bool failed = false;
    {
        ScopedOpenFileLimit none(3);
        if (!none.applies())
            return 6;
        try {
            MutexLock lock(mine);
        } catch (const Exception&) {
            failed = true;
        }
    }
    if (!failed)
        return 2;
    // One more growth meanwhile: whatever generation this process kept
    // may be the Chronicle's now.
    self.tell('f');
    self.hear();
    MutexLock lock(mine);
    if (!mine->traceByName().attached() || !mine->traceById().attached())
        return 3;
    if (mine->traceById().capacity() != 31 || mine->traceByName().totalSize() != 21)
        return 4;
    return 0;
}

TEST_F(DatabaseObject, RemapThatFailedIsTriedAgainAtTheNextMutexLock)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    ChildProcess other(FailTheRemapThenRetry, {dir});
    ASSERT_EQ(other.listen(), 'o');
    {
        MutexLock lock(db);
        AddTraces(db, 15);
    }
    other.say();
    ASSERT_EQ(other.listen(), 'f');
    {
        MutexLock lock(db);
        AddTraces(db, 6);
        EXPECT_EQ(db->traceById().capacity(), 31u);
    }
    other.say();
    EXPECT_EQ(other.wait(), 0);
    db->Release();
}

// The database of args[0] open, its mutex held twice, until killed.
CHILD_MAIN(HoldTheMutexUntilKilled)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    MutexLock outer(mine);
    MutexLock inner(mine);
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

// The database of args[0] opened, its mutex taken and released.
CHILD_MAIN(OpenAndLock)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    { MutexLock lock(mine); }
    mine->Release();
    return 0;
}

TEST_F(DatabaseObject, HolderKilledWithTheMutexDoesNotBlockTheNext)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    ChildProcess holder(HoldTheMutexUntilKilled, {dir});
    ASSERT_EQ(holder.listen(), 'x');
    holder.kill9();
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceById().capacity(), 16u);
    }
    ChildProcess next(OpenAndLock, {dir});
    EXPECT_EQ(next.wait(), 0);
    db->Release();
}

// The database of args[0] open, its trace pools grown and a trace counted
// open, until killed.
CHILD_MAIN(GrowAndOpenATraceUntilKilled)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    MutexLock lock(mine);
    mine->growTracePools();
    mine->addOpenTrace();
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

TEST_F(DatabaseObject, NextOpenerAfterEveryUserDiedGetsANewChronicle)
{
    {
        Database* db = open();
        ASSERT_NE(db, nullptr);
        db->Release();
    }
    ChildProcess user(GrowAndOpenATraceUntilKilled, {dir});
    ASSERT_EQ(user.listen(), 'x');
    user.kill9();
    Database* db = open(QUORVEL_OPEN_READ);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        const Chronicle& c = *db->chronicle();
        EXPECT_EQ(c.traceGeneration, 0);
        EXPECT_EQ(c.subtraceGeneration, 0);
        EXPECT_EQ(c.pageGeneration, 0);
        EXPECT_EQ(c.openTraces, 0);
        // The pools as the dead user left them, attached at the file's size.
        EXPECT_EQ(db->traceById().capacity(), 22u);
    }
    db->Release();
    EXPECT_EQ(runtimeEntries(), 0u);
}

// A second write holder of the database of args[0] until told.
CHILD_MAIN(HoldWriteUntilTold)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    {
        MutexLock lock(mine);
        if (mine->addWriteHolder() != 2)
            return 2;
    }
    self.tell();
    self.hear();
    MutexLock lock(mine);
    return mine->removeWriteHolder() == 0 ? 0 : 3;
}

TEST_F(DatabaseObject, WlockFollowsTheWriteHoldersOfAllProcesses)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->addWriteHolder(), 1);
    }
    EXPECT_TRUE(exists("wlock"));
    // The marker is an empty second name of a base file that stays.
    EXPECT_TRUE(std::filesystem::equivalent(file("wlock"), file("wlock.base")));
    EXPECT_EQ(std::filesystem::file_size(file("wlock")), 0u);
    ChildProcess other(HoldWriteUntilTold, {dir});
    ASSERT_EQ(other.listen(), 'x');
    {
        MutexLock lock(db);
        EXPECT_EQ(db->removeWriteHolder(), 1);
    }
    EXPECT_TRUE(exists("wlock"));
    other.say();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_FALSE(exists("wlock"));
    EXPECT_TRUE(exists("wlock.base"));

    // A directory without the base file (one made before it existed) gets
    // it with its next marker.
    std::filesystem::remove(file("wlock.base"));
    {
        MutexLock lock(db);
        EXPECT_EQ(db->addWriteHolder(), 1);
    }
    EXPECT_TRUE(exists("wlock"));
    EXPECT_TRUE(std::filesystem::equivalent(file("wlock"), file("wlock.base")));
    {
        MutexLock lock(db);
        EXPECT_EQ(db->removeWriteHolder(), 0);
    }
    EXPECT_FALSE(exists("wlock"));
    db->Release();
}

// Opening the database of args[0] fails with QUORVEL_E_CANNOTOPEN.
CHILD_MAIN(OpenFailsForDeletion)
{
    TestOwner owner;
    HRESULT hr;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ, &hr);
    return !mine && hr == QUORVEL_E_CANNOTOPEN ? 0 : 1;
}

TEST_F(DatabaseObject, DatabaseMarkedForDeletionGoesWithItsLastUser)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    for (const char* name : {"qvd00001.qvd", "qvd00002.qvd", "blobs.idx", "blobs.dat"})
        std::ofstream(file(name)) << "x";
    {
        // A write holder that came and went leaves the marker's base file.
        MutexLock lock(db);
        db->addWriteHolder();
        db->removeWriteHolder();
    }
    ChildProcess other(KeepOpenUntilTold, {dir});
    ASSERT_EQ(other.listen(), 'x');
    {
        MutexLock lock(db);
        db->chronicle()->deletePending = 1;
    }
    ChildProcess late(OpenFailsForDeletion, {dir});
    EXPECT_EQ(late.wait(), 0);
    db->Release();
    EXPECT_TRUE(exists("trnm.shm"));  // the other process still has it
    EXPECT_TRUE(exists("qvd00001.qvd"));
    other.say();
    EXPECT_EQ(other.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(runtimeEntries(), 0u);
}

TEST_F(DatabaseObject, NestedMutexLocksDoNotBlockAndOtherThreadsWait)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    std::atomic<bool> taken{false};
    std::thread other;
    {
        MutexLock outer(db);
        {
            MutexLock inner(db);
        }
        other = std::thread([&] {
            MutexLock lock(db);
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(taken);
    }
    other.join();
    EXPECT_TRUE(taken);
    db->Release();
}

TEST_F(DatabaseObject, NoCatalogueIsMadeWithoutTheCreateFlag)
{
    HRESULT hr;
    EXPECT_EQ(open(QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_CANNOTOPEN);
    for (const char* name : kPoolFileNames)
        EXPECT_FALSE(exists(name)) << name;
    EXPECT_EQ(runtimeEntries(), 0u);
}

TEST_F(DatabaseObject, TdbForbidsANewCatalogueAndKeepsThePoolFilesThatWere)
{
    std::ofstream(file("tdb.tdb")) << "";
    std::ofstream(file("trnm.shm")) << "kept";
    HRESULT hr;
    EXPECT_EQ(open(QUORVEL_OPEN_CREATE, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_INDEXMISSING);
    EXPECT_EQ(size("trnm.shm"), 4u);
    for (const char* name : kPoolFileNames) {
        if (std::string(name) != "trnm.shm") {
            EXPECT_FALSE(exists(name)) << name;
        }
    }
}

TEST_F(DatabaseObject, PoolFileThatCannotBeOpenedIsNeverFormattedOver)
{
    Database* db = open();
    db->Release();
    std::filesystem::remove(file("tridm.shm"));
    std::filesystem::create_directory(file("tridm.shm"));
    HRESULT hr;
    EXPECT_EQ(open(QUORVEL_OPEN_CREATE, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_CANNOTOPEN);
    EXPECT_EQ(size("trnm.shm"), 728u);
    EXPECT_EQ(size("ptm.shm"), 4632u);
}

TEST_F(DatabaseObject, SomePoolFilesMissingWithCreateFormatsAllSix)
{
    Database* db = open();
    {
        MutexLock lock(db);
        AddTraces(db, 3);
    }
    db->Release();
    std::filesystem::remove(file("strtm.shm"));
    chmod(file("pidm.shm").c_str(), 0444);  // made writable by the existence test
    db = open();
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceByName().totalSize(), 0u);
        EXPECT_EQ(size("strtm.shm"), 1176u);
    }
    struct stat st;
    stat(file("pidm.shm").c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    db->Release();
}

// What a creator killed while it made and formatted the pool files leaves,
// in a directory without data files: the next opener, whatever its flags,
// gets a new working catalogue.
TEST_F(DatabaseObject, PoolFilesLeftUnformattedWithoutDataFilesMakeANewDatabase)
{
    auto truncate = [&](const char* name, uintmax_t size) { std::filesystem::resize_file(file(name), size); };
    const struct {
        const char* what;
        std::function<void()> damage;
    } cases[] = {
        {"six empty files", [&] { for (const char* name : kPoolFileNames) truncate(name, 0); }},
        {"trace pair formatted, the rest empty, wlock left",
         [&] {
             for (const char* name : {"stridm.shm", "strtm.shm", "pidm.shm", "ptm.shm"})
                 truncate(name, 0);
             std::ofstream(file("wlock")).put('x');
         }},
        {"page pool formatted without its trees",
         [&] {
             std::fstream f(file("pidm.shm"), std::ios::in | std::ios::out | std::ios::binary);
             const uint32_t noTree = 0;
             f.seekp(offsetof(SMPoolHeader, singleTree));
             f.write(reinterpret_cast<const char*>(&noTree), sizeof noTree);
         }},
        {"one pool emptied", [&] { truncate("ptm.shm", 0); }},
        {"one pool shorter than its capacity", [&] { truncate("trnm.shm", 500); }},
    };
    for (const auto& c : cases) {
        for (const int32_t flags : {QUORVEL_OPEN_READ, QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE}) {
            SCOPED_TRACE(std::string(c.what) + (flags == QUORVEL_OPEN_READ ? ", read" : ", create"));
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
            Database* db = open();
            ASSERT_NE(db, nullptr);
            db->Release();
            c.damage();
            HRESULT hr = E_FAIL;
            db = open(flags, &hr);
            ASSERT_EQ(hr, S_OK);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(size("trnm.shm"), 728u);
            EXPECT_EQ(size("ptm.shm"), 4632u);
            EXPECT_FALSE(exists("wlock"));
            ITrace* trace = nullptr;
            EXPECT_EQ(db->openTrace(u"t", QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr, &trace), S_OK);
            if (trace)
                trace->Release();
            db->Release();
            // ... and the next open takes the catalogue as it is.
            db = open(QUORVEL_OPEN_READ, &hr);
            ASSERT_NE(db, nullptr);
            {
                MutexLock lock(db);
                EXPECT_NE(db->findTraceByName(u"t"), nullptr);
            }
            db->Release();
        }
    }
    EXPECT_EQ(runtimeEntries(), 0u);
}

// Opening the database of args[0] with every flag fails with
// QUORVEL_E_CANNOTOPEN.
CHILD_MAIN(CreateFailsWhileAPoolFileIsMissing)
{
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &hr);
    if (mine)
        mine->Release();
    return hr == QUORVEL_E_CANNOTOPEN ? 0 : 1;
}

// Only the creator of the Chronicle makes or formats pool files: a later
// opener that finds one missing leaves the catalogue of the others alone.
TEST_F(DatabaseObject, PoolFileMissingWhileOthersHaveTheDatabaseOpenIsNotMade)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    ITrace* trace = nullptr;
    ASSERT_EQ(db->openTrace(u"kept", QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr, &trace), S_OK);
    trace->Release();
    std::filesystem::remove(file("strtm.shm"));
    ChildProcess late(CreateFailsWhileAPoolFileIsMissing, {dir});
    EXPECT_EQ(late.wait(), 0);
    EXPECT_FALSE(exists("strtm.shm"));
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceByName().totalSize(), 1u);
        EXPECT_NE(db->findTraceByName(u"kept"), nullptr);
        EXPECT_EQ(db->chronicle()->traceGeneration, 1);
    }
    db->Release();
}

TEST_F(DatabaseObject, PoolFilesHeldOpenAnywhereAreNotDeleted)
{
    const std::u16string path = Wide(dir);
    auto deleteFiles = [&] {
        // An object that opened nothing of its own.
        auto* bare = new Database(path.c_str(), 0, nullptr);
        bare->AddRef();
        const bool deleted = bare->deleteShMFiles();
        bare->Release();
        return deleted;
    };
    Database* db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(deleteFiles());  // another Database of this process
    db->Release();
    ChildProcess holder(KeepOpenUntilTold, {dir});
    ASSERT_EQ(holder.listen(), 'x');
    EXPECT_FALSE(deleteFiles());  // another process
    for (const char* name : kPoolFileNames)
        EXPECT_TRUE(exists(name)) << name;
    holder.say();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(deleteFiles());
    for (const char* name : kPoolFileNames)
        EXPECT_FALSE(exists(name)) << name;
}

TEST_F(DatabaseObject, MutexThatCannotBeMadeFailsTheOpen)
{
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::all);  // a folder others may write is not trusted
    HRESULT hr;
    EXPECT_EQ(open(QUORVEL_OPEN_CREATE, &hr), nullptr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_FALSE(exists("trnm.shm"));
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
}

// The names and sizes of the files below path.
std::map<std::string, uintmax_t> FilesBelow(const std::string& path)
{
    std::map<std::string, uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        files[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return files;
}

// A mutex or Chronicle the system will not let this process have (on Windows
// a Global\ mapping without the privilege to create global objects) fails
// the open with E_ACCESSDENIED, and the directory is left as it was: a folder
// the open made goes again, one that was there keeps what it held.
TEST_F(DatabaseObject, KernelObjectRefusedFailsTheOpenAndLeavesTheDirectoryAsItWas)
{
    std::string canonical;
    ASSERT_TRUE(ResolveDirectory(dir.c_str(), &canonical));
    const std::string objects = MakeKernelObjectName(canonical.c_str()).c_str();
    enum class Folder { MadeByTheOpen, Empty, HoldsADatabase };
    for (const auto kind : {RefusingObject::Kind::Mutex, RefusingObject::Kind::Mapping})
        for (const Folder folder : {Folder::MadeByTheOpen, Folder::Empty, Folder::HoldsADatabase}) {
            SCOPED_TRACE(testing::Message() << "mapping " << (kind == RefusingObject::Kind::Mapping) << " folder "
                                            << static_cast<int>(folder));
            std::filesystem::remove_all(dir);
            if (folder != Folder::MadeByTheOpen)
                std::filesystem::create_directory(dir);
            if (folder == Folder::HoldsADatabase) {
                Database* db = open();
                ASSERT_NE(db, nullptr);
                db->Release();
            }
            const auto before = folder == Folder::MadeByTheOpen ? std::map<std::string, uintmax_t>() : FilesBelow(dir);
            {
                RefusingObject refused(objects + (kind == RefusingObject::Kind::Mutex ? "/Mutex" : "/Chronicle"), kind);
                ASSERT_TRUE(refused.made());
                HRESULT hr = S_OK;
                EXPECT_EQ(open(QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &hr), nullptr);
                EXPECT_EQ(hr, E_ACCESSDENIED);
            }
            if (folder == Folder::MadeByTheOpen)
                EXPECT_FALSE(std::filesystem::exists(dir));
            else
                EXPECT_EQ(FilesBelow(dir), before);
        }
    // Once nothing refuses it, the database opens.
    std::filesystem::create_directory(dir);
    Database* db = open();
    EXPECT_NE(db, nullptr);
    if (db)
        db->Release();
}

} // namespace
