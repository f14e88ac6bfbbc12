// Shared files as Linux makes them, with children made by fork from a
// lambda: a view that outlives another process's growth of its file, an
// extension that takes its bytes on a small file system of the child's own,
// and a deletion refused while another holder has the file open but not for a
// child that inherited the mapping; and directory paths whose letter case
// makes them another path. kernelobjects_win32_test.cpp tests deletion and
// paths the Windows way; a pool grown by another process is tested on both
// through the database (DatabaseObject.AnotherProcessRemapsAGrownPair...).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/fileops.h"
#include "platform/sharedfile.h"
#include "platform/mapping.h"
#include "support/childprocess.h"
#include "support/smallfs.h"
#include "support/tempdir.h"
#include "sharedfile_testutil.h"

namespace {

TEST(FileMapping, OlderSmallerViewStaysValidAfterAnotherProcessGrewTheFile)
{
    TempDir dir;
    const std::string path = dir.file("pool.shm");
    PlatformFile* file = Open(path);
    bool created;
    int error;
    FileMapping* small = CreateNamedMapping(file, "/db/Pool1", 728, &created, &error);
    auto* view = static_cast<unsigned char*>(MapViewOfMapping(small));
    ASSERT_NE(view, nullptr);

    ChildProcess grower([&](ChildProcess&) {
        PlatformFile* f = OpenSharedFile(path.c_str(), false, &created, &error);
        if (!f)
            return 1;
        FileMapping* big = CreateNamedMapping(f, "/db/Pool2", 992, &created, &error);
        auto* v = big ? static_cast<unsigned char*>(MapViewOfMapping(big)) : nullptr;
        if (!v)
            return 2;
        v[100] = 0x11;
        v[991] = 0x22;
        return 0;
    });
    ASSERT_EQ(grower.wait(), 0);
    EXPECT_EQ(SizeOf(path), 992u);
    EXPECT_EQ(view[100], 0x11);
    view[700] = 0x33;  // still writable
    FileMapping* big = CreateNamedMapping(file, "/db/Pool2", 0, &created, &error);
    auto* large = static_cast<unsigned char*>(MapViewOfMapping(big));
    EXPECT_EQ(large[991], 0x22);
    EXPECT_EQ(large[700], 0x33);
    UnmapViewOfMapping(large);
    CloseNamedMapping(big);
    UnmapViewOfMapping(view);
    CloseNamedMapping(small);
    CloseSharedFile(file);
}


// An extension takes its bytes on the disk at once, so that a store through
// the mapping never meets a full disk; with no room the mapping fails with
// the file as it was.
TEST(FileMapping, AnExtensionTakesItsBytesOnTheDiskOrFailsWithTheSizeKept)
{
    TempDir dir;
    const std::string disk = dir.file("disk");
    std::filesystem::create_directory(disk);
    ChildProcess child([&](ChildProcess&) {
        if (!MountSmallFileSystem(disk, 64 * 1024))
            return 77;
        PlatformFile* file = Open(disk + "/pool.shm");
        bool created = false;
        int error = 0;
        FileMapping* m = CreateNamedMapping(file, "/db/Pool1", 8192, &created, &error);
        struct stat st;
        if (!m || stat((disk + "/pool.shm").c_str(), &st) != 0 || st.st_blocks * 512 < 8192)
            return 1;
        CloseNamedMapping(m);
        if (!FillFileSystem(disk + "/spare", 0))
            return 2;
        error = 0;
        if (CreateNamedMapping(file, "/db/Pool2", 16384, &created, &error) || !IsNoSpaceError(error))
            return 3;
        if (SizeOf(disk + "/pool.shm") != 8192u)
            return 4;
        CloseSharedFile(file);
        return 0;
    });
    const int code = child.wait();
    if (code == 77)
        GTEST_SKIP() << "no file system of the test's own";
    EXPECT_EQ(code, 0);
}

TEST(SharedFiles, DeletionRefusedWhileAnyHolderHasTheFileOpen)
{
    TempDir dir;
    const std::string path = dir.file("trnm.shm");
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Missing);

    // Another holder in this process.
    PlatformFile* mine = Open(path);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    CloseSharedFile(mine);

    // Another process.
    ChildProcess holder([&](ChildProcess& self) {
        bool created;
        int error;
        PlatformFile* f = OpenSharedFile(path.c_str(), false, &created, &error);
        if (!f)
            return 1;
        self.tell();
        self.hear();
        CloseSharedFile(f);
        return 0;
    });
    ASSERT_EQ(holder.listen(), 'x');
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    EXPECT_TRUE(FileExists(path));
    holder.say();
    EXPECT_EQ(holder.wait(), 0);

    // A mapping keeps the file in use after its handle is closed.
    PlatformFile* f = Open(path);
    bool created;
    int error;
    FileMapping* m = CreateNamedMapping(f, "/db/x", 64, &created, &error);
    CloseSharedFile(f);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    // A child that inherited the mapping holds nothing once the parent closed.
    ChildProcess bystander([](ChildProcess& self) {
        self.tell();
        self.hear();
        return 0;
    });
    ASSERT_EQ(bystander.listen(), 'x');
    CloseNamedMapping(m);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Removed);
    bystander.say();
    EXPECT_EQ(bystander.wait(), 0);
    EXPECT_FALSE(FileExists(path));
}

TEST(Directories, ResolvedWithoutChangingTheCurrentDirectoryAndCaseKept)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("Data/Db1"));
    const std::string expected = std::filesystem::canonical(dir.file("Data/Db1")).string();
    const std::string cwd = std::filesystem::current_path().string();
    std::string out;

    ASSERT_TRUE(ResolveDirectory((dir.path() + "/Data/./x/../Db1/").c_str(), &out));
    EXPECT_EQ(out, expected);
    std::filesystem::current_path(dir.path());
    ASSERT_TRUE(ResolveDirectory("Data/Db1", &out));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::filesystem::current_path().string(), std::filesystem::canonical(dir.path()).string());
    std::filesystem::current_path(cwd);

    EXPECT_FALSE(ResolveDirectory((dir.path() + "/data/db1").c_str(), &out));  // other case: another path
    EXPECT_FALSE(ResolveDirectory("", &out));
    EXPECT_FALSE(ResolveDirectory(dir.file("missing").c_str(), &out));
    FILE* f = fopen(dir.file("file").c_str(), "w");
    fclose(f);
    EXPECT_FALSE(ResolveDirectory(dir.file("file").c_str(), &out));
}

} // namespace
