// Sessions and their tables of open databases.
#include <unistd.h>

#include <fstream>

#include "dbtest.h"

namespace {

using Sessions = DatabaseTest;

TEST_F(Sessions, OneSessionPerOwnerPointerWhileItLives)
{
    // Later counts are compared with this one, so sessions that are already open in the process do
    // not disturb the test.
    const size_t before = QuorvelSession::sessionCount();
    IQuorvel* a = nullptr;
    IQuorvel* b = nullptr;
    ASSERT_EQ(QuorvelSession::open(nullptr, &a), S_OK);
    ASSERT_EQ(QuorvelSession::open(nullptr, &b), S_OK);
    EXPECT_EQ(a, b);
    // Each of the two opens gave one reference to the same object, so this third one returns 3. It
    // is given back at once.
    EXPECT_EQ(a->AddRef(), 3u);
    a->Release();

    TestOwner owner;
    IQuorvel* c = nullptr;
    ASSERT_EQ(QuorvelSession::open(&owner, &c), S_OK);
    EXPECT_NE(c, a);
    EXPECT_EQ(owner.count, 1u);  // the session holds its owner
    // Three opens made two sessions: the null owner counts as one owner and shares, and the
    // address of owner gives the second.
    EXPECT_EQ(QuorvelSession::sessionCount(), before + 2);

    void* same = nullptr;
    EXPECT_EQ(c->QueryInterface(IID_IQuorvel, &same), S_OK);
    EXPECT_EQ(same, c);
    // Gives back the reference from QueryInterface; without this the Release that ends the session
    // below would return 1, not 0.
    c->Release();
    EXPECT_EQ(c->QueryInterface(IID_IQuorvelDatabase, &same), E_NOINTERFACE);
    // same still pointed to c from the query before, so this shows that a refused query clears the
    // out pointer.
    EXPECT_EQ(same, nullptr);

    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(owner.count, 0u);
    // a and b are one object opened twice, so it takes both releases before the session leaves the
    // count.
    a->Release();
    b->Release();
    EXPECT_EQ(QuorvelSession::sessionCount(), before);
    EXPECT_EQ(QuorvelSession::open(nullptr, nullptr), E_INVALIDARG);
}

TEST_F(Sessions, OneDatabaseObjectPerDirectoryWhateverItsSpelling)
{
    Database* db = open();
    ASSERT_NE(db, nullptr);
    const std::filesystem::path cwd = std::filesystem::current_path();
    // The relative spellings "db" and "./db/" reach the test's directory only from its parent. The
    // old working directory is put back after the loop.
    std::filesystem::current_path(temp.path());
    for (const std::string& spelling : {dir + "/", dir + "/./", temp.path() + "/x/../db", std::string("db"),
                                        std::string("./db/")}) {
        Database* again = open(nullptr, spelling, QUORVEL_OPEN_READ);
        EXPECT_EQ(again, db) << spelling;
        // A hit on the cached database adds a reference, which must go back or the last Release
        // would not return 0.
        if (again)
            again->Release();
    }
    std::filesystem::current_path(cwd);
    // Other flags on a cached database change nothing.
    Database* cached = open(nullptr, dir, QUORVEL_OPEN_READ);
    EXPECT_EQ(cached, db);
    EXPECT_EQ(cached->openFlags(), QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE);
    cached->Release();
    EXPECT_EQ(db->Release(), 0u);
}

TEST_F(Sessions, PathsThatDifferInCaseAreTwoDirectories)
{
    // The name differs from the other directory's only in case, so the test needs a file system
    // that tells the two apart.
    const std::string upper = temp.file("DB");
    std::filesystem::create_directory(upper);
    Database* lower = open();
    Database* other = open(nullptr, upper, QUORVEL_OPEN_CREATE);
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(lower, other);
    // Names built on this base must differ too, or the two databases would share their named
    // objects.
    EXPECT_NE(std::string(lower->objectNameBase().c_str()), std::string(other->objectNameBase().c_str()));
    EXPECT_TRUE(exists("trnm.shm"));
    EXPECT_TRUE(std::filesystem::exists(upper + "/trnm.shm"));
    lower->Release();
    other->Release();
    // Without the upper-case directory the other spelling names nothing.
    std::filesystem::remove_all(upper);
    HRESULT hr;
    EXPECT_EQ(open(nullptr, temp.file("Db"), QUORVEL_OPEN_READ, &hr), nullptr);
    EXPECT_EQ(hr, E_INVALIDARG);
}

TEST_F(Sessions, PathsThatNameNoDirectoryAreInvalid)
{
    IQuorvel* session = nullptr;
    ASSERT_EQ(QuorvelSession::open(nullptr, &session), S_OK);
    IQuorvelDatabase* db = nullptr;
    // A null path and then a null out pointer are refused before the table below tries real
    // strings.
    EXPECT_EQ(session->openQuorvelDatabase(u"", nullptr, 0, 4, &db), E_INVALIDARG);
    EXPECT_EQ(session->openQuorvelDatabase(u"", Wide(dir).c_str(), 0, 4, nullptr), E_INVALIDARG);
    std::ofstream(temp.file("plain")) << "x";
    const struct {
        std::u16string path;
        int32_t flags;
    } cases[] = {
        {Wide(temp.file("plain")), 4},               // a file
        {Wide(temp.file("missing")), 1},             // missing, no create flag
        {Wide(temp.file("no/parent")), 4},           // creation fails silently
        {u"", 4},                                    // never the current directory
        {u"\xD800", 4},                              // does not convert
    };
    // Each path fails with the same code. The last one is an unpaired surrogate, which has no
    // valid UTF-8 form.
    for (const auto& c : cases) {
        EXPECT_EQ(session->openQuorvelDatabase(u"", c.path.c_str(), 0, c.flags, &db), E_INVALIDARG);
        EXPECT_EQ(db, nullptr);
    }
    // "no/parent" needs two new levels; the failed open must not leave the first one behind.
    EXPECT_FALSE(std::filesystem::exists(temp.file("no")));
    // The create flag makes one missing level.
    ASSERT_EQ(session->openQuorvelDatabase(u"", Wide(temp.file("made")).c_str(), 0, 4, &db), S_OK);
    EXPECT_TRUE(std::filesystem::exists(temp.file("made/trnm.shm")));
    db->Release();
    session->Release();
}

TEST_F(Sessions, DatabaseThatFailsToInitialiseIsNotCached)
{
    HRESULT hr;
    EXPECT_EQ(open(QUORVEL_OPEN_READ, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_CANNOTOPEN);
    // Same directory, now with the create flag. Flags do not change a cached database, so a failed
    // object left in the table would come back here still uninitialised.
    Database* db = open(QUORVEL_OPEN_CREATE, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(db->initialized());
    db->Release();
}

TEST_F(Sessions, TwoOwnersOpenTwoObjectsThatShareTheDirectory)
{
    TestOwner owner;
    Database* a = open();
    Database* b = open(&owner, dir, QUORVEL_OPEN_READ);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each owner has its own session and so its own table, which is why one process can hold two
    // objects for one directory.
    EXPECT_NE(a, b);
    {
        MutexLock lock(a);
        a->growTracePools();
        MutexLock nested(b);  // one mutex: the thread holds it already
    }
    {
        MutexLock lock(b);  // sees the growth as another process would
        // b grew nothing itself. Taking its lock makes it follow the pools that a enlarged: 22
        // slots and generation 2.
        EXPECT_EQ(b->traceById().capacity(), 22u);
        EXPECT_EQ(b->chronicle()->traceGeneration, 2);
    }
    a->Release();
    b->Release();
    EXPECT_EQ(owner.count, 0u);
}

TEST_F(Sessions, BackslashInAPathIsPartOfItsName)
{
    // Two directories here: "a\\b" and "a/b".
    std::filesystem::create_directories(temp.file("a/b"));
    std::filesystem::create_directory(temp.file("a\\b"));
    Database* slash = open(nullptr, temp.file("a/b"), QUORVEL_OPEN_CREATE);
    Database* backslash = open(nullptr, temp.file("a\\b"), QUORVEL_OPEN_CREATE);
    ASSERT_NE(slash, nullptr);
    ASSERT_NE(backslash, nullptr);
    EXPECT_NE(std::string(slash->objectNameBase().c_str()), std::string(backslash->objectNameBase().c_str()));
    {
        // Each has a Chronicle of its own.
        MutexLock lock(slash);
        // With this set, the last Release of the "a/b" database removes its directory, while the
        // other Chronicle stays at 0 and its directory survives.
        slash->chronicle()->deletePending = 1;
    }
    slash->Release();
    EXPECT_FALSE(std::filesystem::exists(temp.file("a/b")));
    {
        MutexLock lock(backslash);
        EXPECT_EQ(backslash->chronicle()->deletePending, 0);
    }
    EXPECT_TRUE(std::filesystem::exists(temp.file("a\\b/trnm.shm")));
    backslash->Release();
}

} // namespace
