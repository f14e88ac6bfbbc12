#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "database/pagemanager.h"
#include "dbtest.h"
#include "foundation/exception.h"
#include "support/childprocess.h"
#include "support/processlimits.h"

namespace {

class PageManagerTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        // The base creates the directory and sets the runtime folder, and open() needs both.
        DatabaseTest::SetUp();
        db = open();
        // A fatal failure here skips the test body, but TearDown still runs, hence its check for
        // null.
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        if (db)
            db->Release();
        DatabaseTest::TearDown();
    }

    uint32_t take()
    {
        // An exception from getPage leaves through this lock's scope and unlocks it; takeFails
        // relies on that.
        MutexLock lock(db);
        return db->pageManager().getPage();
    }
    // The code getPage raised, S_OK when it gave a page.
    HRESULT takeFails()
    {
        try {
            take();
            return S_OK;
        } catch (const Exception& e) {
            return e.code();
        }
    }
    bool release(uint32_t id)
    {
        MutexLock lock(db);
        // Gives false for a page that is already free.
        return db->pageManager().freePage(&id);
    }
    uint16_t lastNumber()
    {
        MutexLock lock(db);
        return *db->pageManager().lastFileNumber();
    }
    uint32_t freeCount()
    {
        MutexLock lock(db);
        // Free pages are the records under kFormatTree, so the size of that tree is their number.
        return db->pageById().size(kFormatTree);
    }
    // A file that cannot be opened gives an empty vector, so callers check the size before they
    // use back().
    std::vector<char> bytes(const char* name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Database* db = nullptr;
};

TEST_F(PageManagerTest, PagesComeInIdOrderFileAfterFile)
{
    EXPECT_EQ(lastNumber(), 0);
    // An id is the file number times 256 plus the index in the file. Files count from 1, so the
    // first page is 1 * 256 + 0.
    EXPECT_EQ(take(), 256u);
    EXPECT_TRUE(exists("qvd00001.qvd"));
    EXPECT_EQ(lastNumber(), 1);
    EXPECT_EQ(freeCount(), 255u);
    for (uint32_t id = 257; id <= 511; ++id)
        ASSERT_EQ(take(), id);
    // Taking the last page, 511, makes no new file; only the next request does.
    EXPECT_FALSE(exists("qvd00002.qvd"));
    EXPECT_EQ(take(), 512u);
    EXPECT_TRUE(exists("qvd00002.qvd"));
    EXPECT_EQ(lastNumber(), 2);
    // 255 free records grew the page pools past their 128 slots, and room
    // is left for the caller's record.
    MutexLock lock(db);
    EXPECT_GT(db->pageById().capacity(), 255u);
    EXPECT_EQ(db->pageByTime().capacity(), db->pageById().capacity());
    EXPECT_FALSE(db->pageById().empty());
}

TEST_F(PageManagerTest, NewDataFileIsZeroButItsLastByte)
{
    take();
    const std::vector<char> data = bytes("qvd00001.qvd");
    ASSERT_EQ(data.size(), kDataFileSize);
    EXPECT_EQ(data.back(), 1);
    EXPECT_EQ(std::count(data.begin(), data.end() - 1, 0), static_cast<long>(kDataFileSize - 1));
}

TEST_F(PageManagerTest, FreedPagesComeBackLowestFirst)
{
    for (uint32_t id = 256; id <= 260; ++id)
        ASSERT_EQ(take(), id);
    EXPECT_TRUE(release(259));
    EXPECT_TRUE(release(257));
    // Were 257 recorded as free twice, the second take below would return it again instead of 259.
    EXPECT_FALSE(release(257));
    EXPECT_EQ(take(), 257u);
    EXPECT_EQ(take(), 259u);
    EXPECT_EQ(take(), 261u);
}

TEST_F(PageManagerTest, FileThatCannotBeMadeChangesNothing)
{
    // A folder in the data file's place cannot be opened as a file.
    std::filesystem::create_directory(file("qvd00001.qvd"));
    EXPECT_EQ(takeFails(), E_ACCESSDENIED);
    // The file number must not advance on failure, or the retry would start at file 2 with page
    // 512.
    EXPECT_EQ(lastNumber(), 0);
    EXPECT_EQ(freeCount(), 0u);
    std::filesystem::remove(file("qvd00001.qvd"));
    EXPECT_EQ(take(), 256u);
}

// Data file 1 of a catalogue that has counted none: what a creator killed
// before it counted the file leaves (every byte written, zero but the last),
// and files whose pages the catalogue does not know of.
std::vector<char> KilledCreatorsFile()
{
    std::vector<char> data(kDataFileSize, 0);
    data.back() = 1;
    return data;
}
// Page 7 with a sound header that names a subtrace.
std::vector<char> FileWithOneUsedPage()
{
    std::vector<char> data = KilledCreatorsFile();
    PageHeader h;
    std::memset(&h, 0, sizeof h);
    h.streamType = 1;
    h.dataStart = kPageHeaderSize;
    h.traceId = 0x1234;
    h.subtraceId = 0x5678;
    h.pageNumber = 0;
    std::memcpy(data.data() + PageOffset(7), &h, sizeof h);
    return data;
}
std::vector<char> FileOfOtherBytes() { return std::vector<char>(kDataFileSize, 'd'); }

