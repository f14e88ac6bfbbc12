// Compaction of the data files, their renumbering and the purge of freed
// pages, on pages written through the page writer.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "database/rebuild.h"
#include "platform/sharedfile.h"
#include "support/childprocess.h"
#include "writertest.h"

namespace {

constexpr QorTime kKeepAll{0, 0};

struct Report {
    int32_t complete;
    int32_t total;
    std::u16string description;
    int32_t status;
};

class Recorder : public ProgressReporter {
public:
    void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) override
    {
        reports.push_back({complete, total, description ? description : u"", status});
        if (exitAt && description && exitAt == std::u16string(description))
            _exit(0);
    }
    std::vector<Report> reports;
    const char16_t* exitAt = nullptr;
};

// Every surviving subtrace's pages in page-number order: the whole page as it
// lies in its data file and the record's times and state.
using Contents = std::map<uint64_t, std::vector<std::string>>;

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Says which page differs rather than printing pages.
::testing::AssertionResult Same(const Contents& seen, const Contents& expected)
{
    if (seen.size() != expected.size())
        return ::testing::AssertionFailure() << seen.size() << " subtraces, expected " << expected.size();
    for (const auto& [id, pages] : expected) {
        const auto it = seen.find(id);
        if (it == seen.end())
            return ::testing::AssertionFailure() << "subtrace " << id << " missing";
        if (it->second.size() != pages.size())
            return ::testing::AssertionFailure()
                   << "subtrace " << id << ": " << it->second.size() << " pages, expected " << pages.size();
        for (size_t i = 0; i < pages.size(); ++i)
            if (it->second[i] != pages[i])
                return ::testing::AssertionFailure() << "subtrace " << id << ": page " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

class Compaction : public DatabaseTest {
protected:
    void TearDown() override
    {
        closeAll();
        DatabaseTest::TearDown();
    }
    void openAll()
    {
        db = open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->openTrace(u"t", kReadWriteCreate, nullptr, &trace), S_OK);
    }
    void closeTrace()
    {
        if (trace)
            trace->Release();
        trace = nullptr;
    }
    void closeAll()
    {
        release();
        closeTrace();
        if (db)
            db->Release();
        db = nullptr;
    }

    // A subtrace of n full pages, each body a pattern of its tag and page
    // number. A temporary one goes with its pages when released: by
    // release() when it is kept in held.
    uint64_t write(uint32_t n, uint8_t tag, bool temporary = false)
    {
        ISubtrace* s = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(trace->newSubtrace(&s, &id), S_OK);
        const QorTime t0{1000.0 * tag, 0};
        {
            PageWriter writer;
            writer.initialize(s, &t0, 3, &kKeepAll, WriterSet(t0, temporary ? 1 : 0).Get());
            std::vector<uint8_t> body(kPageBodySize);
            for (uint32_t p = 0; p < n; ++p) {
                uint32_t offset = 0, end = 0;
                writer.newPage({t0.seconds + p, 0}, &offset, &end);
                for (uint32_t i = 0; i < body.size(); ++i)
                    body[i] = static_cast<uint8_t>(tag * 31 + p * 7 + i);
                const CommitItem item{offset, kPageBodySize, body.data()};
                const uint32_t state[4] = {kPageSize, p, tag, 0};
                writer.commit(state, 1, &item, {t0.seconds + p, 0.5});
            }
        }
        if (temporary)
            held.push_back(s);
        else
            s->Release();
        return id;
    }
    // Deletes the temporary subtraces written so far.
    void release()
    {
        for (ISubtrace* s : held)
            s->Release();
        held.clear();
    }

    Contents contents()
    {
        MutexLock lock(db);
        Contents out;
        const SMTrace* t = db->findTraceByName(u"t");
        if (!t)
            return out;
        SMSubtraceByID& subtraces = db->subtraceById();
        for (auto s = subtraces.begin(t->subtraceByIdTree); s != subtraces.end(t->subtraceByIdTree); ++s) {
            const uint64_t id = s->subtraceId; // packed
            std::vector<std::string>& pages = out[id];
            const uint32_t tree = s->pageByIdTree;
            for (auto p = db->pageById().begin(tree); p != db->pageById().end(tree); ++p) {
                std::string bytes = fileBytes(p->dataFileNumber, p->pageIndex);
                bytes.append(reinterpret_cast<const char*>(&p->pageKey), 4);
                bytes.append(reinterpret_cast<const char*>(&p->start), sizeof(QorTime) * 2 + 16);
                pages.push_back(bytes);
            }
        }
        return out;
    }
    // Where the catalogue keeps a subtrace's pages, as page ids.
    std::vector<uint32_t> places(uint64_t subtraceId)
    {
        MutexLock lock(db);
        std::vector<uint32_t> ids;
        const SMTrace* t = db->findTraceByName(u"t");
        if (!t)
            return ids;
        auto s = db->subtraceById().find(t->subtraceByIdTree, subtraceId);
        if (s == db->subtraceById().end(t->subtraceByIdTree))
            return ids;
        const uint32_t tree = s->pageByIdTree;
        for (auto p = db->pageById().begin(tree); p != db->pageById().end(tree); ++p)
            ids.push_back(PageId(p->dataFileNumber, p->pageIndex));
        return ids;
    }
    uint32_t freePages()
    {
        MutexLock lock(db);
        return db->pageById().size(kFormatTree);
    }
    std::string fileBytes(uint32_t file, uint32_t index, uint32_t offset = 0, uint32_t n = kPageSize)
    {
        std::ifstream in(dir + "/" + DataFileName(file), std::ios::binary);
        in.seekg(PageOffset(index) + offset);
        std::string bytes(n, '\0');
        in.read(bytes.data(), n);
        return in ? bytes : std::string();
    }
    std::vector<std::string> dataFiles() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            if (e.path().extension() == ".qvd")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string allDataBytes() const
    {
        std::string all;
        for (const std::string& name : dataFiles()) {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            all += name + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }
    HRESULT optimize(ProgressReporter* progress = nullptr)
    {
        return CodeOf([&] { db->optimizeQVDFiles(progress); });
    }

    // File 1 with 10 free pages, file 2 with 250: subtrace a fills file 1
    // but for the 10 pages of a deleted subtrace, c has the first 6 pages of
    // file 2 and a deleted subtrace had the rest.
    void twoFiles()
    {
        openAll();
        a = write(246, 1);
        write(10, 2, true);
        c = write(6, 3);
        write(250, 4, true);
        release();
        closeTrace();
        ASSERT_EQ(freePages(), 260u);
        ASSERT_EQ(db->freedPageFiles.size(), 2u);
    }

    Database* db = nullptr;
    ITrace* trace = nullptr;
    std::vector<ISubtrace*> held;
    uint64_t a = 0, c = 0;
};

TEST_F(Compaction, PagesMoveIntoTheFullerFileAndEveryPageReadsBackTheSame)
{
    twoFiles();
    const Contents before = contents();
    ASSERT_EQ(before.size(), 2u);
    Recorder progress;
    ASSERT_EQ(optimize(&progress), S_OK);

    EXPECT_TRUE(db->initialized());
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
    EXPECT_FALSE(exists("wlock"));
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(places(c), (std::vector<uint32_t>{PageId(1, 246), PageId(1, 247), PageId(1, 248), PageId(1, 249),
                                                PageId(1, 250), PageId(1, 251)}));
    EXPECT_EQ(freePages(), 4u);
    EXPECT_TRUE(db->freedPageFiles.empty());
    // The source's last copy went with its file; then the sort and the
    // rebuild's scan of the one file left.
    ASSERT_EQ(progress.reports.size(), 2u);
    EXPECT_EQ(progress.reports[0].description, u"Sorting data files");
    EXPECT_EQ(progress.reports[0].complete, 1);
    EXPECT_EQ(progress.reports[0].total, 2);
    EXPECT_EQ(progress.reports[1].description, u"Building data index");

    // The catalogue is usable: a new subtrace takes the lowest free page.
    ASSERT_EQ(db->openTrace(u"t", kReadWriteCreate, nullptr, &trace), S_OK);
    const uint64_t d = write(1, 5);
    EXPECT_EQ(places(d), std::vector<uint32_t>{PageId(1, 252)});
}

// The writers before left views of files 1 and 2 kept; the compaction
// deletes file 1 and renames file 2 to 1, whose free pages a new writer then
// takes in the file now under that number.
TEST_F(Compaction, WritersAfterARenumberingMapTheFilesUnderTheirNewNumbers)
{
    openAll();
    write(250, 1, true);
    write(6, 2);
    write(240, 3);
    write(16, 4, true);
    release();
    closeTrace();
    const Contents before = contents();
    ASSERT_EQ(optimize(), S_OK);
    ASSERT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
    ASSERT_TRUE(Same(contents(), before));

    ASSERT_EQ(db->openTrace(u"t", kReadWriteCreate, nullptr, &trace), S_OK);
    const uint64_t d = write(2, 5);
    EXPECT_EQ(places(d), (std::vector<uint32_t>{PageId(1, 246), PageId(1, 247)}));
    EXPECT_EQ(fileBytes(1, 247, kPageHeaderSize, 1), std::string(1, static_cast<char>(5 * 31 + 7)));
    Contents after = contents();
    after.erase(d);
    EXPECT_TRUE(Same(after, before));
}

TEST_F(Compaction, SourcesLeftPartlyUsedAreClearedOfTheirMovedCopies)
{
    // Free pages: 6 in file 1, 128 in file 2, 253 in file 3. File 3 empties
    // into file 1, then file 2 gives its first 3 pages to fill file 1 and
    // keeps the rest.
    openAll();
    write(250, 1);
    write(6, 2, true);
    const uint64_t mid = write(128, 3);
    write(128, 4, true);
    write(3, 5);
    write(200, 6, true);
    write(53, 7, true);
    release();
    closeTrace();
    const Contents before = contents();
    ASSERT_EQ(optimize(), S_OK);
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"qvd00001.qvd", "qvd00002.qvd"}));
    EXPECT_EQ(freePages(), 512u - 381);
    EXPECT_EQ(places(mid).front(), PageId(1, 253));
    EXPECT_EQ(places(mid)[3], PageId(2, 3));
    // Only one copy of each moved page is left, and no old page of file 2
    // reads as used.
    const std::string zeros(kPageSize, '\0');
    for (uint32_t i : {0u, 1u, 2u, 128u, 255u})
        EXPECT_TRUE(fileBytes(2, i) == zeros) << i;
}

