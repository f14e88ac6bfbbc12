// The DAQ writer against a real database: pages as the readers will find
// them, the page rule, partial scans, and what a refused creation leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "database/database.h"
#include "database/dbtest.h"
#include "database/session.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "platform/fileops.h"
#include "platform/process.h"
#include "streams/daqrawreader.h"
#include "streams/daqwriter.h"
#include "allocationcount.h"
#include "daqwritertest.h"
#include "support/childprocess.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

// The writer as months of logging leave it: n scans written, the next one
// starting a page.
struct DAQWriterTestAccess {
    static void setScans(IDAQWriter* w, uint64_t n)
    {
        auto* writer = static_cast<DAQWriter*>(w);
        writer->scans_ = n;
        writer->offset_ = writer->pageEnd_;
    }
};

namespace {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// The seconds exceed a signed 32-bit integer, and the fraction leaves 750 scans of kDeltaT before
// a carry: scan 1005 falls at second 3000000001, fraction 0.255.
constexpr QorTime kT0{3000000000.0, 0.25};
constexpr double kDeltaT = 0.001;

// Copies of the packed records, their times and states aligned.
struct PageView {
    // state[0] is the offset just past the page's last scan, counted from the page start with its
    // header; state[1] is the number of scans in the stream up to and including this page, not on
    // it alone. Both are 0 on a page that has no scan yet.
    SMPage record;
    PageHeader header;
    uint32_t state[4];
    uint32_t headerState[4];
    QorTime start, end, headerStart, headerEnd;
};

class DAQWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the first session call, so that whatever reads it finds a directory of this
        // test's own.
        SetTestEnvironment("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str());
        const std::string path = temp.file("db");
        std::filesystem::create_directory(path);
        IQuorvel* session = nullptr;
        ASSERT_EQ(QuorvelSession::open(nullptr, &session), S_OK);
        IQuorvelDatabase* opened = nullptr;
        const std::u16string wide(path.begin(), path.end());
        const HRESULT hr = session->openQuorvelDatabase(u"", wide.c_str(), 0, kReadWriteCreate, &opened);
        // Released before the result is checked, so that a failed open leaks nothing; the opened
        // database is used without it from here on.
        session->Release();
        ASSERT_EQ(hr, S_OK);
        db = static_cast<Database*>(opened);
        ASSERT_EQ(db->openTrace(u"daq", kReadWriteCreate, nullptr, &trace), S_OK);
        subtrace = newSubtrace();
    }
    // Gives references back from the inside out: writers, subtraces, trace, database. The null
    // checks matter because this also runs when an ASSERT stopped SetUp halfway. The environment
    // is reset last, once nothing of the database is held here.
    void TearDown() override
    {
        for (IDAQWriter* w : writers)
            w->Release();
        for (ISubtrace* s : subtraces)
            s->Release();
        if (trace)
            trace->Release();
        if (db)
            db->Release();
        SetTestEnvironment("QUORVEL_RUNTIME_DIR", nullptr);
    }

