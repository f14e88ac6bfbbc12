#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "database/mapfile.h"
#include "foundation/vardata.h"
#include "platform/mapping.h"
#include "platform/process.h"
#include "platform/sharedfile.h"
#include "support/childprocess.h"
#include "writertest.h"

namespace {

// A lifespan of zero turns expiry off rather than expiring everything at once.
constexpr QorTime kKeepAll{0, 0};

// Owns the writer and one reference on its subtrace. A test that ends either of them early sets
// the pointer to null, so that TearDown does not do it again.
class PageWriterTest : public WriterTest {
protected:
    void TearDown() override
    {
        // The writer goes first: on deletion it gives back its page hold and its claim in the
        // subtrace record, so subtrace and database must still be open.
        delete writer;
        if (subtrace)
            subtrace->Release();
        WriterTest::TearDown();
    }
    // A writer on a new subtrace of stream type 3.
    void start(QorTime lifespan = kKeepAll, QorTime t0 = {100, 0})
    {
        subtrace = newSubtrace(&subtraceId);
        writer = new PageWriter;
        // The set made by WriterSet is a temporary that lives until the end of this statement,
        // which covers the whole call.
        writer->initialize(subtrace, &t0, 3, &lifespan, WriterSet(t0).Get());
    }
    uint32_t newPage(QorTime start)
    {
        uint32_t offset = 0, end = 0;
        writer->newPage(start, &offset, &end);
        // Offsets count from the start of the page, not of the file. The body follows the 76-byte
        // header and its end is exclusive, which leaves 4096 - 76 = 4020 bytes for data.
        EXPECT_EQ(offset, 76u);
        EXPECT_EQ(end, 4096u);
        return offset;
    }
    // Commits n bytes of value fill at offset, the state announcing their end.
    void commit(uint32_t offset, uint32_t n, QorTime end, uint8_t fill = 0x5A)
    {
        std::vector<uint8_t> bytes(n, fill);
        const CommitItem item{offset, n, bytes.data()};
        // The first state word is where the data ends, counted from the page start, and the second
        // is the length: 16 bytes at offset 76 give {92, 16, 0, 0}.
        const uint32_t state[4] = {offset + n, n, 0, 0};
        writer->commit(state, 1, &item, end);
    }
    SMPage page(uint32_t number)
    {
        for (const SMPage& p : pages(subtraceId))
            if (p.pageKey == number)
                return p;
        // The failure is recorded without ending the test, so the caller goes on with an empty
        // record.
        ADD_FAILURE() << "no page " << number;
        return SMPage{};
    }
    std::vector<uint32_t> pageNumbers()
    {
        std::vector<uint32_t> out;
        for (const SMPage& p : pages(subtraceId))
            out.push_back(p.pageKey);
        return out;
    }
    // A reader's hold on a page of the subtrace.
    void hold(uint32_t number, int change)
    {
        // The hold is changed directly in the catalogue record, so it needs the lock. The page
        // must exist, because the result of find is dereferenced at once.
        MutexLock lock(db);
        // Page numbers repeat between subtraces; a record is found by the subtrace's tree together
        // with the number.
        const uint32_t tree = traceObject()->findSubtrace(subtraceId)->pageByIdTree;
        SMPage& p = *db->pageById().find(tree, number);
        p.holders = p.holders + change;
    }

    Subtrace* subtrace = nullptr;
    uint64_t subtraceId = 0;
    PageWriter* writer = nullptr;
};

TEST_F(PageWriterTest, FirstPageStartsAtTheGivenTimeWithAWrittenHeader)
{
    start();
    SMSubtrace r;
    ASSERT_TRUE(record(subtraceId, &r));
    EXPECT_EQ(+r.writerProcess, CurrentProcessId());
    EXPECT_EQ(writer->nextPageNumber(), 0u);
    void* address = nullptr;
    EXPECT_FALSE(writer->getCurrentPage(&address, nullptr, nullptr));

    const QorTime t{200, 0.5};
    newPage(t);
    const SMPage p = page(0);
    EXPECT_EQ(+p.holders, 1u);
    EXPECT_EQ(+p.dataFileNumber, 1);
    EXPECT_EQ(+p.pageIndex, 0);
    const QorTime start = p.start, end = p.end;
    EXPECT_EQ(start, t);
    EXPECT_EQ(end, t);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(p.pageState, zero, 16), 0);
    const uint64_t mask = p.modifiedMask;
    EXPECT_EQ(mask, 0u);

