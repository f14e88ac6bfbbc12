// The named mutex and the paging-file mapping, with real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

#include "platform/mapping.h"
#include "platform/namedmutex.h"
#include "platform/namedobjects.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

namespace {

// A child's body: takes "/db/Mutex" holds times over, says so and waits to be
// killed while it holds it.
int HoldMutexUntilKilled(ChildProcess& self, int holds)
{
    int error;
    NamedMutex* c = CreateNamedMutex("/db/Mutex", 0644, &error);
    if (!c)
        return 1;
    for (int i = 0; i < holds; ++i)
        if (!WaitNamedMutex(c))
            return 1;
    // Said only after all acquisitions, so a parent that has heard it knows the mutex is held.
    self.tell();
    // The parent's kill9 ends the child here, with nothing released or closed. That is the state
    // the tests are after.
    pause();
    return 0;
}

// Gives each test a runtime folder of its own through QUORVEL_RUNTIME_DIR, so that its mutexes and
// mappings cannot meet those of another test or of a running program. Forked children inherit the
// variable and so find the same objects. Most tests end by checking that this folder is empty
// again.
class KernelObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the path is set here; the folder itself comes into being with the first object made
        // in it.
        runtime = temp.file("rt");
        setenv("QUORVEL_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override { unsetenv("QUORVEL_RUNTIME_DIR"); }

    // Every file or folder left in the runtime folder.
    size_t leftBehind() const { return EntriesBelow(runtime); }

    // Prints the system's error text on failure and returns null. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    static NamedMutex* openMutex(const char* name)
    {
        int error = 0;
        NamedMutex* m = CreateNamedMutex(name, 0644, &error);
        EXPECT_NE(m, nullptr) << std::strerror(error);
        return m;
    }

    TempDir temp;
    std::string runtime;
};

TEST(KernelObjectNames, EscapedOneToOne)
{
    EXPECT_EQ(KernelObjectPath("/r", "/data/db1/Mutex"), "/r/%2Fdata%2Fdb1%2FMutex");
    // The percent sign has to be escaped too. Otherwise "a/b" and "a%2Fb" would lead to the same
    // file and two different objects would be one.
    EXPECT_NE(KernelObjectPath("/r", "a/b"), KernelObjectPath("/r", "a%2Fb"));
    EXPECT_NE(KernelObjectPath("/r", "A"), KernelObjectPath("/r", "a"));
    // A long name is split into folders marked by '~', which no escaped
    // text holds, so it never meets the file of a shorter name.
    const std::string longName(300, 'x');
    const std::string path = KernelObjectPath("/r", longName.c_str());
    // The 300 characters are cut after 240; the first part with its '~' is a folder and the other
    // 60 name the file. This keeps each part below the 255 bytes that Linux file systems commonly
    // allow for a name.
    EXPECT_EQ(path, "/r/" + std::string(240, 'x') + "~/" + std::string(60, 'x'));
    EXPECT_NE(path, KernelObjectPath("/r", std::string(240, 'x').c_str()));
}

TEST_F(KernelObjects, MutexIsReentrantAcrossHandlesAndExcludesOtherThreads)
{
    NamedMutex* a = openMutex("/db/Mutex");
    NamedMutex* b = openMutex("/db/Mutex");
    // Ownership belongs to the thread, not the handle: with the two waits below the thread holds
    // the mutex three times, twice through a and once through b, and has to release it three
    // times.
    ASSERT_TRUE(WaitNamedMutex(a));
    ASSERT_TRUE(WaitNamedMutex(b));  // same thread, other handle: no wait
    ASSERT_TRUE(WaitNamedMutex(a));

    std::atomic<bool> taken{false};
    std::thread other([&] {
        NamedMutex* c = openMutex("/db/Mutex");
        WaitNamedMutex(c);
        taken = true;
        ReleaseNamedMutex(c);
        CloseNamedMutex(c);
    });
    // Gives the other thread time to get through if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(ReleaseNamedMutex(a));
    EXPECT_TRUE(ReleaseNamedMutex(b));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);  // one acquisition still held
    EXPECT_TRUE(ReleaseNamedMutex(a));
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(ReleaseNamedMutex(a));  // not held by this thread
    CloseNamedMutex(a);
    CloseNamedMutex(b);
    // The last close takes the object's file away, so nothing piles up in the runtime folder.
    EXPECT_EQ(leftBehind(), 0u);
}