    // The reference stays with the fixture until TearDown; callers get a borrowed pointer and must
    // not release it.
    Subtrace* newSubtrace()
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, nullptr), S_OK);
        subtraces.push_back(s);
        return static_cast<Subtrace*>(s);
    }

    // What the scaled factory makes of its arguments, for 3 channels.
    DAQWriterArguments scaledArguments(ISubtrace* target, IFlexData* extra = nullptr, QorTime t0 = kT0,
                                       double deltaT = kDeltaT)
    {
        // The arguments point into the fixture's own arrays. Tests that want an unsound or
        // different stream change single fields of the returned struct.
        DAQWriterArguments args =
            ScaledWriterArguments(target, 3, names, units, t0, deltaT, times, mins, maxs, extra);
        args.scalingInfo = scaling;
        return args;
    }

    // A writer the fixture releases; null on failure.
    IDAQWriter* create(const DAQWriterArguments& args, HRESULT* result = nullptr)
    {
        // With result given, the caller judges the code, as tests of refusals do; without it, any
        // failure is reported here. A writer that was made is released in TearDown unless
        // release() takes it out earlier.
        IDAQWriter* w = nullptr;
        const HRESULT hr = DAQWriter::create(args, &w);
        if (result)
            *result = hr;
        else
            EXPECT_EQ(hr, S_OK);
        if (w)
            writers.push_back(w);
        return w;
    }

    void release(IDAQWriter* w)
    {
        // Out of the list first, or TearDown would release the writer a second time.
        std::erase(writers, w);
        w->Release();
    }

    SMSubtrace record(Subtrace* s)
    {
        // Copied under the database lock, so that the fields belong to one moment. A subtrace
        // without a record gives all zeros.
        MutexLock lock(db);
        SMSubtrace r{};
        if (SMSubtrace* found = s->record())
            std::memcpy(&r, found, sizeof r);
        return r;
    }

    // The subtrace's pages in page-number order, records and headers.
    std::vector<PageView> pages(Subtrace* s)
    {
        std::vector<PageView> out;
        // Held over the whole walk, file reads included, so that records and headers are compared
        // as of one moment. A subtrace with no record yet gives an empty list.
        MutexLock lock(db);
        const SMSubtrace* r = s->record();
        if (!r)
            return out;
        // The index holds many trees in one pool; this number selects the one with this subtrace's
        // pages.
        const uint32_t tree = r->pageByIdTree;
        for (auto it = db->pageById().begin(tree); it != db->pageById().end(tree); ++it) {
            PageView v{};
            std::memcpy(&v.record, &*it, sizeof v.record);
            const std::vector<uint8_t> head = pageBytes(v.record, 0, kPageHeaderSize);
            std::memcpy(&v.header, head.data(), sizeof v.header);
            std::memcpy(v.state, v.record.pageState, sizeof v.state);
            std::memcpy(v.headerState, v.header.pageState, sizeof v.headerState);
            std::memcpy(&v.start, &it->start, sizeof v.start);
            std::memcpy(&v.end, &it->end, sizeof v.end);
            // Taken from the raw bytes by offset, since the packed header's time may lie
            // misaligned and must not be bound as a QorTime.
            std::memcpy(&v.headerStart, head.data() + offsetof(PageHeader, start), sizeof v.headerStart);
            std::memcpy(&v.headerEnd, head.data() + offsetof(PageHeader, end), sizeof v.headerEnd);
            out.push_back(v);
        }
        return out;
    }

    std::vector<uint8_t> pageBytes(const SMPage& page, uint32_t offset, uint32_t n) const
    {
        // Reads the data file itself, not the database's view of it, so the tests see what was
        // really stored. A short read clears good() and is reported here; the bytes not read stay
        // 0.
        std::ifstream in(temp.file("db") + "/" + DataFileName(page.dataFileNumber), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(PageOffset(page.pageIndex) + offset));
        std::vector<uint8_t> bytes(n);
        in.read(reinterpret_cast<char*>(bytes.data()), n);
        EXPECT_TRUE(in.good());
        return bytes;
    }

    // Scans numbered first to first + n - 1, channel c of scan i = i * 10 + c.
    static std::vector<float> scans(uint32_t first, uint32_t n)
    {
        // With 3 channels, scan 334 is 3340, 3341, 3342. The largest value used, 399992, is far
        // below 2^24, so each one is exact as a float and can be compared bytewise.
        std::vector<float> out;
        for (uint32_t i = first; i < first + n; ++i)
            for (int c = 0; c < 3; ++c)
                out.push_back(static_cast<float>(i * 10 + c));
        return out;
    }
    static std::vector<uint8_t> bytesOf(const std::vector<float>& values)
    {
        std::vector<uint8_t> out(values.size() * 4);
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    static HRESULT writeScans(IDAQWriter* w, uint32_t first, uint32_t n)
    {
        const std::vector<float> data = scans(first, n);
        return w->write(data.data(), n * 12);
    }

    static void expectState(const PageView& page, uint32_t usedEnd, uint32_t scanCount)
    {
        // usedEnd counts from the page start, so one 12-byte scan gives 76 + 12 = 88. scanCount is
        // the stream's running total. The header's copy of the state must equal the record's word
        // for word.
        EXPECT_EQ(page.state[0], usedEnd);
        EXPECT_EQ(page.state[1], scanCount);
        EXPECT_EQ(page.state[2], 0u);
        EXPECT_EQ(page.state[3], 0u);
        EXPECT_EQ(std::memcmp(page.state, page.headerState, sizeof page.state), 0);
    }
    static void expectTime(QorTime actual, QorTime expected)
    {
        EXPECT_EQ(actual.seconds, expected.seconds);
        // Sums of start and scan times round in the last digits; 1e-9 allows that and is still a
        // millionth of the gap between two scans.
        EXPECT_NEAR(actual.fraction, expected.fraction, 1e-9);
    }
    // Every page holds the scans that follow those before it, from scan 0,
    // its record and header agreeing; the scans in all.
    uint32_t expectScansInOrder(Subtrace* s)
    {
        uint32_t count = 0;
        for (const PageView& p : pages(s)) {
            // The scans on a page follow from its used end: 4084 gives (4084 - 76) / 12 = 334. An
            // empty page has 0 there, which would underflow without the test. The division drops a
            // remainder, but the next line rebuilds the used end from n and so catches a page
            // ending inside a scan.
            const uint32_t n = p.state[0] == 0 ? 0 : (p.state[0] - 76) / 12;
            expectState(p, n == 0 ? 0 : 76 + n * 12, n == 0 ? 0 : count + n);
            EXPECT_EQ(p.header.pageNumber, p.record.pageKey);
            expectTime(p.start, kT0 + count * kDeltaT);
            expectTime(p.headerStart, kT0 + count * kDeltaT);
            // An empty page has a start time, that of the scan it will take next, but no last scan
            // whose time could be checked.
            if (n != 0) {
                expectTime(p.end, kT0 + (count + n - 1) * kDeltaT);
                expectTime(p.headerEnd, kT0 + (count + n - 1) * kDeltaT);
                EXPECT_EQ(pageBytes(p.record, 76, n * 12), bytesOf(scans(count, n))) << "page " << p.record.pageKey;
            }
            count += n;
        }
        return count;
    }
    // Takes every free page off the free list, as other writers would have.
    void takeFreePages()
    {
        MutexLock lock(db);
        // Free pages are kept as one tree of the page index. Each getPage takes one out, and as no
        // subtrace receives them they stay out of use, so the next writer in need of a page has to
        // get a new data file.
        while (db->pageById().size(kFormatTree) != 0)
            db->pageManager().getPage();
    }
    uint32_t freePageCount()
    {
        MutexLock lock(db);
        return db->pageById().size(kFormatTree);
    }
    std::vector<std::pair<uint32_t, uint32_t>> places(Subtrace* s)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const PageView& p : pages(s))
            out.emplace_back(p.record.dataFileNumber, p.record.pageIndex);
        return out;
    }

    // Arrays and not literals, because the factory's arguments take pointers to writable
    // characters.
    char name0[3] = "a", name1[3] = "b", name2[3] = "c";
    char* names[3] = {name0, name1, name2};
    char unit[2] = "V";
    char* units[3] = {unit, unit, unit};
    const double times[3] = {1e-5, 1e-5, 1e-5};
    const float mins[3] = {-10, -10, -10};
    const float maxs[3] = {10, 10, 10};
    const unsigned char scaling[1] = {0};

    TempDir temp;
    Database* db = nullptr;
    ITrace* trace = nullptr;
    Subtrace* subtrace = nullptr;
    std::vector<ISubtrace*> subtraces;
    std::vector<IDAQWriter*> writers;
};