// The 6 used pages of file 2 exactly fill the 6 free pages of file 1: the
// emptied file goes, as every emptied source does.
TEST_F(Compaction, ASourceThatExactlyFillsTheLastFreePagesIsDeleted)
{
    openAll();
    write(250, 1);
    write(6, 2, true);
    const uint64_t moved = write(6, 3);
    write(250, 4, true);
    release();
    closeTrace();
    ASSERT_EQ(freePages(), 256u);
    const Contents before = contents();
    Recorder progress;
    ASSERT_EQ(optimize(&progress), S_OK);
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(places(moved).front(), PageId(1, 250));
    EXPECT_EQ(freePages(), 0u);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports[0].description, u"Sorting data files");
    EXPECT_EQ(progress.reports[0].complete, 2);
    EXPECT_EQ(progress.reports[0].total, 2);
}

// A file with no used page left beside full ones (as an earlier version of
// the compaction left an exact fit) goes at the next compaction, though no
// page moves.
TEST_F(Compaction, AFileWithEveryPageFreeGoesThoughNothingMoves)
{
    openAll();
    write(256, 1);
    closeAll();
    std::ofstream(file("qvd00002.qvd")).close();
    std::filesystem::resize_file(file("qvd00002.qvd"), kDataFileSize);
    std::ofstream(file("wlock")).put('\0');
    openAll();
    closeTrace();
    ASSERT_EQ(freePages(), 256u);
    const Contents before = contents();
    ASSERT_EQ(optimize(), S_OK);
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(freePages(), 0u);
}