TEST_F(KernelObjects, AnotherProcessWaitsForTheHolder)
{
    NamedMutex* m = openMutex("/db/Mutex");
    ASSERT_TRUE(WaitNamedMutex(m));
    // The child opens the mutex by name for itself. It says 'o' when it is about to wait and 't'
    // once it has the mutex; the exit codes 1 and 2 tell a failed open from a failed wait.
    ChildProcess child([](ChildProcess& self) {
        int error;
        NamedMutex* c = CreateNamedMutex("/db/Mutex", 0644, &error);
        if (!c)
            return 1;
        self.tell('o');
        if (!WaitNamedMutex(c))
            return 2;
        self.tell('t');
        ReleaseNamedMutex(c);
        CloseNamedMutex(c);
        return 0;
    });
    ASSERT_EQ(child.listen(), 'o');
    // Silence after 'o' means that the child is blocked in its wait; 't' may come only after the
    // release below.
    EXPECT_FALSE(child.saysWithin(200));
    ReleaseNamedMutex(m);
    EXPECT_EQ(child.listen(), 't');
    EXPECT_EQ(child.wait(), 0);
    CloseNamedMutex(m);
    EXPECT_EQ(leftBehind(), 0u);
}

TEST_F(KernelObjects, HolderKilledLeavesTheMutexTakeable)
{
    // Held twice, so the dead holder leaves a count above one. The next owner must start from a
    // fresh count, or its single release would not free the mutex.
    ChildProcess child([](ChildProcess& self) { return HoldMutexUntilKilled(self, 2); });
    ASSERT_EQ(child.listen(), 'x');
    // Opened while the dead holder's object still exists.
    NamedMutex* m = openMutex("/db/Mutex");
    child.kill9();
    // The holder never released, yet this wait has to succeed instead of blocking for good.
    ASSERT_TRUE(WaitNamedMutex(m));
    EXPECT_TRUE(ReleaseNamedMutex(m));
    // Free for another process too: nothing of the dead holder's count stays.
    ChildProcess next([](ChildProcess&) {
        int error;
        NamedMutex* c = CreateNamedMutex("/db/Mutex", 0644, &error);
        if (!c || !WaitNamedMutex(c))
            return 1;
        ReleaseNamedMutex(c);
        CloseNamedMutex(c);
        return 0;
    });
    EXPECT_EQ(next.wait(), 0);
    CloseNamedMutex(m);
    EXPECT_EQ(leftBehind(), 0u);
}