TEST_F(DAQWriterTest, OneScanPerCallLeavesAPageBeforeTheScanThatWouldReachItsEnd)
{
    // A page has 4096 - 76 = 4020 bytes for scans, exactly 335 of 12 bytes. A one-scan call that
    // would end right at 4096 still moves on: after 334 scans the used end is 76 + 334 * 12 =
    // 4084, and scan 334 opens the second page.
    IDAQWriter* w = create(scaledArguments(subtrace));
    ASSERT_NE(w, nullptr);
    // Creating the writer takes no page; the first write does.
    EXPECT_TRUE(pages(subtrace).empty());
    for (uint32_t i = 0; i < 335; ++i)
        ASSERT_EQ(writeScans(w, i, 1), S_OK) << i;

    const std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 2u);
    expectState(p[0], 4084, 334);
    expectTime(p[0].start, kT0);
    // The end time is that of the last scan on the page, not of the one that would follow: 334
    // scans end at scan 333.
    expectTime(p[0].end, kT0 + 333 * kDeltaT);
    expectTime(p[0].headerEnd, kT0 + 333 * kDeltaT);
    EXPECT_EQ(p[0].header.dataStart, kPageHeaderSize);
    EXPECT_EQ(p[0].header.streamType, DAQStreamScaled);
    EXPECT_EQ(p[0].header.pageNumber, 0u);
    EXPECT_EQ(pageBytes(p[0].record, 76, 334 * 12), bytesOf(scans(0, 334)));

    expectState(p[1], 76 + 12, 335);
    expectTime(p[1].start, kT0 + 334 * kDeltaT);
    expectTime(p[1].headerStart, kT0 + 334 * kDeltaT);
    expectTime(p[1].end, kT0 + 334 * kDeltaT);
    EXPECT_EQ(p[1].header.pageNumber, 1u);
    EXPECT_EQ(pageBytes(p[1].record, 76, 12), bytesOf(scans(334, 1)));
}

TEST_F(DAQWriterTest, ARunCoveringTheRestOfAPageFillsItAndCallsSpanPages)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    // The same 335 scans that take two pages one by one fit on one when they come in a single
    // call: 76 + 335 * 12 = 4096.
    ASSERT_EQ(writeScans(w, 0, 335), S_OK);
    std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 1u);
    expectState(p[0], 4096, 335);

    // One call: a fresh page filled, one more, and two scans on a third.
    ASSERT_EQ(writeScans(w, 335, 335 + 335 + 2), S_OK);
    p = pages(subtrace);
    // The 672 new scans divide into 335, 335 and 2, so the running totals are 670, 1005 and 1007,
    // and the last page ends at 76 + 24.
    ASSERT_EQ(p.size(), 4u);
    expectState(p[1], 4096, 670);
    expectState(p[2], 4096, 1005);
    expectState(p[3], 76 + 24, 1007);
    expectTime(p[1].start, kT0 + 335 * kDeltaT);
    expectTime(p[3].start, kT0 + 1005 * kDeltaT);
    expectTime(p[3].end, kT0 + 1006 * kDeltaT);
    EXPECT_EQ(pageBytes(p[2].record, 76, 4020), bytesOf(scans(670, 335)));
    EXPECT_EQ(pageBytes(p[3].record, 76, 24), bytesOf(scans(1005, 2)));
}