    const PageHeader h = header("qvd00001.qvd", 0);
    EXPECT_EQ(+h.streamType, 3);
    EXPECT_EQ(+h.reserved, 0);
    EXPECT_EQ(+h.dataStart, 76u);
    EXPECT_EQ(+h.traceId, traceId);
    EXPECT_EQ(+h.subtraceId, subtraceId);
    EXPECT_EQ(+h.pageNumber, 0u);
    const QorTime hs = h.start, he = h.end;
    EXPECT_EQ(hs, t);
    EXPECT_EQ(he, t);
    EXPECT_EQ(std::memcmp(h.pageState, zero, 16), 0);

    uint32_t dataStart = 0, pageSize = 0;
    ASSERT_TRUE(writer->getCurrentPage(&address, &dataStart, &pageSize));
    EXPECT_EQ(dataStart, 76u);
    EXPECT_EQ(pageSize, 4096u);
    EXPECT_EQ(address, writer->mappedView());

    // The writer gives back its hold and its claim on the subtrace.
    delete writer;
    writer = nullptr;
    ASSERT_TRUE(record(subtraceId, &r));
    EXPECT_EQ(+r.writerProcess, 0u);
    EXPECT_EQ(+page(0).holders, 0u);
}

TEST_F(PageWriterTest, CommitStoresDataThenStateAndEndTime)
{
    start();
    const uint32_t offset = newPage({200, 0});
    std::vector<uint8_t> data(300);
    // Neighbouring bytes differ in this pattern, so data stored at a shifted position would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    const uint8_t tail[4] = {9, 8, 7, 6};
    // The items adjoin: the first fills 76 to 375, the second 376 to 379, and the state announces
    // the end 380.
    const CommitItem items[2] = {{offset, 300, data.data()}, {offset + 300, 4, tail}};
    const uint32_t state[4] = {offset + 304, 76, 0xABCD, 1};
    const QorTime end{201, 0.25};
    writer->commit(state, 2, items, end);

    const SMPage p = page(0);
    // State and end time are kept twice, in the catalogue record and in the page header, and a
    // commit has to update both. The start time stays as newPage set it.
    EXPECT_EQ(std::memcmp(p.pageState, state, 16), 0);
    const QorTime recordEnd = p.end;
    EXPECT_EQ(recordEnd, end);
    const PageHeader h = header("qvd00001.qvd", 0);
    EXPECT_EQ(std::memcmp(h.pageState, state, 16), 0);
    const QorTime headerEnd = h.end, headerStart = h.start;
    EXPECT_EQ(headerEnd, end);
    EXPECT_EQ(headerStart, (QorTime{200, 0}));
    EXPECT_EQ(fileBytes("qvd00001.qvd", offset, 300), data);
    EXPECT_EQ(fileBytes("qvd00001.qvd", offset + 300, 4), std::vector<uint8_t>(tail, tail + 4));
}

TEST_F(PageWriterTest, CommitMarksTheBlocksItWrote)
{
    start();
    // One mask bit stands for 64 bytes, so 64 bits cover the 4096-byte page. Bytes 100 to 200 give
    // 100 / 64 = 1 and 200 / 64 = 3, that is bits 1 to 3 or 0xE. The body begins at 76, inside
    // block 1, so even a commit of the whole body leaves bit 0 clear.
    struct Case {
        uint32_t offset, length;
        uint64_t mask;
    } cases[] = {
        {100, 101, 0xEull},                      // bytes 100 to 200: blocks 1 to 3
        {2048, 1, uint64_t(1) << 32},            // block 32
        {4032, 64, uint64_t(1) << 63},           // the last block
        {76, 4020, ~uint64_t(0) & ~uint64_t(1)}, // the whole body
        {500, 0, 0},                             // an empty item marks nothing
    };
    uint32_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // A page of its own for each case, so that every mask starts from zero.
        newPage({200.0 + number, 0});
        commit(c.offset, c.length, {200.5 + number, 0});
        const uint64_t mask = page(number).modifiedMask;
        EXPECT_EQ(mask, c.mask);
        ++number;
    }
    // Commits into one page add up.
    commit(64 * 10, 64, {300, 0});
    // The writer is still on the page of the last case, whose empty item left the mask at 0; only
    // the new bits can show.
    uint64_t mask = page(number - 1).modifiedMask;
    EXPECT_EQ(mask, uint64_t(1) << 10);
    commit(64 * 20, 1, {301, 0});
    mask = page(number - 1).modifiedMask;
    EXPECT_EQ(mask, (uint64_t(1) << 10) | (uint64_t(1) << 20));
}

