// The Windows kernel's objects behind the platform interface: the named
// mutex, paging-file and file mappings, share modes that refuse a deletion,
// canonical folders and the version facts. Windows only; the Linux
// emulations have their own tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fileops.h"
#include "platform/mapping.h"
#include "platform/namedmutex.h"
#include "platform/osfacts.h"
#include "platform/random.h"
#include "platform/sharedfile.h"
#include "support/tempdir.h"

namespace {

// Names of the machine's one namespace: unique, so parallel test programs
// never share an object.
std::string UniqueName(const char* what)
{
    // Keeping the low four bits of each of the 8 bytes gives 8 hex digits, so a name carries 32
    // random bits. The check is an EXPECT because the ASSERT forms need a function that returns
    // void.
    uint8_t bytes[8];
    EXPECT_TRUE(KernelRandomBytes(bytes, sizeof bytes));
    std::string name = "quorvel-test/";
    for (uint8_t b : bytes)
        name += "0123456789abcdef"[b & 15];
    return name + "/" + what;
}

// A failure is recorded but does not stop the test, so the caller may get null and has to check
// where that matters. The caller also owns the handle and closes it.
NamedMutex* OpenMutex(const std::string& name)
{
    int error = 0;
    NamedMutex* m = CreateNamedMutex(name.c_str(), 0644, &error);
    EXPECT_NE(m, nullptr) << error;
    return m;
}

// Whether another thread can take the mutex of that name now (it waits at
// most until the holder lets go, so the answer comes from a try that ends).
bool OtherThreadTakes(const std::string& name, std::atomic<bool>* taken)
{
    // The try needs its own thread: ownership belongs to a thread, so a wait by a thread that
    // already holds the mutex would simply succeed again. Joining before the load makes the answer
    // final.
    std::thread([&] {
        NamedMutex* other = OpenMutex(name);
        taken->store(WaitNamedMutex(other));
        ReleaseNamedMutex(other);
        CloseNamedMutex(other);
    }).join();
    return taken->load();
}

TEST(Win32NamedMutex, ReentrantAcrossHandlesOfOneNameAndExclusiveToOtherThreads)
{
    const std::string name = UniqueName("Mutex");
    NamedMutex* a = OpenMutex(name);
    NamedMutex* b = OpenMutex(name);
    // Fatal checks end here, before the waiter starts. An ASSERT that returned while the thread
    // was still joinable would destroy it unjoined and terminate the whole program.
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(WaitNamedMutex(a));
    ASSERT_TRUE(WaitNamedMutex(b));  // the same object, owned by this thread
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        NamedMutex* c = OpenMutex(name);
        WaitNamedMutex(c);
        entered = true;
        ReleaseNamedMutex(c);
        CloseNamedMutex(c);
        done = true;
    });
    // Two waits by this thread need two releases. This one takes the count from 2 to 1, so the
    // mutex stays owned although it went through the other handle.
    ReleaseNamedMutex(b);
    // The pause gives the waiter time to reach its wait. A slow machine can only make the next
    // check pass too easily, never fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(entered.load()) << "one release of two let another thread in";
    // The count falls from 1 to 0 here and lets the waiter in. Joining before this release would
    // hang, because the waiter would still be blocked.
    EXPECT_TRUE(ReleaseNamedMutex(a));
    waiter.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(ReleaseNamedMutex(a)) << "released a mutex this thread no longer holds";
    CloseNamedMutex(a);
    CloseNamedMutex(b);
}

TEST(Win32NamedMutex, AbandonedByAnOwnerThatEndedCountsAsTaken)
{
    const std::string name = UniqueName("Mutex");
    std::thread([&] {
        NamedMutex* owner = OpenMutex(name);
        // The ASSERT leaves only the lambda, not the test, so a failure here still lets the lines
        // after the join run.
        ASSERT_TRUE(WaitNamedMutex(owner));
        CloseNamedMutex(owner);  // ends without releasing
    }).join();
    NamedMutex* m = OpenMutex(name);
    ASSERT_NE(m, nullptr);
    std::atomic<bool> taken{false};
    EXPECT_TRUE(OtherThreadTakes(name, &taken));
    CloseNamedMutex(m);
}