TEST_F(DAQWriterTest, PartialScanKeepsTheWholeScansBeforeIt)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    const std::vector<uint8_t> first = bytesOf(scans(0, 3));
    // 30 bytes are two scans and half of a third. The two are kept although the call fails, the 6
    // bytes are dropped, and the next write has to bring scan 2 again from its start.
    EXPECT_EQ(w->write(first.data(), 30), QUORVEL_E_PARTIALSCAN);
    std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 1u);
    expectState(p[0], 76 + 24, 2);

    ASSERT_EQ(writeScans(w, 2, 1), S_OK);
    p = pages(subtrace);
    expectState(p[0], 76 + 36, 3);
    EXPECT_EQ(pageBytes(p[0].record, 76, 36), bytesOf(scans(0, 3)));

    // Less than a scan at a page boundary: the new page stays, empty.
    ASSERT_EQ(writeScans(w, 3, 331), S_OK);
    EXPECT_EQ(w->write(first.data(), 6), QUORVEL_E_PARTIALSCAN);
    p = pages(subtrace);
    ASSERT_EQ(p.size(), 2u);
    expectState(p[0], 4084, 334);
    // The page was taken before the call proved too short. Its state is 0, not 76, but its start
    // time is set, and the next write fills this page instead of taking a third.
    expectState(p[1], 0, 0);
    expectTime(p[1].start, kT0 + 334 * kDeltaT);
    ASSERT_EQ(writeScans(w, 334, 1), S_OK);
    p = pages(subtrace);
    ASSERT_EQ(p.size(), 2u);
    expectState(p[1], 76 + 12, 335);
}

TEST_F(DAQWriterTest, CommittingScansAllocatesNothing)
{
    if (!AllocationCountingAvailable())
        GTEST_SKIP() << "operator new belongs to the sanitizer";
    IDAQWriter* w = create(scaledArguments(subtrace));
    const std::vector<float> data = scans(0, 334);
    // The first write stays outside the count because it has to take a page. The 333 that follow
    // end at 4084, so none of them needs another.
    ASSERT_EQ(w->write(data.data(), 12), S_OK);
    HRESULT hr = S_OK;
    const long counted = CountAllocations([&] {
        // No assertion inside the loop, since a gtest macro could allocate and spoil the count;
        // the first failure ends the loop and is checked afterwards.
        for (uint32_t i = 1; i < 334 && hr == S_OK; ++i)
            hr = w->write(&data[3 * i], 12);
    });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(counted, 0);
    // The count sees the library's allocations.
    EXPECT_GT(CountAllocations([] { (new CPqFlex)->Release(); }), 0);
    ASSERT_EQ(pages(subtrace).size(), 1u);
}

TEST_F(DAQWriterTest, NoBytesOrNoDataIsRefusedBeforeAnythingChanges)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    const float scan[3] = {1, 2, 3};
    EXPECT_EQ(w->write(nullptr, 12), E_INVALIDARG);
    EXPECT_EQ(w->write(scan, 0), E_INVALIDARG);
    // Refused on a fresh subtrace, the calls must not even leave an empty page; refused after a
    // scan, they must leave the page's state as it was.
    EXPECT_TRUE(pages(subtrace).empty());
    ASSERT_EQ(w->write(scan, 12), S_OK);
    EXPECT_EQ(w->write(nullptr, 0), E_INVALIDARG);
    const std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 1u);
    expectState(p[0], 88, 1);
}

TEST_F(DAQWriterTest, OneWriterPerSubtraceAndReleaseClearsIt)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    ASSERT_EQ(writeScans(w, 0, 1), S_OK);
    EXPECT_EQ(record(subtrace).writerProcess, CurrentProcessId());

    HRESULT hr = S_OK;
    EXPECT_EQ(create(scaledArguments(subtrace), &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_ALREADYINITIALIZED);
    EXPECT_EQ(record(subtrace).writerProcess, CurrentProcessId());

    release(w);
    EXPECT_EQ(record(subtrace).writerProcess, 0u);
    const std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].record.holders, 0u);
    expectState(p[0], 88, 1);
}