TEST_F(Compaction, ShortDataFilesTakeNoPages)
{
    // The rebuild reads no file of another size: pages moved into one would
    // be lost together with their source.
    twoFiles();
    closeAll();
    std::filesystem::resize_file(file("qvd00001.qvd"), kDataFileSize - 1);
    db = open();
    ASSERT_NE(db, nullptr);
    const std::string before = fileBytes(2, 0, 0, 6 * kPageSize);
    ASSERT_EQ(optimize(), S_OK);
    EXPECT_TRUE(fileBytes(2, 0, 0, 6 * kPageSize) == before);
    EXPECT_EQ(places(c), (std::vector<uint32_t>{PageId(2, 0), PageId(2, 1), PageId(2, 2), PageId(2, 3), PageId(2, 4),
                                                PageId(2, 5)}));
}

TEST_F(Compaction, FewFreePagesShrinkAnOversizedPagePoolOrChangeNothing)
{
    // Files 1, 2 and 3; the purge deletes file 2, whose pages were all
    // freed; the rebuild then renumbers 3 to 2 and sizes the pool exactly.
    openAll();
    const uint64_t first = write(256, 1);
    write(256, 2, true);
    const uint64_t third = write(10, 3);
    release();
    closeTrace();
    const Contents before = contents();
    ASSERT_EQ(optimize(), S_OK);
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"qvd00001.qvd", "qvd00002.qvd"}));
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(places(third).front(), PageId(2, 0));
    EXPECT_EQ(places(first).size(), 256u);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->pageById().capacity(), 256u + 10 + 246 + 2 + 2);
        ASSERT_LE(db->pageById().capacity(), 1.4142136 * db->pageById().totalSize());
    }

    // Now the pool fits: a second compaction leaves files and pools alone.
    const std::string bytes = allDataBytes() + FileBytes(file("pidm.shm")) + FileBytes(file("ptm.shm"));
    ASSERT_EQ(optimize(), S_OK);
    EXPECT_TRUE(allDataBytes() + FileBytes(file("pidm.shm")) + FileBytes(file("ptm.shm")) == bytes);
    EXPECT_TRUE(db->initialized());
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_FALSE(exists("wlock"));
}

