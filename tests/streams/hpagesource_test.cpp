// The page source on its own: page order, seek and the page holds it hands
// out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "readertest.h"
#include "streams/hpagesource.h"
#include "support/childprocess.h"

namespace {

using namespace reader_test;

constexpr uint32_t kWhole = 4020; // one scan per page

using PageSource = ReaderTest;

TEST_F(PageSource, SeekChoosesThePageThatHoldsTheTime)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kWhole, 10.0, QorTime{10, 0}); // pages start at 10, 20 and 30 s
    log.write(3);
    HPageSource source;
    source.initialize(s);
    struct Case {
        double t;
        double start;
    } cases[] = {{20, 20}, {25, 20}, {5, 10}, {99, 30}, {10, 10}, {30, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        QorTime start{-1, 0}, end{-1, 0};
        source.seek(QorTime{c.t, 0}, &start, &end);
        EXPECT_EQ(start.seconds, c.start);
        EXPECT_EQ(end.seconds, c.start); // a page of one scan ends where it starts
        PageRef page;
        ASSERT_TRUE(source.read(&page));
        SMPage record;
        {
            MutexLock lock(db);
            std::memcpy(&record, &db->pageById().valueAt(page.slot), sizeof record);
        }
        EXPECT_EQ(record.pageKey, static_cast<uint32_t>(c.start / 10 - 1));
        ReleasePageHold(&page);
        EXPECT_EQ(page.slot, 0u);
    }
}

TEST_F(PageSource, AtItsEndItStaysThereUntilASeek)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kWhole, 10.0, QorTime{10, 0});
    log.write(3);
    HPageSource source;
    source.initialize(s);
    PageRef pages[3];
    for (PageRef& p : pages)
        ASSERT_TRUE(source.read(&p));
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{1, 1, 2})); // the writer holds the last one too
    PageRef none{db, 7};
    EXPECT_FALSE(source.read(&none));
    EXPECT_EQ(none.slot, 0u);
    log.write(1); // a page at 40 s
    EXPECT_FALSE(source.read(&none));
    QorTime start, end;
    source.seek(QorTime{40, 0}, &start, &end);
    EXPECT_EQ(start.seconds, 40);
    ASSERT_TRUE(source.read(&none));
    for (PageRef& p : pages)
        ReleasePageHold(&p);
    ReleasePageHold(&none);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(source.pageCount(), 4);
}

// A reader's step: growth of the held page keeps it; otherwise the hold moves
// to the next page, whose place and used end come with it.
TEST_F(PageSource, AStepKeepsAGrownPageElseMovesTheHoldOn)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, 32, 1.0, QorTime{10, 0});
    log.write(1); // the first page, 32 bytes used
    HPageSource source;
    source.initialize(s);
    PageRef held;
    PageStep step;
    ASSERT_TRUE(source.step(&held, 0, &step));
    EXPECT_FALSE(step.grown);
    EXPECT_EQ(step.used, kPageHeaderSize + 32);
    EXPECT_EQ(step.pageIndex, 0u);
    EXPECT_EQ(step.dataFileNumber, 1u);
    const uint32_t first = held.slot;
    log.write(2);
    ASSERT_TRUE(source.step(&held, kPageHeaderSize + 32, &step));
    EXPECT_TRUE(step.grown);
    EXPECT_EQ(step.used, kPageHeaderSize + 96);
    EXPECT_EQ(held.slot, first);
    // Nothing new: the held page goes back and there is no next one.
    EXPECT_FALSE(source.step(&held, kPageHeaderSize + 96, &step));
    EXPECT_EQ(held.slot, 0u);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{1})); // the writer's
    log.write(kWhole / 32); // fills the first page and starts a second
    source.seek(QorTime{10, 0}, nullptr, nullptr);
    ASSERT_TRUE(source.step(&held, 0, &step));
    ASSERT_TRUE(source.step(&held, kPageSize, &step));
    EXPECT_FALSE(step.grown);
    EXPECT_EQ(step.pageIndex, 1u);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 2}));
    ReleasePageHold(&held);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 1}));
}

