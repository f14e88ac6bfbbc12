// File mappings and shared files as both platforms make them; the cases of
// Linux's own are in sharedfile_linux_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/fileops.h"
#include "platform/sharedfile.h"
#include "platform/mapping.h"
#include "support/tempdir.h"
#include "sharedfile_testutil.h"

namespace {

// The file is mapped twice under one name, first with a size that grows it and then with size 0,
// and a byte written through one view is read through the other.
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
    // The last of the 728 bytes, so the extension is usable to its end.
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

TEST(SharedFiles, OpenReportsCreationAndRefusesWhatCannotBeOpened)
{
    TempDir dir;
    const std::string path = dir.file("a.shm");
    bool created = true;
    int error = 0;
    // Without the create flag a missing file is not made, and the error says why.
    EXPECT_EQ(OpenSharedFile(path.c_str(), false, &created, &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    PlatformFile* f = OpenSharedFile(path.c_str(), true, &created, &error);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(created);
    CloseSharedFile(f);
    // The file is there now, so the same call opens it and has to turn created back to false.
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
    // The create flag does not help with a directory. The error differs from ENOENT, so a caller
    // can tell an unusable path from a missing one.
    EXPECT_EQ(OpenSharedFile(dir.file("d.shm").c_str(), true, &created, &error), nullptr);
    EXPECT_NE(error, ENOENT);
}

// A known pattern is written, then read back with several span lists through one reader that stays
// open. Each case checks the returned count, the bytes and the part of the buffers that must stay
// untouched.
TEST(SharedFiles, AReaderReadsIntoSpansInOrderShortOnlyAtTheEndAndHoldsTheFile)
{
    TempDir dir;
    const std::string path = dir.file("qvd00001.qvd");
    int error = 0;
    EXPECT_EQ(OpenSharedFileForReading(path.c_str(), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    std::vector<unsigned char> bytes(5000);
    // The pattern repeats after 251 bytes, a prime, so data taken from an offset wrong by 256 or
    // 4096 would not match.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i % 251);
    PlatformFile* writer = Open(path);
    ASSERT_TRUE(WriteSharedFile(writer, 0, bytes.data(), static_cast<uint32_t>(bytes.size())));
    CloseSharedFile(writer);
#ifndef _WIN32
    // An access time older than the last change, which a read would renew.
    const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
    // Sets the access time to second 1, while UTIME_OMIT keeps the modification time as it is.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif

    PlatformFile* reader = OpenSharedFileForReading(path.c_str(), &error);
    ASSERT_NE(reader, nullptr);
    // The result is the number of bytes read. From 4950 the file has 5000 - 4950 = 50 left, so the
    // first span gets 30, the second 20 of its 40 and the third nothing. A start past the end
    // gives 0, not an error.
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
        // Filled with 0xEE beforehand, so that bytes the read leaves alone can be counted
        // afterwards.
        for (uint32_t size : c.sizes)
            buffers.emplace_back(size, 0xEE);
        // The spans only point into the buffers, which therefore have to outlive the read.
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
    // The open reader was what blocked the deletion; once it is closed, the same call succeeds.
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Removed);
}

} // namespace