TEST_F(Compaction, RenumberingFillsGapsFromTheHighestNumbers)
{
    for (const int n : {1, 3, 7, 8})
        std::ofstream(dir + "/" + DataFileName(n)) << n;
    std::ofstream(dir + "/qvd1.qvd") << "stray"; // no name the page manager gives
    Database* files = new Database(Wide(dir).c_str(), 0, nullptr);
    files->AddRef();
    files->renumberQVDFiles();
    files->Release();
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"qvd00001.qvd", "qvd00002.qvd", "qvd00003.qvd", "qvd00004.qvd",
                                                     "qvd1.qvd"}));
    std::map<int, std::string> content;
    for (int n = 1; n <= 4; ++n)
        content[n] = fileBytes(n, 0, 0, 1);
    EXPECT_EQ(content, (std::map<int, std::string>{{1, "1"}, {2, "8"}, {3, "3"}, {4, "7"}}));
}

TEST_F(Compaction, PurgeDeletesEmptiedFilesAndClearsFreedHeadersOnce)
{
    openAll();
    write(256, 1, true); // all of file 1
    const uint64_t kept = write(3, 2);
    const uint64_t freed = write(2, 3, true); // pages 3 and 4 of file 2
    release();
    closeTrace();
    ASSERT_EQ(db->freedPageFiles, (std::set<uint16_t, std::greater<uint16_t>>{2, 1}));
    uint64_t subtraceId;
    const std::string idField = fileBytes(2, 3, offsetof(PageHeader, subtraceId), 8);
    std::memcpy(&subtraceId, idField.data(), 8);
    ASSERT_EQ(subtraceId, freed);

    db->purgeFreedPages();
    EXPECT_FALSE(exists("qvd00001.qvd"));
    EXPECT_TRUE(db->freedPageFiles.empty());
    EXPECT_EQ(freePages(), 253u); // file 1's records went with it
    EXPECT_EQ(fileBytes(2, 3, offsetof(PageHeader, subtraceId), 8), std::string(8, '\0'));
    EXPECT_EQ(fileBytes(2, 4, offsetof(PageHeader, subtraceId), 8), std::string(8, '\0'));
    EXPECT_EQ(places(kept).size(), 3u);
    EXPECT_NE(fileBytes(2, 0, offsetof(PageHeader, subtraceId), 8), std::string(8, '\0'));
    EXPECT_FALSE(exists("wlock"));
    {
        MutexLock lock(db);
        auto p = db->pageById().find(kFormatTree, PageId(2, 3));
        EXPECT_EQ(p->dataFileNumber, 2u); // cleaned
    }

    // A page already cleaned is not written again.
    {
        std::fstream f(file("qvd00002.qvd"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(PageOffset(3) + offsetof(PageHeader, subtraceId));
        f.write("XXXXXXXX", 8);
    }
    db->freedPageFiles.insert(2);
    db->purgeFreedPages();
    EXPECT_EQ(fileBytes(2, 3, offsetof(PageHeader, subtraceId), 8), "XXXXXXXX");
}

TEST_F(Compaction, PurgeKeepsAFileInUseWithItsFreePagesAndRunsWhenTheDatabaseGoes)
{
    openAll();
    write(256, 1, true);
    write(3, 2);
    release();
    closeTrace();
    bool created = false;
    int error = 0;
    PlatformFile* holder = OpenSharedFile(file("qvd00001.qvd").c_str(), false, &created, &error);
    ASSERT_NE(holder, nullptr);
    db->purgeFreedPages();
    EXPECT_TRUE(exists("qvd00001.qvd"));
    EXPECT_EQ(freePages(), 256u + 253);
    CloseSharedFile(holder);

    db->freedPageFiles.insert(1);
    closeAll();
    EXPECT_FALSE(exists("qvd00001.qvd"));
}

TEST_F(Compaction, RefusedWhileNotInitialisedOrInUse)
{
    {
        Database* fresh = new Database(Wide(dir).c_str(), kReadWriteCreate, nullptr);
        fresh->AddRef();
        EXPECT_EQ(CodeOf([&] { fresh->optimizeQVDFiles(nullptr); }), QUORVEL_E_NOTINITIALIZED);
        fresh->Release();
    }
    twoFiles();

    // A trace of this process. The purge of the pages freed here runs all
    // the same.
    ASSERT_EQ(db->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &trace), S_OK);
    EXPECT_EQ(optimize(), QUORVEL_E_INUSE);
    EXPECT_TRUE(db->freedPageFiles.empty());
    closeTrace();
    const std::string bytes = allDataBytes();

    // Another database object of this process.
    TestOwner other;
    Database* second = open(&other, dir, QUORVEL_OPEN_READ);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(optimize(), QUORVEL_E_INUSE);
    second->Release();

    // Another process.
    ChildProcess child(KeepOpenUntilTold, {dir});
    ASSERT_EQ(child.listen(), 'x');
    EXPECT_EQ(optimize(), QUORVEL_E_INUSE);
    EXPECT_TRUE(allDataBytes() == bytes);
    EXPECT_TRUE(db->initialized());
    EXPECT_FALSE(exists("wlock"));
    child.say();
    EXPECT_EQ(child.wait(), 0);

    // Alone again: it runs.
    EXPECT_EQ(optimize(), S_OK);
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
}

// A compaction of the database in args[0] by a process that ends (exit code
// 0) when it reports sorting the data files.
CHILD_MAIN(CompactUntilSorting)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kReadWriteCreate);
    if (!mine)
        return 1;
    Recorder progress;
    progress.exitAt = u"Sorting data files";
    mine->optimizeQVDFiles(&progress);
    return 2;
}

TEST_F(Compaction, AProcessEndingBeforeTheRebuildLeavesWhatTheNextOpenerRebuilds)
{
    twoFiles();
    const Contents before = contents();
    closeAll();
    ChildProcess child(CompactUntilSorting, {dir});
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(exists("wlock"));
    EXPECT_EQ(dataFiles(), std::vector<std::string>{"qvd00001.qvd"});
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(exists("wlock"));
    EXPECT_TRUE(Same(contents(), before));
    EXPECT_EQ(freePages(), 4u);
}

TEST_F(Compaction, DiskUsageAddsDataPoolAndBlobFiles)
{
    openAll();
    write(1, 1);
    int64_t expected = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".qvd" || ext == ".shm" || e.path().filename() == "blobs.idx" || e.path().filename() == "blobs.dat")
            expected += static_cast<int64_t>(e.file_size());
    }
    EXPECT_EQ(db->diskUsage(), expected);
    EXPECT_GT(expected, static_cast<int64_t>(kDataFileSize));
}

} // namespace