// A purge frees the oldest pages up to the first held one, so the page a step
// hands out keeps the position after it in place. A seek moves the position
// before the held page, where a purge may free pages: there it is checked.
TEST_F(PageSource, APositionBeforeTheHeldPageGoesOnWithThePagesLeftAfterAPurge)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kWhole, 1.0, QorTime{10, 0}, 3, QorTime{3, 0});
    log.write(3); // pages 0 to 2 at 10, 11 and 12 s
    HPageSource source;
    source.initialize(s);
    PageRef held;
    PageStep step;
    for (uint32_t page = 0; page < 3; ++page) {
        ASSERT_TRUE(source.step(&held, page == 0 ? 0 : kPageSize, &step));
        ASSERT_EQ(step.pageIndex, page);
    }
    const uint32_t third = held.slot;
    source.seek(QorTime{10, 0}, nullptr, nullptr);
    log.write(4); // pages 0 and 1 go, the held page 2 stops the purge
    ASSERT_EQ(holders(s), (std::vector<uint32_t>{1, 0, 0, 0, 1}));
    ASSERT_TRUE(source.step(&held, 0, &step));
    EXPECT_EQ(held.slot, third);
    EXPECT_EQ(step.pageIndex, 2u);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{1, 0, 0, 0, 1}));
    ASSERT_TRUE(source.step(&held, kPageSize, &step));
    EXPECT_EQ(step.used, kPageSize);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 1, 0, 0, 1}));
    ReleasePageHold(&held);
}

// The writer of a new subtrace of trace "w" in the database of args[0] (its
// id told in digits), one scan of a page every 10 s from 10 s, pages older
// than 1,000 s purged: 40 pages, then at each word from the parent 20 more,
// 60 more (the oldest go), and then the subtrace's pages all deleted.
CHILD_MAIN(ChangePagesBetweenSeeks)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE);
    if (!mine)
        return 1;
    uint64_t id = 0;
    ITrace* t = nullptr;
    ISubtrace* sub = nullptr;
    if (mine->openTrace(u"w", kReadWriteCreate, nullptr, &t) != S_OK || t->newSubtrace(&sub, &id) != S_OK)
        return 2;
    for (const char digit : std::to_string(id))
        self.tell(digit);
    {
        ScanLog log(sub, kWhole, 10.0, QorTime{10, 0}, 3, QorTime{1000, 0});
        for (const uint32_t pages : {40, 20, 60}) {
            log.write(pages);
            self.tell();
            self.hear();
        }
    }
    int code = 0;
    {
        MutexLock lock(mine);
        if (mine->deleteSubtraces(static_cast<Trace*>(t)->record(), id) != S_OK)
            code = 3;
    }
    self.tell();
    sub->Release();
    t->Release();
    mine->Release();
    return code;
}

// A seek answers from the reader's copy of the page-by-time tree only while
// no process has changed the tree: appends, purges and deletions by a writer
// in another process are seen by the next seek, copy made or not.
TEST_F(PageSource, SeeksSeeTheChangesOfAWriterInAnotherProcess)
{
    ChildProcess child(ChangePagesBetweenSeeks, {dir});
    std::string id;
    for (char c = child.listen(); c != 'x' && c != 0; c = child.listen())
        id += c;
    ASSERT_FALSE(id.empty());
    // The writer's trace is open here for reading only.
    ITrace* w = nullptr;
    ISubtrace* s = nullptr;
    ASSERT_EQ(db->openTrace(u"w", QUORVEL_OPEN_READ, nullptr, &w), S_OK);
    ASSERT_EQ(w->openSubtrace(std::stoull(id), &s), S_OK);
    subtraces.push_back(s);
    w->Release();
    HPageSource source;
    source.initialize(s);
    // Where the seek lands and where the tree itself says it should.
    auto check = [&](double t) {
        SCOPED_TRACE(t);
        QorTime start{-1, 0};
        source.seek(QorTime{t, 0}, &start, nullptr);
        MutexLock lock(db);
        const uint32_t tree = static_cast<Subtrace*>(s)->record()->pageByTimeTree;
        EXPECT_EQ(start.seconds, PageTimeIndex::Descend(db->pageByTime(), db->pageById(), tree, QorTime{t, 0}).start.seconds);
        return start.seconds;
    };
    // Enough seeks at each state for the copy to be made and used.
    auto seekAll = [&] {
        for (double t = 0; t < 1300; t += 7)
            check(t);
    };
    seekAll();
    EXPECT_EQ(check(395), 390);
    EXPECT_EQ(check(1e6), 400);
    child.say(); // 20 more pages
    ASSERT_EQ(child.listen(), 'x');
    EXPECT_EQ(check(1e6), 600);
    EXPECT_EQ(check(595), 590);
    seekAll();
    child.say(); // 60 more, and the oldest purged
    ASSERT_EQ(child.listen(), 'x');
    const double first = check(0);
    EXPECT_GT(first, 100);
    EXPECT_EQ(check(first - 1), first);
    EXPECT_EQ(check(1e6), 1200);
    seekAll();
    child.say(); // every page deleted
    ASSERT_EQ(child.listen(), 'x');
    EXPECT_EQ(InterfaceCall([&] {
                  source.seek(QorTime{1e6, 0}, nullptr, nullptr);
                  return S_OK;
              }),
              QUORVEL_E_NODATA);
    EXPECT_EQ(child.wait(), 0);
}

