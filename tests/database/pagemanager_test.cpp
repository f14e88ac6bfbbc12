/*
 * Checks how pages are handed out and taken back in a database directory made for each test. The
 * helpers each take the database lock themselves, so a test body calls them without holding it.
 * Results are compared in three places: the page ids returned, the free records and last file
 * number in the catalogue, and the data files on disk. The failure cases also ask for a page again
 * afterwards, to show that a refused request left nothing behind that changes the next one.
 */
#include <algorithm>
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

TEST_F(PageManagerTest, FullSizeDataFileAheadOfTheCatalogueIsKept)
{
    {
        std::ofstream out(file("qvd00001.qvd"), std::ios::binary);
        std::vector<char> data(kDataFileSize, 'd');
        out.write(data.data(), data.size());
    }
    EXPECT_EQ(takeFails(), E_ACCESSDENIED);
    EXPECT_EQ(lastNumber(), 0);
    EXPECT_EQ(freeCount(), 0u);
    const std::vector<char> data = bytes("qvd00001.qvd");
    ASSERT_EQ(data.size(), kDataFileSize);
    EXPECT_EQ(std::count(data.begin(), data.end(), 'd'), static_cast<long>(kDataFileSize));

    // What a failed extension leaves is short, and is made again.
    // Nothing of it survives: every byte is zero but the last, which is 1.
    std::filesystem::resize_file(file("qvd00001.qvd"), 1000);
    EXPECT_EQ(take(), 256u);
    const std::vector<char> made = bytes("qvd00001.qvd");
    ASSERT_EQ(made.size(), kDataFileSize);
    // Merely extending the 1000 bytes left would keep their 'd' values, and this count would be
    // 1000 short.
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