TEST_F(PageWriterTest, CommitRefusesItemsOutsideTheBodyAndPagesNotMapped)
{
    start();
    const uint8_t byte[128] = {1};
    const uint32_t state[4] = {77, 1, 0, 0};
    const CommitItem good{76, 1, byte};
    // CodeOf gives the code of the exception raised, or S_OK when there was none.
    EXPECT_EQ(CodeOf([&] { writer->commit(state, 1, &good, {1, 0}); }), E_FAIL); // no page yet

    newPage({200, 0});
    const SMPage before = page(0);
    const std::vector<uint8_t> bytesBefore = fileBytes("qvd00001.qvd", 0, 4096);
    // In turn: a start inside the header, an empty item that still lies outside the body, a start
    // at the exclusive end, and an end at 4097. The last one wraps: 0xFFFFFFF0 + 32 is 16 in 32
    // bits, so a range check on the plain sum would let it pass.
    const CommitItem bad[] = {{75, 1, byte}, {0, 0, byte}, {4096, 1, byte}, {4000, 97, byte}, {0xFFFFFFF0u, 32, byte}};
    for (const CommitItem& item : bad) {
        SCOPED_TRACE(item.offset);
        // A good item before the bad one is not written either.
        const CommitItem pair[2] = {good, item};
        // All items have to be checked before the first is copied, otherwise the good one would
        // already be in the page.
        EXPECT_EQ(CodeOf([&] { writer->commit(state, 2, pair, {5, 0}); }), E_INVALIDARG);
    }
    const SMPage after = page(0);
    // Comparing the whole record covers state, end time, mask and holders together.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(fileBytes("qvd00001.qvd", 0, 4096), bytesBefore);
    // The last byte of the page is in the body.
    const CommitItem last{4095, 1, byte};
    EXPECT_EQ(CodeOf([&] { writer->commit(state, 1, &last, {5, 0}); }), S_OK);
}

TEST_F(PageWriterTest, ExpiredPagesAreFreedUpToTheFirstThatStays)
{
    start({60, 0});
    // Pages 0 to 3 start at 0, 10, 20, 100; each commit ends 5 s later.
    for (double t : {0.0, 10.0, 20.0}) {
        // newPage runs first, as an argument of commit, so each round takes a page and fills it.
        commit(newPage({t, 0}), 16, {t + 5, 0});
    }
    // Against the end 25 nothing is older than 60 s.
    commit(newPage({100, 0}), 16, {105, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{0, 1, 2, 3}));

    // A reader holds page 1: page 0 goes, page 1 stays and keeps page 2.
    hold(1, +1);
    // The newest committed end is now 105, so the limit is 105 - 60 = 45. Pages 0, 1 and 2 are all
    // older, but freeing goes from the oldest page on and stops at the first that is held.
    const uint32_t at = newPage({110, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{1, 2, 3, 4}));
    // The freed page is the lowest free id, taken at once, and shows no
    // state of its earlier use.
    const SMPage reused = page(4);
    EXPECT_EQ(PageId(reused.dataFileNumber, reused.pageIndex), 256u);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(header("qvd00001.qvd", 0).pageState, zero, 16), 0);
    EXPECT_EQ(+header("qvd00001.qvd", 0).pageNumber, 4u);
    commit(at, 16, {115, 0});

    hold(1, -1);
    // With the hold gone and the newest end at 115, the limit is 55: pages 1 and 2 go, while page
    // 3, which ends at 105, stays.
    newPage({120, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{3, 4, 5}));
    const SMPage next = page(5);
    EXPECT_EQ(PageId(next.dataFileNumber, next.pageIndex), 257u);
    // Pages 3, 4 and 5 are in use, out of the 256 of the one data file.
    EXPECT_EQ(freePages(), 253u);
}