// A batch of steps keeps the pages its caller reads after the section with
// one hold, the anchor: a purge frees the oldest pages first and stops at the
// first held one. The anchor lies on the first page taken, or on the page held
// before, and stays there until it lags a stride behind.
TEST_F(PageSource, StepsKeepTheBatchWithOneAnchorHoldThatLagsAtMostAStride)
{
    ISubtrace* s = newSubtrace();
    // Pages older than 5 s go when the writer starts a page.
    ScanLog log(s, kWhole, 1.0, QorTime{10, 0}, 3, QorTime{5, 0});
    log.write(6); // pages 0 to 5 at 10 to 15 s, the writer on page 5
    HPageSource source;
    source.initialize(s);
    PageRef held;
    PageRef kept;
    PageStep steps[40];
    ASSERT_EQ(source.steps(&held, 0, 3 * kWhole, &kept, steps, 8), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(steps[i].grown);
        EXPECT_EQ(steps[i].pageIndex, i);
        EXPECT_EQ(steps[i].used, kPageHeaderSize + kWhole);
    }
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{1, 0, 0, 0, 0, 1}));
    // At most max pages, whatever the bytes asked for; the anchor stays.
    ASSERT_EQ(source.steps(&held, kPageSize, 100 * kWhole, &kept, steps, 2), 2u);
    EXPECT_EQ(steps[1].pageIndex, 4u);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{1, 0, 0, 0, 0, 1}));
    // The held page used past the end given stays, and its bytes suffice.
    ASSERT_EQ(source.steps(&held, kPageHeaderSize, kWhole, &kept, steps, 8), 1u);
    EXPECT_TRUE(steps[0].grown);
    EXPECT_EQ(steps[0].used, kPageHeaderSize + kWhole);
    // Page 0 is old enough to go, but it is the anchor: the purge stops there.
    log.write(2);
    ASSERT_EQ(holders(s), (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(source.steps(&held, kPageHeaderSize + kWhole, 8 * kWhole, &kept, steps, 8), 3u);
    EXPECT_EQ(steps[2].pageIndex, 7u);
    // The last page has nothing more: the hold goes back.
    ASSERT_EQ(source.steps(&held, kPageHeaderSize + kWhole, kWhole, &kept, steps, 8), 0u);
    EXPECT_EQ(held.slot, 0u);
    EXPECT_EQ(kept.slot, 0u);
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1}));

    // Far along, the anchor moves to the page held before once it lags a
    // stride behind it, and the reader never has more than one hold.
    ISubtrace* distant = newSubtrace();
    ScanLog longLog(distant, kWhole, 1.0, QorTime{10, 0});
    longLog.write(kAnchorStride + 40);
    HPageSource along;
    along.initialize(distant);
    PageRef h;
    PageRef k;
    uint32_t taken = 0;
    uint32_t anchor = 0;
    while (taken < kAnchorStride + 16) {
        ASSERT_EQ(along.steps(&h, h.slot != 0 ? kPageHeaderSize + kWhole : 0, 8 * kWhole, &k, steps, 40), 8u);
        const uint32_t before = taken - 1; // the page held before this batch
        if (taken != 0 && before - anchor >= kAnchorStride)
            anchor = before;
        taken += 8;
        std::vector<uint32_t> expected(kAnchorStride + 40, 0);
        expected[anchor] = 1;
        expected.back() += 1; // the writer's page
        ASSERT_EQ(holders(distant), expected) << taken << " pages taken";
    }
    EXPECT_NE(anchor, 0u);
    ReleaseStepHolds(&h, &k);
    std::vector<uint32_t> writerOnly(kAnchorStride + 40, 0);
    writerOnly.back() = 1;
    EXPECT_EQ(holders(distant), writerOnly);
}