TEST_F(KernelObjects, ObjectLeftByADeadLastUserIsMadeNew)
{
    ChildProcess child([](ChildProcess& self) { return HoldMutexUntilKilled(self, 1); });
    ASSERT_EQ(child.listen(), 'x');
    child.kill9();
    // The child was the only user and had no chance to clean up, so its file must still be there
    // for the next step.
    EXPECT_GT(leftBehind(), 0u);
    // Whatever a dying creator may have left half written.
    FILE* f = fopen(KernelObjectPath(runtime, "/db/Mutex").c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // Opened with r+, the file is not cut: nine bytes at its start are overwritten and the rest
    // stays as it was.
    fputs("half made", f);
    fclose(f);
    // No living process uses the object, so what the file holds must not count: it is set up anew
    // and can be taken at once.
    NamedMutex* m = openMutex("/db/Mutex");
    ASSERT_TRUE(WaitNamedMutex(m));
    ReleaseNamedMutex(m);
    CloseNamedMutex(m);
    EXPECT_EQ(leftBehind(), 0u);
}

TEST_F(KernelObjects, FilesAreTheOwnersAndOthersAreNotTrusted)
{
    NamedMutex* m = openMutex("/db/Mutex");
    const std::string path = KernelObjectPath(runtime, "/db/Mutex");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    CloseNamedMutex(m);

    int error = 0;
    // A file that others may write, made in advance.
    const std::string planted = KernelObjectPath(runtime, "/planted/Mutex");
    // The runtime folder exists by now because the mutex above was made in it, so a file can be
    // put there directly.
    FILE* f = fopen(planted.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Set with chmod because the mode fopen gives is cut by the umask, and the file has to be
    // writable by others for this check.
    chmod(planted.c_str(), 0666);
    EXPECT_EQ(CreateNamedMutex("/planted/Mutex", 0644, &error), nullptr);
    EXPECT_EQ(error, EACCES);
    // A symbolic link in its place.
    const std::string linked = KernelObjectPath(runtime, "/linked/Mutex");
    ASSERT_EQ(symlink(planted.c_str(), linked.c_str()), 0);
    EXPECT_EQ(CreateNamedMutex("/linked/Mutex", 0644, &error), nullptr);
    // Only root can give a file away, so this part is skipped for other users. The mode goes back
    // to 0644 first, which leaves the foreign owner as the one reason for the refusal.
    if (geteuid() == 0) {
        // A file of another user.
        chmod(planted.c_str(), 0644);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        EXPECT_EQ(CreateNamedMutex("/planted/Mutex", 0644, &error), nullptr);
        EXPECT_EQ(error, EACCES);
    }
    // A runtime folder others may write is refused as a whole.
    chmod(runtime.c_str(), 0777);
    EXPECT_EQ(CreateNamedMutex("/other/Mutex", 0644, &error), nullptr);
    chmod(runtime.c_str(), 0700);
}

TEST_F(KernelObjects, LongNamesLeaveNoFoldersBehind)
{
    // Escaped, the name has 511 characters and is split into folders. The second name differs only
    // in its last character, so both mutexes lie in the same folders.
    const std::string name = "/" + std::string(500, 'd') + "/Mutex";
    NamedMutex* m = openMutex(name.c_str());
    NamedMutex* other = openMutex((name + "2").c_str());
    ASSERT_TRUE(WaitNamedMutex(m));
    ChildProcess child([&](ChildProcess&) {
        int error;
        NamedMutex* c = CreateNamedMutex((name + "2").c_str(), 0644, &error);
        // The other name is a different mutex: free.
        if (!c || !WaitNamedMutex(c))
            return 1;
        ReleaseNamedMutex(c);
        CloseNamedMutex(c);
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    ReleaseNamedMutex(m);
    CloseNamedMutex(m);
    // While this one is open, closing m must leave the shared folders alone; the last close has to
    // clear them away.
    CloseNamedMutex(other);
    EXPECT_EQ(leftBehind(), 0u);
}

// The paging-file mapping: "created" means no user anywhere.
TEST_F(KernelObjects, PagingMappingCreatedOnlyWithoutAnyUser)
{
    bool created = false;
    int error = 0;
    FileMapping* first = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &created, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    auto* bytes = static_cast<unsigned char*>(MapViewOfMapping(first));
    ASSERT_NE(bytes, nullptr);
    // A view may be longer than asked for, since memory is mapped in whole pages.
    EXPECT_GE(ViewLength(bytes), 13u);
    EXPECT_EQ(bytes[12], 0);
    // A mark in the last of the 13 bytes, which the child looks for below.
    bytes[12] = 7;

    FileMapping* second = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &created, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);  // another handle of this process has it

    ChildProcess seesIt([](ChildProcess&) {
        bool made;
        int e;
        FileMapping* m = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &made, &e);
        if (!m)
            return 1;
        auto* b = static_cast<unsigned char*>(MapViewOfMapping(m));
        // The child must be told that it is not the creator and must see the mark. Exit status 2
        // stands for either going wrong, 1 for no mapping at all.
        const int result = (!made && b[12] == 7) ? 0 : 2;
        b[0] = 9;  // shared at once
        UnmapViewOfMapping(b);
        CloseNamedMapping(m);
        return result;
    });
    EXPECT_EQ(seesIt.wait(), 0);
    EXPECT_EQ(bytes[0], 9);
    EXPECT_TRUE(UnmapViewOfMapping(bytes));
    // The address is no longer a view, so the second call has to say no instead of unmapping
    // whatever may lie there.
    EXPECT_FALSE(UnmapViewOfMapping(bytes));
    CloseNamedMapping(first);
    CloseNamedMapping(second);
    EXPECT_EQ(leftBehind(), 0u);

    // Every user gone: the next is the creator and finds zeros.
    FileMapping* again = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &created, &error);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(created);
    bytes = static_cast<unsigned char*>(MapViewOfMapping(again));
    EXPECT_EQ(bytes[12], 0);
    UnmapViewOfMapping(bytes);
    CloseNamedMapping(again);
}

TEST_F(KernelObjects, PagingMappingCreatedAgainAfterEveryUserDied)
{
    // The first child leaves a 1 in b[4] and dies without closing. The second must still be told
    // that it is the creator and find a zero there, or it exits with 2 and never says 'x'.
    for (int round = 0; round < 2; ++round) {
        ChildProcess user([](ChildProcess& self) {
            bool made;
            int e;
            FileMapping* m = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &made, &e);
            if (!m)
                return 1;
            auto* b = static_cast<unsigned char*>(MapViewOfMapping(m));
            if (!made || b[4] != 0)
                return 2;
            b[4] = 1;
            self.tell();
            pause();
            return 0;
        });
        ASSERT_EQ(user.listen(), 'x') << "round " << round;
        user.kill9();
    }
    bool created = false;
    int error = 0;
    FileMapping* m = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &created, &error);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(created);
    CloseNamedMapping(m);
    EXPECT_EQ(leftBehind(), 0u);
}