TEST_F(PageManagerTest, FullSizeDataFileAheadOfTheCatalogue)
{
    struct Case {
        const char* what;
        std::vector<char> (*content)();
        bool takenOver;
    };
    const Case cases[] = {
        {"left by a killed creator", KilledCreatorsFile, true},
        {"one page names a subtrace", FileWithOneUsedPage, false},
        {"no header is sound", FileOfOtherBytes, false},
    };
    db->Release();
    db = nullptr;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/case" + std::to_string(n++);
        std::filesystem::create_directory(path);
        // The catalogue first: a first opener that finds data files without
        // one rebuilds it from them.
        db = open(nullptr, path, QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE);
        ASSERT_NE(db, nullptr);
        const std::vector<char> content = c.content();
        {
            std::ofstream out(path + "/qvd00001.qvd", std::ios::binary);
            out.write(content.data(), content.size());
        }
        // Taken as it is, or never overwritten and counted past.
        const uint32_t file = c.takenOver ? 1 : 2;
        EXPECT_EQ(takeFails(), S_OK);
        EXPECT_EQ(lastNumber(), file);
        {
            // The pages of the file taken are there once: one handed out,
            // the others free.
            MutexLock lock(db);
            EXPECT_EQ(db->pageById().size(kFormatTree), 255u);
            EXPECT_EQ(db->pageById().begin(kFormatTree)->pageKey, PageId(file, 1));
        }
        std::ifstream in(path + "/qvd00001.qvd", std::ios::binary);
        const std::vector<char> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(after == content);
        EXPECT_EQ(std::filesystem::exists(path + "/qvd00002.qvd"), !c.takenOver);
        db->Release();
        db = nullptr;
    }
}

TEST_F(PageManagerTest, RebuildTakesThePagesOfAFileCountedPast)
{
    const std::vector<char> content = FileWithOneUsedPage();
    {
        std::ofstream out(file("qvd00001.qvd"), std::ios::binary);
        out.write(content.data(), content.size());
    }
    EXPECT_EQ(take(), 512u);
    db->Release();
    // "wlock" makes the next first opener rebuild. Page 7 names a subtrace
    // of which no attribute set is stored: free, as every other page.
    { std::ofstream marker(file(kWriteLock)); }
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(lastNumber(), 2);
    EXPECT_EQ(freeCount(), 512u);
    EXPECT_EQ(take(), 256u);
}

TEST_F(PageManagerTest, ShortLeftoverIsMadeAgain)
{
    // What a failed extension leaves is short, and is made again.
    // Nothing of it survives: every byte is zero but the last, which is 1.
    {
        std::ofstream out(file("qvd00001.qvd"), std::ios::binary);
        std::vector<char> data(1000, 'd');
        out.write(data.data(), data.size());
    }
    EXPECT_EQ(take(), 256u);
    const std::vector<char> made = bytes("qvd00001.qvd");
    ASSERT_EQ(made.size(), kDataFileSize);
    EXPECT_EQ(std::count(made.begin(), made.end(), 0), static_cast<long>(kDataFileSize - 1));
    EXPECT_EQ(made.back(), 1);
}

// A page taken from the database of args[0] while a data file may not grow
// past half its size: STG_E_MEDIUMFULL, and nothing recorded.
CHILD_MAIN(TakeAPageWithTheFileSizeLimited)
{
    // The file-size limit stands in for a full disk.
    ScopedFileSizeLimit limit(kDataFileSize / 2);
    if (!limit.applies())
        return 10;
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE);
    // Each failure has an exit code of its own; 0 tells the parent that every check passed.
    if (!mine)
        return 11;
    int code = 0;
    {
        MutexLock lock(mine);
        try {
            mine->pageManager().getPage();
            code = 12;
        } catch (const Exception& e) {
            if (e.code() != STG_E_MEDIUMFULL)
                code = 13;
        }
        // A changed catalogue outranks the earlier codes: 14 replaces 12 or 13.
        if (*mine->pageManager().lastFileNumber() != 0 || mine->pageById().size(kFormatTree) != 0)
            code = 14;
    }
    // The lock's scope has ended by now, as the lock refers to the object being released.
    mine->Release();
    return code;
}

TEST_F(PageManagerTest, NoRoomForTheDataFileIsMediumFull)
{
    db->Release();
    // Null keeps TearDown from releasing the database a second time if a check fails before it is
    // reopened.
    db = nullptr;
    ChildProcess child(TakeAPageWithTheFileSizeLimited, {dir});
    EXPECT_EQ(child.wait(), 0);
    // The failed attempt leaves a short file, which the next getPage makes again at full size.
    EXPECT_LT(size("qvd00001.qvd"), kDataFileSize);
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(take(), 256u);
    EXPECT_EQ(size("qvd00001.qvd"), kDataFileSize);
}

} // namespace