// A null file asks for memory backed by the paging file. Creation is reported once per life of the
// name, and both handles then reach the same bytes.
TEST(Win32Mapping, PagingFileRecordIsNewOnceAndSharedByName)
{
    const std::string name = UniqueName("Chronicle");
    bool created = false;
    int error = 0;
    FileMapping* first = CreateNamedMapping(nullptr, name.c_str(), 13, &created, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_TRUE(created);
    auto* a = static_cast<uint8_t*>(MapViewOfMapping(first));
    ASSERT_NE(a, nullptr);
    // The system maps whole pages, so an answer of exactly 13 shows that the requested length is
    // reported and not the page-rounded one.
    EXPECT_EQ(ViewLength(a), 13u);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(a[i], 0);
    // Index 12 is the last byte of the 13. Reading it back through the second view proves sharing
    // over the full length.
    a[12] = 0x5A;

    FileMapping* second = CreateNamedMapping(nullptr, name.c_str(), 13, &created, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(created);
    auto* b = static_cast<uint8_t*>(MapViewOfMapping(second));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[12], 0x5A);

    EXPECT_TRUE(UnmapViewOfMapping(a));
    // The second unmapping of the same address is refused, even though another view of the same
    // section is still mapped.
    EXPECT_FALSE(UnmapViewOfMapping(a));
    EXPECT_TRUE(UnmapViewOfMapping(b));
    // Both handles have to go before the name is free. With one left open, the next creation would
    // find the old section and report created as false.
    CloseNamedMapping(first);
    CloseNamedMapping(second);
    // The last handle gone, the record goes with it.
    FileMapping* again = CreateNamedMapping(nullptr, name.c_str(), 13, &created, &error);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(created);
    CloseNamedMapping(again);
}

// Asking for 8192 bytes over a new, empty file grows the file to that size. A byte is then stored
// through the view and read back through the file handle.
TEST(Win32Mapping, FileMappingExtendsTheFileAndSharesItsBytes)
{
    TempDir dir;
    const std::string path = dir.file("pool.bin");
    bool created = false;
    int error = 0;
    PlatformFile* file = OpenSharedFile(path.c_str(), true, &created, &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_TRUE(created);

    const std::string name = UniqueName("SMPageByID0");
    FileMapping* mapping = CreateNamedMapping(file, name.c_str(), 8192, &created, &error);
    ASSERT_NE(mapping, nullptr) << error;
    EXPECT_TRUE(created);
    EXPECT_EQ(SharedFileSize(file), 8192);
    EXPECT_EQ(NamedMappingSize(mapping), 8192u);
    auto* view = static_cast<uint8_t*>(MapViewOfMapping(mapping));
    ASSERT_NE(view, nullptr);
    // Offset 8191 is the last byte of the mapping, so the later read through the file also proves
    // that the file really reaches that far.
    view[8191] = 0xA5;

    // The same name while the first lives: the one section, whole file.
    FileMapping* same = CreateNamedMapping(file, name.c_str(), 0, &created, &error);
    // Size 0 asks for what already exists, and the 8192 reported below comes from the first
    // mapping.
    ASSERT_NE(same, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(NamedMappingSize(same), 8192u);
    CloseNamedMapping(same);

    uint8_t last = 0;
    ASSERT_TRUE(ReadSharedFile(file, 8191, &last, 1));
    EXPECT_EQ(last, 0xA5);

    // The view, the mapping and the file handle are all still open here. The removal succeeds only
    // after the three are given up below.
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    EXPECT_TRUE(UnmapViewOfMapping(view));
    CloseNamedMapping(mapping);
    CloseSharedFile(file);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Removed);
    // A file that is already gone has its own result, distinct from a removal that was refused.
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Missing);
}

// This mapping is opened by path, with no separate file handle in the test, so the mapping itself
// is what keeps the file from being removed.
TEST(Win32Mapping, ReadOnlyMappingKeepsItsFileInUse)
{
    TempDir dir;
    const std::string path = dir.file("qvd00001.qvd");
    // The temporary stream is destroyed at the end of this statement, so the four bytes are
    // written and the file is closed before it is mapped.
    std::ofstream(path, std::ios::binary) << "page";
    int error = 0;
    FileMapping* mapping = OpenReadOnlyFileMapping(path.c_str(), &error);
    ASSERT_NE(mapping, nullptr) << error;
    const void* view = MapReadOnlyView(mapping);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, "page", 4), 0);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    EXPECT_TRUE(UnmapViewOfMapping(const_cast<void*>(view)));
    CloseNamedMapping(mapping);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::Removed);

    // Opening the stream creates the removed file again with no content. Windows cannot map a file
    // of zero length, so the open has to report null.
    std::ofstream(path, std::ios::binary).flush();
    EXPECT_EQ(OpenReadOnlyFileMapping(path.c_str(), &error), nullptr) << "an empty file was mapped";
}

