/*
 * Pins down what the file layer does on a real file system: open modes, positioned and sequential
 * transfer, folders, renaming, linking, wildcards and listing. The tests that touch files each
 * work in a TempDir of their own, so none depends on what another left. WriteFile and ReadFile go
 * through File as well, so the basic operations have to work before the other results mean much.
 * Operations on names answer with a FileResult, while transfers, seeks and sizes give a number,
 * with -1 for failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fileops.h"
#include "support/tempdir.h"

namespace {

// Create keeps the old content, so the resize to 0 is what stops a longer old file from leaving
// its tail behind. A failed ASSERT leaves only this helper: the test is marked as failed but runs
// on.
void WriteFile(const std::string& path, const std::string& bytes)
{
    File f;
    ASSERT_EQ(f.open(path, FileOpenMode::Create), FileResult::Ok);
    ASSERT_TRUE(f.resize(0));
    ASSERT_EQ(f.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

// A file that cannot be opened gives a marker text, so a comparison shows it plainly and no string
// is sized from the -1 of a closed file.
std::string ReadFile(const std::string& path)
{
    File f;
    if (f.open(path, FileOpenMode::Read) != FileResult::Ok)
        return "<missing>";
    std::string bytes(static_cast<size_t>(f.size()), '\0');
    f.read(bytes.data(), bytes.size());
    return bytes;
}

TEST(FileOps, OpenModes)
{
    TempDir dir;
    const std::string path = dir.file("f.bin");
    File f;
    // Only Create makes a file. The two failed opens must leave the object closed and no empty
    // file on the disk.
    EXPECT_EQ(f.open(path, FileOpenMode::Read), FileResult::NotFound);
    EXPECT_EQ(f.open(path, FileOpenMode::ReadWrite), FileResult::NotFound);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(FileExists(path));

    ASSERT_EQ(f.open(path, FileOpenMode::Create), FileResult::Ok);
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(f.write("hello", 5), 5);
    f.close();

    // Create keeps what is there.
    ASSERT_EQ(f.open(path, FileOpenMode::Create), FileResult::Ok);
    EXPECT_EQ(f.size(), 5);

    // The object is still open from the line above; the new open replaces that one, and its
    // read-only mode then makes the write and the resize fail.
    ASSERT_EQ(f.open(path, FileOpenMode::Read), FileResult::Ok);
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_FALSE(f.resize(0));
    EXPECT_EQ(ReadFile(path), "hello");

    EXPECT_EQ(f.open(dir.path(), FileOpenMode::Read), FileResult::AccessDenied);
    // Create makes the file but not the folders above it, so a missing parent is NotFound.
    EXPECT_EQ(f.open(dir.file("none/f.bin"), FileOpenMode::Create), FileResult::NotFound);
}

TEST(FileOps, PositionedAndSequentialTransfer)
{
    TempDir dir;
    const std::string path = dir.file("f.bin");
    File f;
    ASSERT_EQ(f.open(path, FileOpenMode::Create), FileResult::Ok);
    EXPECT_EQ(f.write("abcdef", 6), 6);
    // Moving by 0 from the current place changes nothing and returns the position.
    EXPECT_EQ(f.seek(0, SeekFrom::Current), 6);

    // Positioned calls leave the file position alone.
    EXPECT_EQ(f.writeAt(1, "XY", 2), 2);
    char buf[8] = {};
    // Asks for 8 bytes from position 4 of a 6-byte file, so 2 arrive. A short read is no error,
    // and a start beyond the end gives 0, not -1.
    EXPECT_EQ(f.readAt(4, buf, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(f.readAt(100, buf, 8), 0);
    EXPECT_EQ(f.seek(0, SeekFrom::Current), 6);

    EXPECT_EQ(f.seek(-3, SeekFrom::End), 3);
    EXPECT_EQ(f.read(buf, 8), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_EQ(f.seek(0, SeekFrom::Begin), 0);
    EXPECT_EQ(f.read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "aXY");
    EXPECT_EQ(f.seek(-1, SeekFrom::Begin), -1);

    // Writing past the end leaves zeros in between.
    EXPECT_EQ(f.writeAt(8, "Z", 1), 1);
    // The file had 6 bytes; Z at position 8 makes 9, with zeros at 6 and 7. The length is passed
    // to std::string because it would otherwise stop at the first zero.
    EXPECT_EQ(ReadFile(path), std::string("aXYdef\0\0Z", 9));

    ASSERT_TRUE(f.resize(12));
    EXPECT_EQ(f.size(), 12);
    EXPECT_EQ(FileSize(path), 12);
    EXPECT_EQ(ReadFile(path), std::string("aXYdef\0\0Z\0\0\0", 12));
    ASSERT_TRUE(f.resize(2));
    EXPECT_EQ(ReadFile(path), "aX");

    // A move hands the open file over, so there is a single owner to close it; the emptied object
    // answers like one that was never opened.
    File moved(std::move(f));
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(moved.size(), 2);
    EXPECT_EQ(f.size(), -1);
}

TEST(FileOps, RemoveAndFolders)
{
    TempDir dir;
    const std::string sub = dir.file("sub");
    EXPECT_EQ(MakeDirectory(sub), FileResult::Ok);
    EXPECT_EQ(MakeDirectory(sub), FileResult::Exists);
    EXPECT_TRUE(FileExists(sub));
    WriteFile(sub + "/f", "x");
    // A folder can go only once it is empty, and RemoveFile does not take folders, so the file
    // inside has to be removed first.
    EXPECT_EQ(RemoveDirectory(sub), FileResult::NotEmpty);
    EXPECT_EQ(RemoveFile(sub), FileResult::AccessDenied);
    EXPECT_EQ(RemoveFile(sub + "/f"), FileResult::Ok);
    EXPECT_EQ(RemoveFile(sub + "/f"), FileResult::NotFound);
    EXPECT_EQ(FileSize(sub + "/f"), -1);
    EXPECT_EQ(RemoveDirectory(sub), FileResult::Ok);
    EXPECT_EQ(RemoveDirectory(sub), FileResult::NotFound);
    EXPECT_FALSE(FileExists(sub));
}

TEST(FileOps, RenameNeverReplaces)
{
    TempDir dir;
    const std::string a = dir.file("a.idx"), b = dir.file("b.idx");
    WriteFile(a, "first");
    EXPECT_EQ(RenameNoReplace(a, b), FileResult::Ok);
    EXPECT_FALSE(FileExists(a));
    EXPECT_EQ(ReadFile(b), "first");

    WriteFile(a, "second");
    // A refused rename changes neither side: both files keep their content.
    EXPECT_EQ(RenameNoReplace(a, b), FileResult::Exists);
    EXPECT_EQ(ReadFile(a), "second");
    EXPECT_EQ(ReadFile(b), "first");

    // Names that differ only in case are different files.
    EXPECT_EQ(RenameNoReplace(a, dir.file("A.idx")), FileResult::Ok);
    EXPECT_EQ(ReadFile(dir.file("A.idx")), "second");
    EXPECT_EQ(RenameNoReplace(a, dir.file("c.idx")), FileResult::NotFound);
}

TEST(FileOps, LinkGivesOneFileASecondName)
{
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    WriteFile(a, "one");
    EXPECT_EQ(LinkFile(a, b), FileResult::Ok);
    EXPECT_EQ(ReadFile(b), "one");
    EXPECT_EQ(LinkFile(a, b), FileResult::Exists);
    // Either name goes alone; the file stays with the other.
    EXPECT_EQ(RemoveFile(b), FileResult::Ok);
    EXPECT_EQ(ReadFile(a), "one");
    // A failed link must not leave the new name behind, which the next line checks.
    EXPECT_EQ(LinkFile(dir.file("missing"), b), FileResult::NotFound);
    EXPECT_FALSE(FileExists(b));
}

// What the system makes absolute is absolute in its own form ("/..." here, a
// drive path on Windows); a relative path is not.
TEST(FileOps, AbsolutePathsInTheSystemsOwnForm)
{
    TempDir dir;
    EXPECT_TRUE(IsAbsolutePath(dir.path()));
    EXPECT_TRUE(IsAbsolutePath(std::filesystem::absolute("x").string()));
    for (const char* relative : {"", "x", "./x", "x/y", "x\\y"})
        EXPECT_FALSE(IsAbsolutePath(relative)) << relative;
}

// A pattern has to cover the whole name, and case counts. A star takes any run of characters, also
// an empty one, a question mark exactly one, and brackets stand for themselves.
TEST(FileOps, WildcardMatching)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // Some cases need the star to reach past the first possible match: in qvd1.qvd.qvd it has to
    // take "1.qvd" so that the final .qvd is left for the end of the pattern.
    const Case cases[] = {
        {"qvd*.qvd", "qvd1.qvd", true},     {"qvd*.qvd", "qvd.qvd", true},
        {"qvd*.qvd", "qvd12.qvd.bak", false}, {"qvd*.qvd", "QVD1.qvd", false},
        {"qvd*.qvd", "qvd1.qvdqvd", false},  {"qvd*.qvd", "qvd1.qvd.qvd", true},
        {"*.shm", "a.shm", true},            {"*.shm", ".shm", true},
        {"*.shm", "a.sh", false},            {"*", "", true},
        {"?", "", false},                    {"a?c", "abc", true},
        {"a?c", "ac", false},                {"*a*b", "xaxxb", true},
        {"[a]", "a", false},                 {"[a]", "[a]", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(FileOps, ListDirectoryFiltersByPattern)
{
    TempDir dir;
    WriteFile(dir.file("qvd1.qvd"), "12345");
    WriteFile(dir.file("qvd2.qvd"), "1");
    WriteFile(dir.file("QVD3.qvd"), "1");
    WriteFile(dir.file("blobs.idx"), "1");
    ASSERT_EQ(MakeDirectory(dir.file("qvd9.qvd")), FileResult::Ok);

    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(ListDirectory(dir.path(), "qvd*.qvd", &entries), FileResult::Ok);
    // Sorted by name because the test does not rely on the order in which a listing comes.
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
    // Of the five entries, QVD3.qvd fails on its case and blobs.idx on its name. The folder
    // qvd9.qvd stays, since listing does not leave folders out.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "qvd1.qvd");
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "qvd2.qvd");
    EXPECT_EQ(entries[2].name, "qvd9.qvd");
    EXPECT_TRUE(entries[2].isDirectory);

    std::vector<DirectoryEntry> all;
    ASSERT_EQ(ListDirectory(dir.path(), "*", &all), FileResult::Ok);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(ListDirectory(dir.file("missing"), "*", &all), FileResult::NotFound);
    // A failed listing leaves the caller's vector as it was.
    EXPECT_EQ(all.size(), 5u);
}

} // namespace