// Page start times that are not finite, whether a writer stored them or a
// damaged pool file holds them, are no place in time order: the walk passes
// over their pages, ends in bounded steps, and a seek lands on a page with a
// finite start.
TEST_F(PageSource, PagesWhoseStartIsNotFiniteArePassedOver)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr uint32_t kPages = 30;
    const struct Case {
        const char* what;
        QorTime t0;
        double deltaT;
        uint32_t damaged; // page whose start is overwritten, kPages for none
        QorTime damage;
    } cases[] = {
        {"written: deltaT 1e307, starts {inf, NaN} from page 18", {0, 0}, 1e307, kPages, {}},
        {"written: t0 1.7e308, deltaT 1e306, starts {inf, 0} from page 10", {1.7e308, 0}, 1e306, kPages, {}},
        {"damaged pool: a NaN start in the middle", {10, 0}, 1.0, 15, {kNaN, 0}},
        {"damaged pool: a NaN fraction in the middle", {10, 0}, 1.0, 15, {25, kNaN}},
        {"damaged pool: an infinite start in the middle", {10, 0}, 1.0, 15, {kInf, 0}},
        {"damaged pool: the first start -inf", {10, 0}, 1.0, 0, {-kInf, 0}},
        {"damaged pool: the last start NaN", {10, 0}, 1.0, kPages - 1, {kNaN, kNaN}},
    };
    auto finite = [](const QorTime& t) { return std::isfinite(t.seconds) && std::isfinite(t.fraction); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ISubtrace* s = newSubtrace();
        ScanLog log(s, kWhole, c.deltaT, c.t0);
        log.write(kPages); // scan i alone on page i
        std::vector<uint32_t> expected;
        {
            MutexLock lock(db);
            const uint32_t tree = static_cast<Subtrace*>(s)->record()->pageByTimeTree;
            uint32_t i = 0;
            for (auto it = db->pageByTime().begin(tree); !(it == db->pageByTime().end(tree)); ++it, ++i) {
                if (i == c.damaged)
                    std::memcpy(&it->start, &c.damage, sizeof c.damage);
                QorTime start;
                std::memcpy(&start, &it->start, sizeof start);
                if (finite(start))
                    expected.push_back(i);
            }
        }
        ASSERT_LT(expected.size(), kPages);
        ASSERT_GT(expected.size(), 5u);

        HPageSource source;
        source.initialize(s);
        std::vector<uint32_t> walked;
        PageRef page;
        while (walked.size() < 4 * kPages && source.read(&page)) {
            MutexLock lock(db);
            walked.push_back(db->pageById().valueAt(page.slot).pageKey);
            ReleasePageHold(&page);
        }
        EXPECT_EQ(walked, expected);

        IRawReadable* reader = nullptr;
        ASSERT_EQ(DaqRawReader::create(s, &reader), S_OK);
        std::vector<uint32_t> scans;
        std::vector<unsigned char> buf(3 * kWhole);
        HRESULT hr = S_OK;
        for (uint32_t call = 0; call < 4 * kPages && hr == S_OK; ++call) {
            uint32_t n = 0;
            hr = reader->read(buf.data(), uint32_t(buf.size()), 0, &n);
            for (uint32_t k = 0; hr == S_OK && k < n; k += kWhole)
                scans.push_back(ScanIndex(buf.data() + k));
        }
        EXPECT_EQ(hr, QUORVEL_E_NODATA);
        EXPECT_EQ(scans, expected);
        reader->Release();

        // Every seek lands on a page the walk hands out, with its start.
        for (const double t : {-kInf, -1e300, 0.0, 12.5, 24.0, 25.0, 26.0, 1e300, kInf}) {
            SCOPED_TRACE(t);
            QorTime start{-1, 0};
            source.seek(QorTime{t, 0}, &start, nullptr);
            EXPECT_TRUE(finite(start));
            ASSERT_TRUE(source.read(&page));
            QorTime handed;
            {
                MutexLock lock(db);
                const SMPage& record = db->pageById().valueAt(page.slot);
                std::memcpy(&handed, &record.start, sizeof handed);
                EXPECT_NE(std::find(expected.begin(), expected.end(), record.pageKey), expected.end());
            }
            EXPECT_TRUE(handed == start);
            ReleasePageHold(&page);
        }
    }
}

TEST_F(PageSource, RefusesWhatItCannotServe)
{
    HPageSource unbound;
    IFlexDataPtr value;
    EXPECT_EQ(InterfaceCall([&] {
                  unbound.getAttribute(&value, "nPages");
                  return S_OK;
              }),
              E_FAIL);
    ISubtrace* empty = newSubtrace();
    ScanLog log(empty, kWhole, 10.0, QorTime{10, 0});
    HPageSource source;
    source.initialize(empty);
    QorTime start, end;
    EXPECT_EQ(InterfaceCall([&] {
                  source.seek(QorTime{10, 0}, &start, &end);
                  return S_OK;
              }),
              QUORVEL_E_NODATA);
    EXPECT_EQ(source.getAttribute(&value, "nPages")->GetI32(), 0);
    EXPECT_EQ(InterfaceCall([&] {
                  source.getAttribute(&value, "npages");
                  return S_OK;
              }),
              QUORVEL_E_NOTFOUND);
    ForeignSubtrace foreign;
    EXPECT_EQ(InterfaceCall([&] {
                  HPageSource other;
                  other.initialize(&foreign);
                  return S_OK;
              }),
              E_INVALIDARG);
}

} // namespace