// Both ways of deleting are refused while the file is open, each with its own result: AccessDenied
// from the plain one, InUse from the other.
TEST(Win32Files, AFileOpenAnywhereCannotBeDeleted)
{
    TempDir dir;
    const std::string path = dir.file("blobs.idx");
    File file;
    ASSERT_EQ(file.open(path, FileOpenMode::Create), FileResult::Ok);
    EXPECT_EQ(RemoveFile(path), FileResult::AccessDenied);
    EXPECT_EQ(RemoveUnusedFile(path.c_str()), RemoveResult::InUse);
    file.close();
    EXPECT_EQ(RemoveFile(path), FileResult::Ok);
}

// Two spellings of one folder must give equal text, so that the result can serve as a key for that
// folder.
TEST(Win32Directories, CanonicalIsTheFullPathInOneLetterCaseWithSlashes)
{
    TempDir dir;
    ASSERT_EQ(MakeDirectory(dir.file("Db1")), FileResult::Ok);
    std::string upper;
    std::string lower;
    // This spelling mixes letter case, backslashes, a step up and back down, a dot and a trailing
    // separator. All of it reduces to a path ending in /db1.
    ASSERT_TRUE(ResolveDirectory((dir.path() + "\\DB1\\..\\Db1\\.\\").c_str(), &upper));
    ASSERT_TRUE(ResolveDirectory(dir.file("db1").c_str(), &lower));
    EXPECT_EQ(upper, lower);
    EXPECT_EQ(upper.find('\\'), std::string::npos) << upper;
    EXPECT_NE(upper.back(), '/');
    for (char c : upper)
        EXPECT_FALSE(c >= 'A' && c <= 'Z') << upper;
    EXPECT_EQ(upper.substr(upper.size() - 4), "/db1");

    std::string root;
    ASSERT_TRUE(ResolveDirectory("C:\\", &root));
    // A drive root keeps its slash, unlike other folders, because "c:" alone means the current
    // folder on that drive.
    EXPECT_EQ(root, "c:/");
    EXPECT_FALSE(ResolveDirectory(dir.file("missing").c_str(), &root));
    const std::string file = dir.file("plain.txt");
    std::ofstream(file) << "x";
    // The path exists but names a file, so it is refused just like the missing one.
    EXPECT_FALSE(ResolveDirectory(file.c_str(), &root));
}

TEST(Win32Facts, TheMachineIsOfTheNtFamily)
{
    const OsFacts facts = CurrentOsFacts();
    EXPECT_TRUE(facts.versionKnown);
    EXPECT_EQ(facts.platformId, VER_PLATFORM_WIN32_NT);
    EXPECT_GE(facts.majorVersion, 5u);
    // The registry is read only below version 5, the suite only at x.0.
    EXPECT_FALSE(facts.productSuite.has_value());
    // The value is present exactly when the minor version is 0: a system reporting 10.0 has it,
    // one reporting 6.1 does not.
    EXPECT_EQ(facts.terminalSuite.has_value(), facts.minorVersion == 0);
}

TEST(Win32TextFiles, TextModeWritesCrLf)
{
    TempDir dir;
    const std::string path = dir.file("export.txt");
    FILE* f = std::fopen(path.c_str(), "wt");
    ASSERT_NE(f, nullptr);
    std::fputs("a\nb\n", f);
    std::fclose(f);
    // The text has 4 characters, and each of its two line feeds is written as a carriage return
    // and a line feed, which makes 6 bytes.
    EXPECT_EQ(FileSize(path), 6);
}

} // namespace
