// File mappings, deletion of files in use, and directory paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/fileops.h"
#include "platform/sharedfile.h"
#include "platform/mapping.h"
#include "support/childprocess.h"
#include "support/smallfs.h"
#include "support/tempdir.h"

namespace {

PlatformFile* Open(const std::string& path, bool create = true)
{
    bool created;
    int error = 0;
    PlatformFile* f = OpenSharedFile(path.c_str(), create, &created, &error);
    EXPECT_NE(f, nullptr) << path << ": " << std::strerror(error);
    return f;
}

uintmax_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

TEST(FileMapping, SizesExtendOrCoverTheWholeFile)
{
    TempDir dir;
    const std::string path = dir.file("pool.shm");
    PlatformFile* file = Open(path);
    bool created = false;
    int error = 0;

    // A file of 0 bytes cannot be mapped whole.
    EXPECT_EQ(CreateNamedMapping(file, "/db/Pool0", 0, &created, &error), nullptr);

    // A size larger than the file extends it.
    FileMapping* m = CreateNamedMapping(file, "/db/Pool1", 728, &created, &error);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SizeOf(path), 728u);
    auto* view = static_cast<unsigned char*>(MapViewOfMapping(m));
    ASSERT_NE(view, nullptr);
    view[727] = 0x5A;

    // Size 0 maps what is there.
    FileMapping* whole = CreateNamedMapping(file, "/db/Pool1", 0, &created, &error);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(NamedMappingSize(whole), 728u);
    auto* second = static_cast<unsigned char*>(MapViewOfMapping(whole));
    EXPECT_EQ(second[727], 0x5A);
    UnmapViewOfMapping(second);
    CloseNamedMapping(whole);
    UnmapViewOfMapping(view);
    CloseNamedMapping(m);
    CloseSharedFile(file);
}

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

TEST(SharedFiles, OpenReportsCreationAndRefusesWhatCannotBeOpened)
{
    TempDir dir;
    const std::string path = dir.file("a.shm");
    bool created = true;
    int error = 0;
    EXPECT_EQ(OpenSharedFile(path.c_str(), false, &created, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    PlatformFile* f = OpenSharedFile(path.c_str(), true, &created, &error);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(created);
    CloseSharedFile(f);
    f = OpenSharedFile(path.c_str(), true, &created, &error);
    EXPECT_FALSE(created);
    CloseSharedFile(f);

    // A read-only file is made writable by the existence test.
    chmod(path.c_str(), 0444);
    EXPECT_TRUE(MakeFileReadWrite(path.c_str()));
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_FALSE(MakeFileReadWrite(dir.file("missing").c_str()));

    // Something that exists but is no file to read and write.
    std::filesystem::create_directory(dir.file("d.shm"));
    EXPECT_EQ(OpenSharedFile(dir.file("d.shm").c_str(), true, &created, &error), nullptr);
    EXPECT_NE(error, ENOENT);
}

TEST(SharedFiles, AReaderReadsIntoSpansInOrderShortOnlyAtTheEndAndHoldsTheFile)
{
    TempDir dir;
    const std::string path = dir.file("qvd00001.qvd");
    int error = 0;
    EXPECT_EQ(OpenSharedFileForReading(path.c_str(), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    std::vector<unsigned char> bytes(5000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i % 251);
    PlatformFile* writer = Open(path);
    ASSERT_TRUE(WriteSharedFile(writer, 0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    CloseSharedFile(writer);
#ifndef _WIN32
    // An access time older than the last change, which a read would renew.
    const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif

    PlatformFile* reader = OpenSharedFileForReading(path.c_str(), &error);
    ASSERT_NE(reader, nullptr);
    struct Case {
        const char* what;
        uint64_t offset;
        std::vector<uint32_t> sizes;
        int64_t expected;
    } cases[] = {
        {"more spans than one system call takes", 3, std::vector<uint32_t>(100, 37), 3700},
        {"empty spans among others", 10, {1, 0, 300, 0}, 301},
        {"the file ends inside the second span", 4950, {30, 40, 10}, 50},
        {"past the end", 5010, {8}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<unsigned char>> buffers;
        std::vector<FileReadSpan> spans;
        for (uint32_t size : c.sizes)
            buffers.emplace_back(size, 0xEE);
        for (auto& b : buffers)
            spans.push_back(FileReadSpan{b.data(), static_cast<uint32_t>(b.size())});
        EXPECT_EQ(ReadSharedFileSpans(reader, c.offset, spans.data(), static_cast<uint32_t>(spans.size())),
                  c.expected);
        std::vector<unsigned char> got;
        for (const auto& b : buffers)
            got.insert(got.end(), b.begin(), b.end());
        const size_t n = static_cast<size_t>(c.expected);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + static_cast<ptrdiff_t>(c.offset)));
        // Nothing is stored past the bytes read.
        EXPECT_EQ(static_cast<size_t>(std::count(got.begin() + n, got.end(), 0xEE)), got.size() - n);
    }
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    CloseSharedFile(reader);
#ifndef _WIN32
    // A reader leaves the access time alone.
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1);
#endif
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Removed);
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