TEST_F(DAQWriterTest, InterfaceAndStoredAttributes)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    void* same = nullptr;
    EXPECT_EQ(w->QueryInterface(IID_IDAQWriter, &same), S_OK);
    EXPECT_EQ(same, w);
    // A successful query adds a reference, given back at once; w stays valid through the fixture's
    // own.
    w->Release();
    EXPECT_EQ(w->QueryInterface(IID_IUnknown, &same), S_OK);
    w->Release();
    // Set to a non-null value first, so that the null found afterwards must have been written by
    // the failed query.
    same = w;
    EXPECT_EQ(w->QueryInterface(IID_ISubtrace, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(w->Reserved4(), E_NOTIMPL);

    // A null name asks for the whole set, from which the single attributes are then read.
    const IFlexDataPtr set = subtrace->getAttribute(nullptr);
    EXPECT_EQ(set.GetAttribute("streamType").GetI32(), DAQStreamScaled);
    EXPECT_EQ(set.GetAttribute("bytesPerScan").GetI32(), 12);
    EXPECT_EQ(set.GetAttribute("scalingInfoSize").GetI32(), 0);
    EXPECT_EQ(subtrace->streamType(), DAQStreamScaled);
}

TEST_F(DAQWriterTest, RawAndMathStreamsUseTheirScanSizes)
{
    const unsigned char blob[4] = {1, 2, 3, 4};
    DAQWriterArguments raw = scaledArguments(subtrace);
    raw.totalNumChannels = 5; // two named channels among five samples
    raw.numChannels = 2;
    // Five samples of two bytes. The scan size comes from all samples, not from the two named
    // channels.
    raw.bytesPerScan = 10;
    raw.scalingInfo = blob;
    raw.scalingInfoSize = 4;
    raw.streamType = DAQStreamRaw;
    IDAQWriter* w = create(raw);
    ASSERT_NE(w, nullptr);
    const std::vector<uint8_t> samples(10 * 403, 0x5A);
    ASSERT_EQ(w->write(samples.data(), 10), S_OK);
    // 402 scans of 10 bytes fill the 4020 bytes of a page. One is there already, so this call puts
    // 401 on the first page, up to 4096, and the last one on the second.
    ASSERT_EQ(w->write(samples.data() + 10, 10 * 402), S_OK);
    std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 2u);
    expectState(p[0], 76 + 402 * 10, 402);
    expectState(p[1], 76 + 10, 403);
    EXPECT_EQ(p[0].header.streamType, DAQStreamRaw);

    Subtrace* second = newSubtrace();
    DAQWriterArguments math = scaledArguments(second);
    math.streamType = DAQStreamMath;
    w = create(math);
    ASSERT_EQ(writeScans(w, 0, 2), S_OK);
    p = pages(second);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].header.streamType, DAQStreamMath);
    expectState(p[0], 100, 2);
}

TEST_F(DAQWriterTest, StartTimeKeyIsTheNormalisedStartTime)
{
    // 10.75 and 0.5 make 11.25 seconds. Both the key in the time index and the page's start must
    // hold the normalised 11 and 0.25, or searches by time would compare unlike forms.
    IDAQWriter* w = create(scaledArguments(subtrace, nullptr, QorTime{10.75, 0.5}));
    ASSERT_EQ(writeScans(w, 0, 1), S_OK);
    QorTime key{};
    {
        MutexLock lock(db);
        // The packed record's field may lie misaligned: copied bytewise.
        std::memcpy(&key, &db->subtraceByTime().valueAt(subtrace->record()->timeSlot).start, sizeof key);
    }
    EXPECT_EQ(key, (QorTime{11, 0.25}));
    const std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].start, (QorTime{11, 0.25}));
}