// A child made by fork inherits the parent's open objects and mappings; it
// must count neither as a user nor as a holder of their locks.
TEST_F(KernelObjects, ChildThatInheritedObjectsIsNoUserOfThem)
{
    bool created = false;
    int error = 0;
    NamedMutex* m = openMutex("/db/Mutex");
    FileMapping* c = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &created, &error);
    void* view = MapViewOfMapping(c);
    // Forked after the objects were opened, so it holds copies of them, and kept alive to the end
    // so that the closes below happen while those copies exist.
    ChildProcess bystander([](ChildProcess& self) {
        self.tell();
        self.hear();
        return 0;
    });
    ASSERT_EQ(bystander.listen(), 'x');
    UnmapViewOfMapping(view);
    CloseNamedMapping(c);
    CloseNamedMutex(m);
    EXPECT_EQ(leftBehind(), 0u);
    ChildProcess next([](ChildProcess&) {
        bool made = false;
        int e;
        FileMapping* mapping = CreateNamedMapping(nullptr, "/db/Chronicle", 13, &made, &e);
        NamedMutex* mutex = CreateNamedMutex("/db/Mutex", 0644, &e);
        // Being told that it made the mapping shows that the bystander's copies did not count as a
        // user.
        const bool ok = mapping && made && mutex && WaitNamedMutex(mutex);
        CloseNamedMutex(mutex);
        CloseNamedMapping(mapping);
        return ok ? 0 : 1;
    });
    EXPECT_EQ(next.wait(), 0);
    bystander.say();
    EXPECT_EQ(bystander.wait(), 0);
}

// Processes that make the mutex at the same moment get one mutex, which
// excludes them from each other.
TEST_F(KernelObjects, RacingCreatorsShareOneMutex)
{
    bool created;
    int error;
    // The parent keeps the counter open for the whole test, so no child can be its creator; a
    // child that is told otherwise exits with 1.
    FileMapping* counter = CreateNamedMapping(nullptr, "/race/Counter", 8, &created, &error);
    ASSERT_NE(counter, nullptr);
    // Volatile makes each access go to the shared memory; keeping the processes apart is left to
    // the mutex alone.
    auto* shared = static_cast<volatile uint32_t*>(MapViewOfMapping(counter));
    constexpr int kProcesses = 6, kRounds = 2000;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(std::make_unique<ChildProcess>([](ChildProcess& self) {
            // Each child waits here until all have been started, so that they reach
            // CreateNamedMutex as close together as possible.
            self.hear();
            bool made;
            int e;
            NamedMutex* m = CreateNamedMutex("/race/Mutex", 0644, &e);
            FileMapping* c = CreateNamedMapping(nullptr, "/race/Counter", 8, &made, &e);
            if (!m || !c || made)
                return 1;
            auto* value = static_cast<volatile uint32_t*>(MapViewOfMapping(c));
            for (int r = 0; r < kRounds; ++r) {
                if (!WaitNamedMutex(m))
                    return 2;
                // The read and the write are separate on purpose: if two processes were ever
                // inside together, both could write the same seen + 1 and a count would be lost.
                // Giving up the processor in between every 64th round makes such a meeting more
                // likely.
                const uint32_t seen = *value;
                if (r % 64 == 0)
                    sched_yield();
                *value = seen + 1;
                ReleaseNamedMutex(m);
            }
            CloseNamedMutex(m);
            return 0;
        }));
    for (auto& child : children)
        child->say();
    for (auto& child : children)
        EXPECT_EQ(child->wait(), 0);
    // Six processes with 2000 rounds each make 12000; a smaller number means that updates were
    // lost.
    EXPECT_EQ(*shared, uint32_t(kProcesses * kRounds));
    // The cast takes off volatile, since a pointer to volatile does not convert to void*.
    UnmapViewOfMapping(const_cast<uint32_t*>(shared));
    CloseNamedMapping(counter);
    // The children exit without closing the counter, so this also checks that the end of a process
    // ends its use of a mapping.
    EXPECT_EQ(leftBehind(), 0u);
}

} // namespace