// Pages 0 and 1 of a subtrace with a lifespan of 60 s in the last two pages
// of data file 1 (ids 510, 511), page 2 in file 2 ending at 100, and no
// view of file 1 left in this process.
class PurgeInAnotherFile : public PageWriterTest {
protected:
    void SetUp() override
    {
        PageWriterTest::SetUp();
        start({60, 0});
        {
            MutexLock lock(db);
            for (int i = 0; i < 254; ++i)
                db->pageManager().getPage();
        }
        commit(newPage({0, 0}), 16, {5, 0});
        commit(newPage({10, 0}), 16, {15, 0});
        commit(newPage({20, 0}), 16, {100, 0});
        ASSERT_EQ(writer->mappedFileNumber(), 2u);
        db->dataViews().drop();
        ASSERT_EQ(db->dataViews().mappedCount(), 1);
    }
    // The free-list record of a page; holders ~0 when there is none.
    SMPage freeRecord(uint32_t id)
    {
        MutexLock lock(db);
        auto it = db->pageById().find(kFormatTree, id);
        SMPage none{};
        none.holders = ~0u;
        return it == db->pageById().end(kFormatTree) ? none : *it;
    }
};

// A purged page's header names no subtrace any more, even in a file that
// had to be mapped for it.
TEST_F(PurgeInAnotherFile, PurgedPagesNoLongerNameTheirSubtrace)
{
    const uint64_t maps = db->dataViews().mapsMade();
    newPage({110, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(db->dataViews().mapsMade(), maps + 1);
    // Page 0's place is taken again at once; page 1's stays free.
    EXPECT_EQ(+header("qvd00001.qvd", 254).pageNumber, 3u);
    const PageHeader h = header("qvd00001.qvd", 255);
    EXPECT_EQ(+h.traceId, 0u);
    EXPECT_EQ(+h.subtraceId, 0u);
    EXPECT_EQ(+h.pageNumber, 1u);
    EXPECT_EQ(fileBytes("qvd00001.qvd", PageOffset(255) + 76, 16), std::vector<uint8_t>(16, 0x5A));
    EXPECT_EQ(+freeRecord(511).holders, 0u);
}

// A page whose header cannot be reached is not freed, nor any younger one.
TEST_F(PurgeInAnotherFile, PagesOfAFileThatCannotBeMappedStay)
{
    std::filesystem::resize_file(file("qvd00001.qvd"), kDataFileSize / 2);
    newPage({110, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(PageId(page(3).dataFileNumber, page(3).pageIndex), 513u);
    EXPECT_EQ(freeRecord(510).holders, ~0u);
}

TEST_F(PageWriterTest, LifespanZeroKeepsEveryPage)
{
    start(kKeepAll);
    for (double t : {0.0, 1000.0, 1e6, 1e9})
        commit(newPage({t, 0}), 8, {t + 1, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(PageWriterTest, SynchToLatestPageContinuesTheNumbering)
{
    start();
    uint32_t state[4] = {1, 2, 3, 4};
    QorTime first{-1, 0}, last{-1, 0};
    // Without a page the call gives false and leaves the caller's state as it was.
    EXPECT_FALSE(writer->synchToLatestPage(&state, &first, &last));
    EXPECT_EQ(state[0], 1u);
    void* address = nullptr;
    EXPECT_FALSE(writer->getCurrentPage(&address, nullptr, nullptr));

    for (uint32_t i = 0; i < 5; ++i)
        commit(newPage({10.0 * i, 0}), 20 + i, {10.0 * i + 1, 0.5});
    ASSERT_TRUE(writer->synchToLatestPage(&state, &first, &last));
    // Page 4 was the last one, with 20 + 4 = 24 bytes, so its data ends at 76 + 24 = 100.
    EXPECT_EQ(state[0], 76u + 24);
    EXPECT_EQ(state[1], 24u);
    EXPECT_EQ(first, (QorTime{40, 0}));
    EXPECT_EQ(last, (QorTime{41, 0.5}));
    // The writer already held page 4 from newPage; synchronising must not count a second hold.
    EXPECT_EQ(+page(4).holders, 1u);
    EXPECT_EQ(writer->nextPageNumber(), 5u);
    uint32_t dataStart = 0;
    ASSERT_TRUE(writer->getCurrentPage(&address, &dataStart, nullptr));
    EXPECT_EQ(dataStart, 76u);
    EXPECT_EQ(reinterpret_cast<const PageHeader*>(address)->pageNumber, 4u);

    newPage({50, 0});
    EXPECT_EQ(pageNumbers(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // A new page moves the writer's single hold on from the page before it.
    EXPECT_EQ(+page(4).holders, 0u);
    EXPECT_EQ(+page(5).holders, 1u);
}

TEST_F(PageWriterTest, PagesOfOneFileShareAMappingAndTheNextFileReplacesIt)
{
    start();
    {
        // All of file 1 but its last page goes elsewhere.
        MutexLock lock(db);
        // This takes ids 256 to 510 and leaves 511, index 255, as the only free page of file 1.
        for (int i = 0; i < 255; ++i)
            db->pageManager().getPage();
    }
    commit(newPage({1, 0}), 10, {2, 0}, 0x11); // id 511, file 1
    const void* view = writer->mappedView();
    EXPECT_EQ(writer->mappedFileNumber(), 1u);
    commit(newPage({3, 0}), 10, {4, 0}, 0x22); // id 512: file 2
    EXPECT_EQ(writer->mappedFileNumber(), 2u);
    commit(newPage({5, 0}), 10, {6, 0}, 0x33); // id 513, same file
    EXPECT_EQ(writer->mappedFileNumber(), 2u);
    const void* second = writer->mappedView();
    commit(newPage({7, 0}), 10, {8, 0}, 0x44);
    EXPECT_EQ(writer->mappedView(), second);
    EXPECT_NE(view, nullptr);

    EXPECT_EQ(fileBytes("qvd00001.qvd", PageOffset(255) + 76, 10), std::vector<uint8_t>(10, 0x11));
    // Page numbers count within the subtrace and are independent of the place in a file: number 1
    // sits at index 0 of file 2, and number 3 at index 2.
    EXPECT_EQ(+header("qvd00002.qvd", 0).pageNumber, 1u);
    EXPECT_EQ(fileBytes("qvd00002.qvd", PageOffset(0) + 76, 10), std::vector<uint8_t>(10, 0x22));
    EXPECT_EQ(fileBytes("qvd00002.qvd", PageOffset(1) + 76, 10), std::vector<uint8_t>(10, 0x33));
    EXPECT_EQ(+header("qvd00002.qvd", 2).pageNumber, 3u);
}

TEST_F(PageWriterTest, RefusedPageRecordGivesThePageBack)
{
    start();
    {
        // A record already holding the next page number.
        MutexLock lock(db);
        const uint32_t tree = traceObject()->findSubtrace(subtraceId)->pageByIdTree;
        // The empty record has page number 0, which is the number the writer's first page would
        // get.
        SMPage squatter{};
        db->pageById().insert(tree, squatter);
    }
    uint32_t offset = 0, end = 0;
    EXPECT_EQ(CodeOf([&] { writer->newPage({1, 0}, &offset, &end); }), E_FAIL);
    // The data file was made and one of its pages taken before the record was refused. All 256
    // being free shows that the page came back.
    EXPECT_EQ(freePages(), 256u);
    EXPECT_EQ(pages(subtraceId).size(), 1u);
    // The one page counted is the record inserted above, not a leftover of the failed call.
    EXPECT_EQ(static_cast<Subtrace*>(subtrace)->pageCount(), 1u);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->pageManager().getPage(), 256u);
    }
    EXPECT_EQ(CodeOf([&] { writer->newPage({1, 0}, nullptr, &end); }), E_INVALIDARG);
}

TEST_F(PageWriterTest, InitialiseNeedsThisLibrarysFreshSubtrace)
{
    struct Foreign : ISubtrace {
        HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG QUORVEL_STDCALL AddRef() override { return 1; }
        ULONG QUORVEL_STDCALL Release() override { return 1; }
        HRESULT QUORVEL_STDCALL getAttribute(const char*, IFlexData**) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getStreamType(uint16_t*) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getId(uint64_t*) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getTrace(ITrace**) override { return E_FAIL; }
    } foreign;
    const QorTime t0{1, 0};
    const IFlexDataPtr set = WriterSet(t0);
    PageWriter unused;
    EXPECT_EQ(CodeOf([&] { unused.initialize(&foreign, &t0, 3, &kKeepAll, set.Get()); }), E_INVALIDARG);
    uint32_t offset, end;
    EXPECT_EQ(CodeOf([&] { unused.newPage(t0, &offset, &end); }), QUORVEL_E_NOTINITIALIZED);
    EXPECT_EQ(CodeOf([&] { unused.synchToLatestPage(nullptr, nullptr, nullptr); }), QUORVEL_E_NOTINITIALIZED);

    start();
    PageWriter again;
    EXPECT_EQ(CodeOf([&] { again.initialize(subtrace, &t0, 3, &kKeepAll, set.Get()); }),
              QUORVEL_E_ALREADYINITIALIZED);
}

// The last commit ends at 76 + 100 * 40 = 4076. One more chunk would end at 4116, past the page.
constexpr uint32_t kChunk = 40;
constexpr uint32_t kCommits = 100; // 76 + 4000 bytes: the whole body

// When told, the one subtrace of trace "t" in the database of args[0] opened
// and its first page mapped ("mapped"); then that page's commits checked as
// they come until the whole body is there.
CHILD_MAIN(ReadTheFirstPageAsItIsCommitted)
{
    TestOwner owner;
    // Waits for the parent's word, because trace, subtrace and first page do not exist before
    // then.
    self.hear();
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 10;
    ITrace* t = nullptr;
    if (mine->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &t) != S_OK)
        return 11;
    VarData ids;
    uint64_t id = 0;
    if (t->getSubtraceIds(&ids) != S_OK || ids.Size() != 1 || !ids.GetElement(0).GetU64(&id))
        return 12;
    ISubtrace* s = nullptr;
    if (t->openSubtrace(id, &s) != S_OK)
        return 13;
    uint32_t file = 0, index = 0;
    {
        MutexLock lock(mine);
        // The record lies in the catalogue, so file number and index are copied out under the lock
        // and used after it.
        const SMPage* p = static_cast<Subtrace*>(s)->firstPage();
        if (!p)
            return 14;
        file = p->dataFileNumber;
        index = p->pageIndex;
    }
    bool created = false;
    int error = 0;
    // The file is opened and mapped here directly, not through the database's DataViews, so that
    // the reader has a mapping of its own.
    PlatformFile* f = OpenSharedFile(mine->pageManager().dataFilePath(file).c_str(), false, &created, &error);
    FileMapping* mapping = nullptr;
    void* view = nullptr;
    if (!f)
        return 15;
    MapFile(f, mine->pageManager().dataFileMappingName(file).c_str(), 0, &mapping, &view);
    const uint8_t* page = static_cast<const uint8_t*>(view) + PageOffset(index);
    // atomic_ref needs a type that is not const, although the word is only loaded.
    auto* word = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(page + offsetof(PageHeader, pageState)));
    self.tell(); // mapped

    int result = 0;
    uint32_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (result == 0 && seen < 76 + kChunk * kCommits) {
        const uint32_t used = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
        // Zero means that nothing is committed yet. Any other value may not go back, may not pass
        // the page end, and must fall on a chunk boundary such as 76 + 40 = 116.
        if (used != 0 && (used < seen || used > 4096 || (used - 76) % kChunk != 0))
            result = 20;
        for (uint32_t at = 76; result == 0 && at < used; ++at)
            if (page[at] != static_cast<uint8_t>((at - 76) / kChunk + 1))
                result = 21;
        seen = used;
        // A writer that stops early ends the child with 22 instead of leaving it in the loop.
        if (std::chrono::steady_clock::now() > deadline)
            result = 22;
    }
    {
        // The record announces the same.
        MutexLock lock(mine);
        uint32_t recordUsed = 0;
        std::memcpy(&recordUsed, static_cast<Subtrace*>(s)->firstPage()->pageState, 4);
        if (result == 0 && recordUsed != seen)
            result = 23;
    }
    // page and word point into the view, so it is unmapped only after their last use.
    UnmapViewOfMapping(view);
    CloseNamedMapping(mapping);
    CloseSharedFile(f);
    s->Release();
    t->Release();
    mine->Release();
    return result;
}

// A reader in another process, with its own mapping of the data file, loads
// the header's first state word with acquire ordering while the writer
// commits; whatever it announces must already be in place.
TEST_F(PageWriterTest, ReaderProcessSeesCommittedBytesThroughItsOwnMapping)
{
    // The database is closed while the child is made, so the child does not start with a copy of
    // the parent's open one.
    closeAll();
    ChildProcess reader(ReadTheFirstPageAsItIsCommitted, {dir});
    openAll();
    start();
    uint32_t offset = newPage({1, 0});
    reader.say();
    // Commits begin only once the child has its mapping, so that it can watch the page grow and
    // not just see the finished state.
    ASSERT_EQ(reader.listen(), 'x');
    for (uint32_t i = 0; i < kCommits; ++i) {
        // Fill values start at 1, which tells the first chunk from bytes that were never written.
        commit(offset, kChunk, {2.0 + i, 0}, static_cast<uint8_t>(i + 1));
        offset += kChunk;
    }
    EXPECT_EQ(reader.wait(), 0);
}

TEST_F(PageWriterTest, WritersOfOneProcessShareTheViewOfAFileAndItStaysAfterThem)
{
    DataViews& views = db->dataViews();
    // Maps are counted from here on, so the checks below look at the difference.
    const uint64_t maps = views.mapsMade();
    start();
    commit(newPage({1, 0}), 10, {2, 0}, 0x11); // page 0 of file 1
    Subtrace* other = newSubtrace();
    const QorTime t0{1, 0};
    uint32_t offset = 0, end = 0;
    {
        PageWriter second;
        second.initialize(other, &t0, 3, &kKeepAll, WriterSet(t0).Get());
        second.newPage({1, 0}, &offset, &end); // page 1 of file 1
        EXPECT_EQ(second.mappedView(), writer->mappedView());
        // Two writers use file 1, yet only one map was made: the second took the view the first
        // had acquired.
        EXPECT_EQ(views.mapsMade(), maps + 1);
        EXPECT_EQ(views.mappedCount(), 1);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        const CommitItem item{offset, 4, bytes};
        const uint32_t state[4] = {offset + 4, 1, 0, 0};
        second.commit(state, 1, &item, {3, 0});
    }
    EXPECT_EQ(fileBytes("qvd00001.qvd", PageOffset(1) + 76, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // The second writer's commit went to its own page in the shared view and left page 0 alone.
    EXPECT_EQ(fileBytes("qvd00001.qvd", PageOffset(0) + 76, 10), std::vector<uint8_t>(10, 0x11));
    delete writer;
    writer = nullptr;

    // No writer left: the view stays, held open, and the next writer takes it.
    EXPECT_EQ(views.mappedCount(), 1);
    EXPECT_EQ(RemoveUnusedFile(file("qvd00001.qvd").c_str()), RemoveResult::InUse);
    other->Release();
    Subtrace* next = newSubtrace();
    {
        PageWriter third;
        third.initialize(next, &t0, 3, &kKeepAll, WriterSet(t0).Get());
        third.newPage({1, 0}, &offset, &end);
        EXPECT_EQ(third.mappedFileNumber(), 1u);
    }
    next->Release();
    EXPECT_EQ(views.mapsMade(), maps + 1);

    // The views go with the database object.
    subtrace->Release();
    subtrace = nullptr;
    // views refers to a part of the database object and must not be used after this call.
    closeAll();
    EXPECT_EQ(RemoveUnusedFile(file("qvd00001.qvd").c_str()), RemoveResult::Removed);
}

TEST_F(PageWriterTest, DataViewsKeepTheTwoUsedLastAndMapNoShortFile)
{
    {
        // Files 1 to 3, whole.
        MutexLock lock(db);
        for (uint32_t i = 0; i < 3 * kPagesPerDataFile; ++i)
            db->pageManager().getPage();
    }
    // File 4 is a single page long, far short of a whole data file.
    std::ofstream(file("qvd00004.qvd"), std::ios::binary) << std::string(kPageSize, '\0');
    DataViews& views = db->dataViews();
    PageManager& pm = db->pageManager();
    const uint64_t maps = views.mapsMade();
    // Acquires a view and gives it back at once, which leaves it unused but recently used.
    const auto use = [&](uint32_t number) { views.release(views.acquire(number, pm)); };

    DataViews::View* held = views.acquire(1, pm);
    use(2);
    use(3);
    use(2); // kept: no map
    // View 1 is in use and 2 and 3 are not. The limit of two counts unused views only, so all
    // three stay.
    EXPECT_EQ(views.mappedCount(), 3);
    EXPECT_EQ(views.mapsMade(), maps + 3);
    EXPECT_EQ(views.acquire(1, pm), held); // a used view is shared, never trimmed
    // View 1 was acquired twice and needs both releases; only the second makes it unused and lets
    // the trimming start.
    views.release(held);
    views.release(held);
    EXPECT_EQ(views.mappedCount(), 2); // 1 and 2; 3 was used longest ago
    use(3);
    // File 3 had been trimmed, so using it again costs a new map. That pushes out 2, now the one
    // used longest ago.
    EXPECT_EQ(views.mapsMade(), maps + 4);

    // A short file is refused and nothing of it stays.
    EXPECT_EQ(CodeOf([&] { views.acquire(4, pm); }), E_FAIL);
    EXPECT_EQ(CodeOf([&] { views.acquire(9, pm); }), E_FAIL); // missing
    EXPECT_EQ(views.mappedCount(), 2);
    EXPECT_EQ(views.mapsMade(), maps + 4);

    // Dropped: the unused views go at once, a used one when given back, and
    // none is handed out again.
    held = views.acquire(1, pm);
    views.drop();
    EXPECT_EQ(views.mappedCount(), 1);
    EXPECT_EQ(RemoveUnusedFile(file("qvd00003.qvd").c_str()), RemoveResult::Removed);
    DataViews::View* again = views.acquire(1, pm);
    EXPECT_NE(again, held);
    // Both views of file 1 are mapped at the same time here, so their addresses must differ.
    EXPECT_NE(DataViews::base(again), DataViews::base(held));
    views.release(held);
    // A dropped view is unmapped with its last release instead of being kept; what remains is the
    // new one.
    EXPECT_EQ(views.mappedCount(), 1);
    // Nothing of file 3 is mapped, so this has no effect. The next line marks the used view of
    // file 1, which therefore goes on its release below.
    views.drop(3);
    views.drop(1);
    EXPECT_EQ(views.mappedCount(), 1);
    views.release(again);
    EXPECT_EQ(views.mappedCount(), 0);
}

// Deletes trace "gone" in the database of args[0] and purges its pages.
CHILD_MAIN(DeleteTraceGone)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kReadWriteCreate);
    if (!mine)
        return 10;
    int result = 0;
    {
        MutexLock lock(mine);
        // The trace record is used only inside this lock's scope, as it belongs to the shared
        // catalogue.
        SMTrace* t = mine->findTraceByName(u"gone");
        if (!t)
            result = 11;
        else if (mine->deleteSubtraces(t, 0) != S_OK)
            result = 12;
    }
    // Purging comes after the lock's scope has ended, and only when the subtraces were deleted.
    if (result == 0)
        mine->purgeFreedPages();
    mine->Release();
    return result;
}

// Another process that deletes every page of a data file this process keeps
// a view of cannot delete the file: its pages stay free in the catalogue,
// and this process's next writer takes them through the view it kept.
TEST_F(PageWriterTest, AFileEmptiedByAnotherProcessStaysWhileItsViewIsKept)
{
    ITrace* gone = nullptr;
    ASSERT_EQ(db->openTrace(u"gone", kReadWriteCreate, nullptr, &gone), S_OK);
    ISubtrace* s = nullptr;
    ASSERT_EQ(gone->newSubtrace(&s, nullptr), S_OK);
    {
        const QorTime t0{1, 0};
        // The writer ends with this block and gives back its hold, so the child can delete every
        // page. The view stays in this process's DataViews, now unused.
        PageWriter w;
        w.initialize(s, &t0, 3, &kKeepAll, WriterSet(t0).Get());
        uint32_t offset = 0, end = 0;
        // Takes all 256 pages of file 1. With expiry off none is freed on the way, so no free page
        // is left afterwards.
        for (uint32_t i = 0; i < kPagesPerDataFile; ++i)
            w.newPage({1.0 + i, 0}, &offset, &end);
    }
    s->Release();
    gone->Release();
    ASSERT_EQ(freePages(), 0u);
    const uint64_t maps = db->dataViews().mapsMade();

    ChildProcess child(DeleteTraceGone, {dir});
    ASSERT_EQ(child.wait(), 0);
    EXPECT_TRUE(exists("qvd00001.qvd"));
    EXPECT_EQ(freePages(), kPagesPerDataFile);

    start();
    commit(newPage({1, 0}), 10, {2, 0}, 0x77);
    const SMPage p = page(0);
    EXPECT_EQ(+p.dataFileNumber, 1);
    // The bytes are read from the file under its name, which shows that the kept view still
    // belongs to that file and not to one since removed.
    EXPECT_EQ(fileBytes("qvd00001.qvd", PageOffset(p.pageIndex) + 76, 10), std::vector<uint8_t>(10, 0x77));
    EXPECT_EQ(+header("qvd00001.qvd", p.pageIndex).subtraceId, subtraceId);
    // No further map was made, so the commit went through the view kept from the first writer.
    EXPECT_EQ(db->dataViews().mapsMade(), maps);
}

} // namespace