TEST_F(DAQWriterTest, ExtraTimingIsUsedWhenSoundAndRefusedOtherwise)
{
    struct Case {
        const char* name;
        double value;
        HRESULT expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Values in the extra set override the arguments, so each has to be checked in its own right:
    // deltaT must be finite and not 0, and bytesPerScan must agree with three 4-byte floats, 12.
    const Case cases[] = {
        {"deltaT", 0.5, S_OK},
        {"deltaT", 0.0, E_INVALIDARG},
        {"deltaT", std::nan(""), E_INVALIDARG},
        {"deltaT", inf, E_INVALIDARG},
        {"bytesPerScan", 12.0, S_OK}, // read as the integer it holds
        {"bytesPerScan", 16.0, E_INVALIDARG},
        {"bytesPerScan", 1e12, E_INVALIDARG}, // no 32-bit integer at all
        {"t0Seconds", 100.5, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        // A fresh subtrace for each case, since a successful creation initialises it and a second
        // one on it would be refused.
        Subtrace* target = newSubtrace();
        CPqFlex extra;
        extra.SetI32(0);
        CPqFlex value;
        value.SetF64(c.value);
        const IFlexDataPtr extraPtr(&extra);
        extraPtr.SetAttribute(c.name, &value);
        HRESULT hr = S_OK;
        IDAQWriter* w = create(scaledArguments(target, &extra), &hr);
        if (c.expected != S_OK) {
            EXPECT_EQ(hr, c.expected);
            EXPECT_EQ(w, nullptr);
            EXPECT_FALSE(target->initialized());
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        // One scan more than a page holds, so that the second page's start shows which deltaT is
        // in use: with 0.5 it lies 335 * 0.5 = 167.5 seconds after the first.
        ASSERT_EQ(writeScans(w, 0, 336), S_OK);
        const std::vector<PageView> p = pages(target);
        ASSERT_EQ(p.size(), 2u);
        const double deltaT = std::strcmp(c.name, "deltaT") == 0 ? c.value : kDeltaT;
        // The extra set replaces the seconds only; the fraction still comes from kT0, so 100.5 and
        // 0.25 become 100 and 0.75.
        const QorTime t0 = std::strcmp(c.name, "t0Seconds") == 0 ? QorTime{100, 0.75} : kT0;
        expectTime(p[0].start, t0);
        expectTime(p[1].start, t0 + 335 * deltaT);
    }
}

TEST_F(DAQWriterTest, RefusedCreationsStoreNothing)
{
    IDAQWriter* w = nullptr;
    EXPECT_EQ(DAQWriter::create(scaledArguments(subtrace), nullptr), E_POINTER);
    EXPECT_FALSE(subtrace->initialized());

    // Not this library's subtrace: a host's object of the same shape.
    struct ForeignSubtrace : ISubtrace {
        HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
        {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ULONG QUORVEL_STDCALL AddRef() override { return ++count; }
        ULONG QUORVEL_STDCALL Release() override { return --count; }
        HRESULT QUORVEL_STDCALL getAttribute(const char*, IFlexData**) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getStreamType(uint16_t*) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getId(uint64_t*) override { return E_FAIL; }
        HRESULT QUORVEL_STDCALL getTrace(ITrace**) override { return E_FAIL; }
        uint32_t count = 0;
    } foreign;
    EXPECT_EQ(DAQWriter::create(scaledArguments(&foreign), &w), E_INVALIDARG);
    EXPECT_EQ(foreign.count, 0u);
    EXPECT_EQ(DAQWriter::create(scaledArguments(nullptr), &w), E_INVALIDARG);

    DAQWriterArguments wrong = scaledArguments(subtrace);
    wrong.numChannels = 0;
    EXPECT_EQ(DAQWriter::create(wrong, &w), E_INVALIDARG);
    wrong = scaledArguments(subtrace);
    wrong.bytesPerScan = 16; // not what three floats make
    EXPECT_EQ(DAQWriter::create(wrong, &w), E_INVALIDARG);
    EXPECT_EQ(w, nullptr);
    EXPECT_FALSE(subtrace->initialized());

    // The subtrace is still fresh for a writer with sound arguments.
    EXPECT_NE(create(scaledArguments(subtrace)), nullptr);
}

// A large call whose pages cannot be had fails and commits nothing; the
// writer goes on where it stood once they can.
TEST_F(DAQWriterTest, ALargeCallThatCannotHaveItsPagesCommitsNothing)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    // Fills the first page to 4096, so that the next call depends on new pages from its first scan
    // on.
    ASSERT_EQ(writeScans(w, 0, 335), S_OK);
    takeFreePages();
    // The next data file cannot be made.
    const std::string blocker = temp.file("db") + "/" + DataFileName(2);
    // A directory under the next data file's name keeps that file from being made or opened for
    // writing.
    std::filesystem::create_directory(blocker);
    // 700 scans need three pages, 335 + 335 + 30. None can be had, so the call must fail as a
    // whole: no page added, no scan counted, nothing left on the free list.
    EXPECT_EQ(writeScans(w, 335, 700), E_ACCESSDENIED);
    EXPECT_EQ(pages(subtrace).size(), 1u);
    EXPECT_EQ(expectScansInOrder(subtrace), 335u);
    EXPECT_EQ(freePageCount(), 0u);
    std::filesystem::remove(blocker);
    // The same scans again. They follow scan 334 directly, which shows that the failed call did
    // not move the writer's position: 335 + 700 = 1035.
    ASSERT_EQ(writeScans(w, 335, 700), S_OK);
    EXPECT_EQ(expectScansInOrder(subtrace), 1035u);
    // The last of the three new pages lies in data file 2, the one that was blocked before.
    EXPECT_EQ(places(subtrace).back(), std::make_pair(2u, 2u));
}

// 2^32 scans are 50 days at 1 kHz: past them the page times go on rising,
// and the page state keeps the count's low 32 bits.
TEST_F(DAQWriterTest, PageTimesKeepRisingPastTwoToThe32Scans)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    const uint64_t before = (uint64_t(1) << 32) - 100;
    DAQWriterTestAccess::setScans(w, before);
    ASSERT_EQ(writeScans(w, 0, 335), S_OK);
    ASSERT_EQ(writeScans(w, 335, 335), S_OK);
    ASSERT_EQ(writeScans(w, 670, 1), S_OK);
    const std::vector<PageView> p = pages(subtrace);
    ASSERT_EQ(p.size(), 3u);
    expectTime(p[0].start, kT0 + double(before) * kDeltaT);
    expectTime(p[1].start, kT0 + double(before + 335) * kDeltaT);
    expectTime(p[1].end, kT0 + double(before + 669) * kDeltaT);
    expectTime(p[2].start, kT0 + double(before + 670) * kDeltaT);
    expectTime(p[2].headerStart, kT0 + double(before + 670) * kDeltaT);
    EXPECT_TRUE(p[0].end < p[1].start);
    EXPECT_TRUE(p[1].end < p[2].start);
    expectState(p[0], 4096, static_cast<uint32_t>(before + 335));
    expectState(p[1], 4096, static_cast<uint32_t>(before + 670));
    expectState(p[2], 76 + 12, static_cast<uint32_t>(before + 671));
}

// A call any of whose scan or page times would not be finite (a huge
// deltaT, or a t0 near the largest double) is refused before anything of it
// is stored; the calls before it stay, and a call within the finite times
// still goes in.
TEST_F(DAQWriterTest, ACallWhosePageTimesWouldNotBeFiniteIsRefusedWhole)
{
    const struct Case {
        const char* what;
        QorTime t0;
        double deltaT;
        uint32_t finite; // scans whose times are finite
    } cases[] = {
        {"deltaT 1e307", {0, 0}, 1e307, 18},
        {"t0 1.7e308, deltaT 1e306", {1.7e308, 0}, 1e306, 10},
        {"t0 -1.7e308, deltaT -1e306", {-1.7e308, 0}, -1e306, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Subtrace* whole = newSubtrace();
        IDAQWriter* w = create(scaledArguments(whole, nullptr, c.t0, c.deltaT));
        ASSERT_NE(w, nullptr);
        // 30 scans in one call: nothing stored.
        EXPECT_EQ(writeScans(w, 0, 30), E_INVALIDARG);
        EXPECT_TRUE(pages(whole).empty());
        // One at a time: the finite ones go in, then every call is refused.
        for (uint32_t i = 0; i < c.finite; ++i)
            ASSERT_EQ(writeScans(w, i, 1), S_OK) << i;
        EXPECT_EQ(writeScans(w, c.finite, 1), E_INVALIDARG);
        // The last finite scan plus half of the next: refused as well.
        if (c.finite > 0) {
            Subtrace* partial = newSubtrace();
            IDAQWriter* p = create(scaledArguments(partial, nullptr, c.t0, c.deltaT));
            const std::vector<uint8_t> bytes = bytesOf(scans(0, c.finite + 1));
            EXPECT_EQ(p->write(bytes.data(), c.finite * 12 + 6), E_INVALIDARG);
            EXPECT_TRUE(pages(partial).empty());
            EXPECT_EQ(p->write(bytes.data(), c.finite * 12), S_OK);
        }
        uint32_t stored = 0;
        for (const PageView& v : pages(whole)) {
            EXPECT_TRUE(std::isfinite(v.start.seconds) && std::isfinite(v.start.fraction));
            EXPECT_TRUE(std::isfinite(v.end.seconds) && std::isfinite(v.end.fraction));
            stored = v.state[1];
        }
        EXPECT_EQ(stored, c.finite);
    }
}

// The child (arguments: the database folder, "unused" or "used"): opens the
// database under an owner of its own and, with its mutex held, writes the
// data file that comes next as a creator makes it (every byte, zero but the
// last) or with page 3's header naming a subtrace; then tells the parent and
// waits, the mutex still held, for the kill that lands before the catalogue
// counts the file.
CHILD_MAIN(DieAfterMakingTheNextDataFile)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE);
    if (!mine)
        return 1;
    MutexLock lock(mine);
    const uint32_t next = *mine->pageManager().lastFileNumber() + 1u;
    std::vector<uint8_t> bytes(kDataFileSize, 0);
    bytes.back() = 1;
    if (args.at(1) == "used") {
        PageHeader h;
        std::memset(&h, 0, sizeof h);
        h.streamType = DAQStreamScaled;
        h.dataStart = kPageHeaderSize;
        h.traceId = 0x7e57;
        h.subtraceId = 0x5eb;
        std::memcpy(bytes.data() + PageOffset(3), &h, sizeof h);
    }
    File file;
    if (file.open(mine->pageManager().dataFilePath(next), FileOpenMode::Create) != FileResult::Ok ||
        file.writeAt(0, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
        return 2;
    file.close();
    self.tell();
    self.hear();
    return 3;
}

// A creator killed between making the next data file and counting it leaves
// the other processes logging: a file whose pages are all unused is taken
// over, one whose pages name a subtrace is never overwritten and counted
// past. Either way the catalogue holds every page of the files it counts
// once, free or the writer's.
TEST_F(DAQWriterTest, ACreatorKilledBeforeItCountedItsDataFileLeavesOthersLogging)
{
    struct Case {
        const char* left;
        uint16_t lastFile;       // after the write that follows the kill
        uint32_t filesCounted;   // of them, in the catalogue
    };
    const Case cases[] = {{"unused", 2, 2}, {"used", 4, 3}};
    IDAQWriter* w = create(scaledArguments(subtrace));
    uint32_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        // The free pages used up, so that the next page needs the next file.
        while (freePageCount() != 0 || written == 0) {
            ASSERT_EQ(writeScans(w, written, 335), S_OK);
            written += 335;
        }
        uint16_t file = 0;
        {
            MutexLock lock(db);
            file = static_cast<uint16_t>(*db->pageManager().lastFileNumber() + 1u);
        }
        ChildProcess child(DieAfterMakingTheNextDataFile, {temp.file("db"), c.left});
        ASSERT_EQ(child.listen(), 'x');
        child.kill9();
        std::ifstream left(temp.file("db") + "/" + DataFileName(file), std::ios::binary);
        const std::vector<char> before((std::istreambuf_iterator<char>(left)), std::istreambuf_iterator<char>());
        ASSERT_EQ(before.size(), kDataFileSize);

        // Several pages' worth, so that a new page is needed.
        ASSERT_EQ(writeScans(w, written, 1000), S_OK);
        written += 1000;
        EXPECT_EQ(expectScansInOrder(subtrace), written);
        {
            MutexLock lock(db);
            EXPECT_EQ(*db->pageManager().lastFileNumber(), c.lastFile);
            EXPECT_EQ(db->pageById().totalSize(), 256u * c.filesCounted);
            EXPECT_EQ(db->pageByTime().totalSize(), db->pageById().totalSize() - freePageCount());
        }
        const bool usedFileKept = std::string(c.left) == "used";
        bool inTheFileLeft = false;
        for (const auto& [f, index] : places(subtrace))
            inTheFileLeft = inTheFileLeft || f == file;
        EXPECT_EQ(inTheFileLeft, !usedFileKept);
        if (usedFileKept) {
            std::ifstream again(temp.file("db") + "/" + DataFileName(file), std::ios::binary);
            const std::vector<char> after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(after == before);
        }
    }
}

// About 120 pages of 335 scans, enough for the reader to make passes while pages are still being
// added.
constexpr uint32_t kFollowedScans = 40 * 1000;

// The subtrace args[1] of trace "daq" in the database args[0], read again
// and again from its start while the parent writes it in large calls: each
// pass finds scans 0, 1, 2 ... with their values and no fewer than the pass
// before, until all of them are there.
CHILD_MAIN(ReadWhileLargeCallsAreWritten)
{
    // The exit code tells the parent what went wrong: 1 to 4 a session, database, subtrace or
    // reader that could not be opened, 5 a failed read or one ending inside a scan, 6 a wrong
    // value, 7 fewer scans than in the pass before, 8 out of time.
    IQuorvel* session = nullptr;
    if (QuorvelSession::open(nullptr, &session) != S_OK)
        return 1;
    IQuorvelDatabase* opened = nullptr;
    const std::u16string wide(args.at(0).begin(), args.at(0).end());
    const HRESULT hr = session->openQuorvelDatabase(u"", wide.c_str(), 0, QUORVEL_OPEN_READ, &opened);
    session->Release();
    if (hr != S_OK)
        return 2;
    ITrace* t = nullptr;
    ISubtrace* sub = nullptr;
    if (opened->openTrace(u"daq", QUORVEL_OPEN_READ, nullptr, &t) != S_OK ||
        t->openSubtrace(std::stoull(args.at(1)), &sub) != S_OK)
        return 3;
    // Sent only once all is open; the parent waits for it before its large calls, so that reading
    // and writing overlap.
    self.tell();
    int code = 0;
    uint32_t before = 0;
    // Room for 2000 scans, more than one page holds, so a single read may run across page borders.
    std::vector<float> buffer(3 * 2000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (code == 0 && before < kFollowedScans) {
        // A new reader for each pass, so that each starts again at scan 0.
        IRawReadable* reader = nullptr;
        if (DaqRawReader::create(sub, &reader) != S_OK)
            return 4;
        uint32_t count = 0;
        for (;;) {
            uint32_t got = 0;
            const HRESULT r = reader->read(buffer.data(), uint32_t(buffer.size() * 4), 0, &got);
            // The end of what is visible now, not an error: the pass is over and its count can be
            // compared.
            if (r == QUORVEL_E_NODATA)
                break;
            if (r != S_OK || got % 12 != 0) {
                code = 5;
                break;
            }
            // k / 3 is the scan within this read and k % 3 its channel. With 2000 scans already
            // read, k = 4 is channel 1 of scan 2001 and must be 20011. A page shown before its
            // scans are in place would fail here.
            for (uint32_t k = 0; k < got / 4; ++k)
                if (buffer[k] != static_cast<float>((count + k / 3) * 10 + k % 3))
                    code = 6;
            count += got / 12;
            if (code != 0)
                break;
        }
        reader->Release();
        if (code == 0 && count < before)
            code = 7;
        before = count;
        // Looked at once per pass, so that a writer that stalls cannot keep the child running for
        // ever. It replaces an earlier code when the time is up.
        if (std::chrono::steady_clock::now() > deadline)
            code = 8;
    }
    sub->Release();
    t->Release();
    opened->Release();
    return code;
}

// Pages written by large calls appear to a reader in another process only
// with their scans in place.
TEST_F(DAQWriterTest, AReaderInAnotherProcessSeesLargeCallsWholeAndInOrder)
{
    IDAQWriter* w = create(scaledArguments(subtrace));
    // Written before the child starts, so that its first pass already has a page to read.
    ASSERT_EQ(writeScans(w, 0, 10), S_OK);
    uint64_t id = 0;
    ASSERT_EQ(subtrace->getId(&id), S_OK);
    ChildProcess child(ReadWhileLargeCallsAreWritten, {temp.file("db"), std::to_string(id)});
    ASSERT_EQ(child.listen(), 'x');
    // Calls of 1000 scans, each spread over several pages. They start at 10, so the last one, at
    // 39010, is cut to the 990 scans that are left.
    for (uint32_t i = 10; i < kFollowedScans; i += 1000)
        ASSERT_EQ(writeScans(w, i, std::min<uint32_t>(1000, kFollowedScans - i)), S_OK);
    // The child ends with 0 only after a pass that found all scans. The parent then checks the
    // stored pages itself, times and headers included.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(expectScansInOrder(subtrace), kFollowedScans);
}

} // namespace
