// The raw reader chain: page source, raw-indirect filter and raw filter,
// through the body of NewRawReader as a host sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "database/pagemanager.h"
#include "platform/sharedfile.h"
#include "readertest.h"
#include "support/childprocess.h"

namespace {

using namespace reader_test;

constexpr uint32_t kScan = 12;
constexpr double kDeltaT = 0.5;
const QorTime kT0{1000, 0.25};

IRawReadable* NewReader(ISubtrace* subtrace)
{
    IRawReadable* reader = nullptr;
    EXPECT_EQ(DaqRawReader::create(subtrace, &reader), S_OK);
    return reader;
}

int32_t IntAttribute(IRawReadable* reader, const char* name)
{
    IFlexData* value = nullptr;
    EXPECT_EQ(reader->getAttribute(name, &value), S_OK);
    int32_t n = -1;
    if (value) {
        EXPECT_EQ(value->GetI32(&n), S_OK);
        value->Release();
    }
    return n;
}

// Scan indexes of consecutive scans in bytes.
std::vector<uint32_t> Indexes(const std::vector<unsigned char>& bytes)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i + kScan <= bytes.size(); i += kScan)
        out.push_back(ScanIndex(bytes.data() + i));
    return out;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t count)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(first + i);
    return out;
}

using RawReader = ReaderTest;

TEST_F(RawReader, ThreeScansComeBackWholeThenNoData)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(3);
    IRawReadable* reader = NewReader(s);

    unsigned char buf[64];
    uint32_t n = 99;
    // A buffer shorter than a scan and a missing count consume nothing.
    EXPECT_EQ(reader->read(buf, kScan - 1, 0, &n), QUORVEL_E_NODATA);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, nullptr), E_INVALIDARG);

    ASSERT_EQ(reader->read(buf, 36, 0, &n), S_OK);
    EXPECT_EQ(n, 36u);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 36), ScanBytes(0, 3, kScan));
    n = 99;
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), QUORVEL_E_NODATA);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reader->Release(), 0u);
    // Every hold the reader took went back: only the writer's stays.
    EXPECT_EQ(holders(s), std::vector<uint32_t>{1});
}

TEST_F(RawReader, OneReadCrossesPagesAndShortBuffersStayOnScans)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(335); // one at a time: 334 in the first page, 1 in the second
    IRawReadable* reader = NewReader(s);
    EXPECT_EQ(IntAttribute(reader, "nPages"), 2);
    EXPECT_EQ(IntAttribute(reader, "nScans"), 335);

    std::vector<unsigned char> buf(335 * kScan + 100);
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), S_OK);
    EXPECT_EQ(n, 335 * kScan);
    buf.resize(n);
    EXPECT_EQ(buf, ScanBytes(0, 335, kScan));

    // Buffers of 2.5 scans deliver 2 scans each and lose nothing.
    ASSERT_EQ(reader->seek(kT0), S_OK);
    std::vector<uint32_t> seen;
    unsigned char small[30];
    while (reader->read(small, sizeof small, 0, &n) == S_OK) {
        EXPECT_EQ(n % kScan, 0u);
        for (uint32_t i = 0; i < n; i += kScan)
            seen.push_back(ScanIndex(small + i));
    }
    EXPECT_EQ(seen, Range(0, 335));
    reader->Release();
}

TEST_F(RawReader, PagesOfTwoDataFilesWhileThePoolsGrow)
{
    constexpr uint32_t kWhole = 4020; // one scan fills a page body
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kWhole, kDeltaT, kT0);
    log.write(100);
    IRawReadable* reader = NewReader(s);
    std::vector<unsigned char> buf(kWhole * 300);
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf.data(), 50 * kWhole, 0, &n), S_OK);
    ASSERT_EQ(n, 50 * kWhole);
    // More pages than the new page pools hold, and a second data file.
    log.write(200);
    ASSERT_TRUE(std::filesystem::exists(file("qvd00002.qvd")));
    ASSERT_EQ(reader->read(buf.data() + n, static_cast<uint32_t>(buf.size()) - n, 0, &n), S_OK);
    EXPECT_EQ(n, 250 * kWhole);
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(ScanIndex(buf.data() + size_t(i) * kWhole), i) << i;
    EXPECT_EQ(IntAttribute(reader, "nPages"), 300);
    reader->Release();
    const std::vector<uint32_t> held = holders(s);
    EXPECT_EQ(std::count(held.begin(), held.end(), 0u), 299);
    EXPECT_EQ(held.back(), 1u);
}

TEST_F(RawReader, SeekStartsOnTheScanAtOrBeforeTheTime)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(340); // pages of 334 and 6 scans
    IRawReadable* reader = NewReader(s);
    struct Case {
        QorTime t;
        std::vector<uint32_t> expected;
    } cases[] = {
        {kT0 + 2.5 * kDeltaT, Range(2, 338)},               // third scan of the first page
        {log.timeOf(334) + 2.5 * kDeltaT, Range(336, 4)},   // third scan of the second page
        {log.timeOf(333) + 0.5 * kDeltaT, Range(333, 7)},   // after a page's last scan
        {log.timeOf(334), Range(334, 6)},                   // a page's start
        {QorTime{kT0.seconds - 100, 0}, Range(0, 340)},     // before all pages
        {log.timeOf(339), Range(339, 1)},                   // the last scan
        {log.timeOf(400), {}},                              // past the last scan
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t.seconds + c.t.fraction);
        ASSERT_EQ(reader->seek(c.t), S_OK);
        EXPECT_EQ(Indexes(readAll(reader, 1000 * kScan)), c.expected);
    }
    reader->Release();
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 1}));
}

TEST_F(RawReader, SeekAheadOfTheWriterCountsFromThePageStart)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(3);
    IRawReadable* reader = NewReader(s);
    ASSERT_EQ(reader->seek(log.timeOf(10)), S_OK);
    log.write(337); // the sought page fills up, a second one follows
    EXPECT_EQ(Indexes(readAll(reader)), Range(10, 330));
    reader->Release();
}

TEST_F(RawReader, ASubtraceWithoutPages)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    IRawReadable* reader = NewReader(s);
    unsigned char buf[36];
    uint32_t n = 1;
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), QUORVEL_E_NODATA);
    EXPECT_EQ(reader->seek(kT0), QUORVEL_E_NODATA);
    EXPECT_EQ(IntAttribute(reader, "nScans"), 0);
    EXPECT_EQ(IntAttribute(reader, "nPages"), 0);
    // Pages linked after the source reached its end are seen after a seek.
    log.write(4);
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), QUORVEL_E_NODATA);
    ASSERT_EQ(reader->seek(kT0), S_OK);
    EXPECT_EQ(Indexes(readAll(reader)), Range(0, 4));
    reader->Release();
}

TEST_F(RawReader, FactoryRefusesWhatItCannotRead)
{
    ISubtrace* fresh = newSubtrace();
    ISubtrace* events = newSubtrace();
    ScanLog eventLog(events, kScan, kDeltaT, kT0, 5);
    ISubtrace* raw = newSubtrace();
    ScanLog rawLog(raw, kScan, kDeltaT, kT0, 2);
    IRawReadable* reader = reinterpret_cast<IRawReadable*>(0x1);
    EXPECT_EQ(DaqRawReader::create(fresh, &reader), QUORVEL_E_NOTINITIALIZED);
    EXPECT_EQ(DaqRawReader::create(events, &reader), QUORVEL_E_BADSTREAMTYPE);
    EXPECT_EQ(reader, reinterpret_cast<IRawReadable*>(0x1));
    EXPECT_EQ(DaqRawReader::create(nullptr, &reader), E_INVALIDARG);
    EXPECT_EQ(DaqRawReader::create(raw, nullptr), E_INVALIDARG);
    ForeignSubtrace foreign;
    EXPECT_EQ(DaqRawReader::create(&foreign, &reader), E_INVALIDARG);
    ASSERT_EQ(DaqRawReader::create(raw, &reader), S_OK);
    void* same = nullptr;
    EXPECT_EQ(reader->QueryInterface(IID_IRawReadable, &same), S_OK);
    EXPECT_EQ(same, reader);
    EXPECT_EQ(reader->QueryInterface(IID_ISubtrace, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);
    reader->Release();
    EXPECT_EQ(reader->Release(), 0u);
}

TEST_F(RawReader, TraceNotOpenedForReading)
{
    ITrace* writeOnly = nullptr;
    ASSERT_EQ(db->openTrace(u"w", QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr, &writeOnly), S_OK);
    ISubtrace* s = nullptr;
    ASSERT_EQ(writeOnly->newSubtrace(&s, nullptr), S_OK);
    {
        ScanLog log(s, kScan, kDeltaT, kT0);
        log.write(3);
        IRawReadable* reader = nullptr;
        EXPECT_EQ(DaqRawReader::create(s, &reader), E_ACCESSDENIED);
    }
    s->Release();
    writeOnly->Release();
}

TEST_F(RawReader, AttributesOfTheChain)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(10);
    log.startPage(); // linked, nothing committed yet
    IRawReadable* reader = NewReader(s);
    EXPECT_EQ(IntAttribute(reader, "nPages"), 2);
    // The empty page holds no count: it stands in the page before.
    EXPECT_EQ(IntAttribute(reader, "nScans"), 10);
    EXPECT_EQ(IntAttribute(reader, "bytesPerScan"), 12);
    IFlexData* value = nullptr;
    EXPECT_EQ(reader->getAttribute("npages", &value), QUORVEL_E_NOTFOUND);
    if (value)
        value->Release();
    value = nullptr;
    ASSERT_EQ(reader->getAttribute(nullptr, &value), S_OK);
    IFlexDataPtr set;
    set.Attach(value);
    EXPECT_EQ(set.GetAttribute("nScans").GetI32(), 10);
    EXPECT_EQ(set.GetAttribute("nPages").GetI32(), 2);
    EXPECT_EQ(set.GetAttribute("t0Seconds").GetF64(), kT0.seconds);
    EXPECT_EQ(set.GetAttribute("streamType").GetI32(), 3);
    EXPECT_EQ(reader->getAttribute("nScans", nullptr), E_INVALIDARG);
    // The page without a commit yields nothing and is passed by.
    EXPECT_EQ(Indexes(readAll(reader)), Range(0, 10));
    reader->Release();
}

// The fixture's helpers for the functions of children.
struct ReaderAccess : ReaderTest {
    using ReaderTest::readAll;
};

// The subtrace args[1] of trace "t" in the database of args[0] read as the
// parent writes it: its 5 scans, when told the 10 more in the same page,
// when told again nothing until a seek from the start reads all 20.
CHILD_MAIN(FollowTheRawWriter)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    const uint64_t id = std::stoull(args.at(1));
    if (!mine)
        return 1;
    ITrace* t = nullptr;
    if (mine->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &t) != S_OK)
        return 2;
    ISubtrace* sub = nullptr;
    if (t->openSubtrace(id, &sub) != S_OK)
        return 3;
    IRawReadable* reader = nullptr;
    if (DaqRawReader::create(sub, &reader) != S_OK)
        return 4;
    int code = 0;
    // Exactly the scans there are: the reader has not yet looked for more.
    std::vector<unsigned char> first(5 * kScan);
    uint32_t got = 0;
    if (reader->read(first.data(), 5 * kScan, 0, &got) != S_OK || Indexes(first) != Range(0, 5))
        code = 5;
    self.tell();
    self.hear(); // ten more scans in the same page
    std::vector<uint32_t> seen = Indexes(ReaderAccess::readAll(reader, 7 * kScan));
    if (code == 0 && seen != Range(5, 10))
        code = 6;
    // No growth found: the page was given back, later scans wait for a seek.
    self.tell();
    self.hear();
    unsigned char buf[kScan];
    uint32_t n = 0;
    if (code == 0 && reader->read(buf, kScan, 0, &n) != QUORVEL_E_NODATA)
        code = 7;
    if (code == 0 && (reader->seek(kT0) != S_OK || Indexes(ReaderAccess::readAll(reader)) != Range(0, 20)))
        code = 8;
    reader->Release();
    sub->Release();
    t->Release();
    mine->Release();
    return code;
}

TEST_F(RawReader, AReaderInAnotherProcessFollowsTheWriter)
{
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(5);
    ChildProcess child(FollowTheRawWriter, {dir, std::to_string(id)});
    ASSERT_EQ(child.listen(), 'x');
    log.write(10);
    child.say();
    ASSERT_EQ(child.listen(), 'x');
    log.write(5);
    child.say();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(holders(s), std::vector<uint32_t>{1});
}

// Start of the oldest page the subtrace has left; {-1, 0} when it cannot be
// had.
QorTime OldestStart(IRawReadable* reader)
{
    QorTime t{-1, 0};
    for (auto [name, field] : {std::pair{"t0Seconds", &t.seconds}, std::pair{"t0Fraction", &t.fraction}}) {
        IFlexData* value = nullptr;
        if (reader->getAttribute(name, &value) != S_OK)
            return QorTime{-1, 0};
        const HRESULT hr = value->GetF64(field);
        value->Release();
        if (hr != S_OK)
            return QorTime{-1, 0};
    }
    return t;
}

// The subtrace args[1] of trace "t" in the database of args[0] read while the
// parent logs args[2] scans one at a time: every scan read whole and in
// order, the reader seeking on where it met the end, until all have come.
// With args[3], the first buffer is read before the parent is told to go on.
// At the end the reader holds no page until the read after its seek, so a
// lifespan purge may free the scans sought meanwhile: that read may then
// start further on, but only at the oldest scan the subtrace has left.
CHILD_MAIN(ReadWhileTheWriterLogs)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    const uint64_t id = std::stoull(args.at(1));
    const uint32_t total = static_cast<uint32_t>(std::stoul(args.at(2)));
    ITrace* t = nullptr;
    ISubtrace* sub = nullptr;
    IRawReadable* reader = nullptr;
    if (!mine || mine->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &t) != S_OK || t->openSubtrace(id, &sub) != S_OK ||
        DaqRawReader::create(sub, &reader) != S_OK)
        return 1;
    const bool readFirst = args.size() > 3;
    if (!readFirst)
        self.tell();
    int code = 0;
    uint32_t next = 0;
    std::vector<unsigned char> buf(1000 * kScan);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool told = !readFirst;
    // The reader met the end and sought: it has held no page since.
    bool sought = false;
    // No scan older than index is left: a purge frees the oldest pages
    // first, and the oldest start only moves on.
    auto nothingOlderLeft = [&](uint32_t index) { return !(OldestStart(reader) < kT0 + index * kDeltaT); };
    while (code == 0 && next < total) {
        if (!told && next > 0) {
            self.tell();
            told = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            code = 2;
            break;
        }
        uint32_t n = 0;
        const HRESULT hr = reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n);
        if (hr == QUORVEL_E_NODATA) {
            // At the end the reader waits for a seek; it lands on the scan
            // at or before the time.
            if (reader->seek(kT0 + next * kDeltaT) != S_OK)
                code = 3;
            sought = true;
            continue;
        }
        if (hr != S_OK || n % kScan != 0) {
            code = 4;
            break;
        }
        for (uint32_t i = 0; i < n; i += kScan) {
            const uint32_t index = ScanIndex(buf.data() + i);
            if (!std::equal(buf.begin() + i, buf.begin() + i + kScan, ScanBytes(index, 1, kScan).begin()))
                code = 5;
            // Only the first scan after a seek at the end may lie past the
            // one sought, and only when the scans between went to a purge.
            else if (index > next && !(sought && i == 0 && nothingOlderLeft(index)))
                code = 5;
            else if (index >= next)
                next = index + 1;
        }
        sought = false;
    }
    reader->Release();
    sub->Release();
    t->Release();
    mine->Release();
    return code;
}

TEST_F(RawReader, AReaderInAnotherProcessReadsEveryScanWholeWhileTheWriterFillsPages)
{
    constexpr uint32_t kTotal = 3000; // nine pages
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(1);
    ChildProcess child(ReadWhileTheWriterLogs, {dir, std::to_string(id), std::to_string(kTotal)});
    ASSERT_EQ(child.listen(), 'x');
    log.write(kTotal - 1);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(holders(s).back(), 1u);
}

// The writer purges pages older than about two pages' time while a reader in
// another process follows it: the reader's hold stops the purge before the
// pages it has yet to read, and what it reads is whole and in order. Where
// the reader met the end it held no page, and the purge may have freed the
// scans it then sought.
TEST_F(RawReader, APurgeInTheWritersProcessFreesNoPageAReaderInAnotherProcessHasYetToRead)
{
    constexpr uint32_t kTotal = 3000; // nine pages of 167 s each
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    ScanLog log(s, kScan, kDeltaT, kT0, 3, QorTime{400, 0});
    log.write(1000);
    ChildProcess child(ReadWhileTheWriterLogs, {dir, std::to_string(id), std::to_string(kTotal), "first"});
    ASSERT_EQ(child.listen(), 'x');
    log.write(kTotal - 1000);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(holders(s).back(), 1u);
}

// The subtrace args[1] of trace "t" in the database of args[0], args[2]
// scans in all: the first args[3] are read, the parent is told, and once it
// says so the rest must come whole and in order.
CHILD_MAIN(ReadOnOnceTheWriterLoggedOn)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    const uint64_t id = std::stoull(args.at(1));
    const uint32_t total = static_cast<uint32_t>(std::stoul(args.at(2)));
    const uint32_t first = static_cast<uint32_t>(std::stoul(args.at(3)));
    ITrace* t = nullptr;
    ISubtrace* sub = nullptr;
    IRawReadable* reader = nullptr;
    if (!mine || mine->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &t) != S_OK || t->openSubtrace(id, &sub) != S_OK ||
        DaqRawReader::create(sub, &reader) != S_OK)
        return 1;
    int code = 0;
    std::vector<unsigned char> buf(size_t(total + 1) * kScan);
    uint32_t n = 0;
    if (reader->read(buf.data(), first * kScan, 0, &n) != S_OK || n != first * kScan)
        code = 2;
    self.tell();
    self.hear();
    for (uint32_t m = 0; code == 0 && reader->read(buf.data() + n, static_cast<uint32_t>(buf.size()) - n, 0, &m) == S_OK;)
        n += m;
    buf.resize(n);
    if (code == 0 && buf != ScanBytes(0, total, kScan))
        code = 3;
    reader->Release();
    sub->Release();
    t->Release();
    mine->Release();
    return code;
}

// A reader in another process that has read only part of the first page
// keeps it held: the writer logs on far past the lifespan, and its purge
// frees none of the pages the reader has yet to read.
TEST_F(RawReader, AReaderInAnotherProcessBehindThePurgeKeepsEveryPageItHasYetToRead)
{
    constexpr uint32_t kTotal = 3000; // nine pages of 167 s each
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    ScanLog log(s, kScan, kDeltaT, kT0, 3, QorTime{400, 0});
    log.write(1000);
    ChildProcess child(ReadOnOnceTheWriterLoggedOn, {dir, std::to_string(id), std::to_string(kTotal), "100"});
    ASSERT_EQ(child.listen(), 'x');
    log.write(kTotal - 1000); // without the hold, pages 0 to 5 would go
    EXPECT_EQ(holders(s).size(), 9u);
    child.say();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(holders(s).back(), 1u);
}

TEST_F(RawReader, DamagedPagesFailWithoutReadingOutsideTheMapping)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(400); // pages of 334 and 66 scans
    struct Case {
        const char* what;
        uint32_t usedEnd;
        uint16_t pageIndex;
        bool shortFile; // the data file cut to 100 pages
    } cases[] = {
        {"used end past the page", 5000, 0, false},
        {"used end inside the header", 40, 0, false},
        {"used end off a scan boundary", 76 + 10 * kScan + 5, 0, false},
        {"page index past the file", 0, 300, false},
#ifndef _WIN32
        // Windows refuses to cut a file that the writer's view maps.
        {"page past the end of a short file", 0, 200, true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t savedEnd = 0;
        uint16_t savedIndex = 0;
        auto firstPage = [&]() -> SMPage& {
            return *static_cast<Subtrace*>(s)->firstPage();
        };
        {
            MutexLock lock(db);
            std::memcpy(&savedEnd, firstPage().pageState, 4);
            savedIndex = firstPage().pageIndex;
            if (c.usedEnd)
                std::memcpy(firstPage().pageState, &c.usedEnd, 4);
            if (c.pageIndex)
                firstPage().pageIndex = c.pageIndex;
        }
        if (c.shortFile)
            std::filesystem::resize_file(file("qvd00001.qvd"), 100 * kPageSize);
        IRawReadable* reader = NewReader(s);
        unsigned char buf[kScan * 10];
        uint32_t n = 0;
        EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), E_FAIL);
        EXPECT_EQ(n, 0u);
        // The damaged page was given back; reading goes on with the next.
        EXPECT_EQ(Indexes(readAll(reader)), Range(334, 66));
        reader->Release();
        {
            MutexLock lock(db);
            std::memcpy(firstPage().pageState, &savedEnd, 4);
            firstPage().pageIndex = savedIndex;
        }
        if (c.shortFile)
            std::filesystem::resize_file(file("qvd00001.qvd"), kDataFileSize);
        EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 1}));
    }
}

TEST_F(RawReader, ASoughtPageShorterThanItsSkipFillsNoMoreThanTheBuffer)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(400); // pages of 334 and 66 scans
    {
        // The first page now ends after 10 scans, far before the sought one.
        MutexLock lock(db);
        const uint32_t usedEnd = 76 + 10 * kScan;
        std::memcpy(static_cast<Subtrace*>(s)->firstPage()->pageState, &usedEnd, 4);
    }
    IRawReadable* reader = NewReader(s);
    ASSERT_EQ(reader->seek(log.timeOf(300)), S_OK);
    constexpr uint32_t kGuard = 4096;
    std::vector<unsigned char> buf(kScan + kGuard, 0xEE);
    uint32_t n = 0;
    // The sought page has no scan left; reading goes on with the next page
    // from its first scan, one buffer at a time.
    std::vector<uint32_t> seen;
    while (reader->read(buf.data(), kScan, 0, &n) == S_OK) {
        ASSERT_EQ(n, kScan);
        ASSERT_EQ(std::count(buf.begin() + kScan, buf.end(), 0xEE), kGuard);
        seen.push_back(ScanIndex(buf.data()));
    }
    EXPECT_EQ(seen, Range(334, 66));
    reader->Release();
}

TEST_F(RawReader, APageThatGrowsOffAScanBoundaryIsDamaged)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(3);
    IRawReadable* reader = NewReader(s);
    unsigned char buf[kScan * 3]; // filled without looking past the page's end
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf, sizeof buf, 0, &n), S_OK);
    EXPECT_EQ(n, 3 * kScan);
    {
        // Two whole scans and five bytes more than before.
        MutexLock lock(db);
        const uint32_t usedEnd = 76 + 5 * kScan + 5;
        std::memcpy(static_cast<Subtrace*>(s)->firstPage()->pageState, &usedEnd, 4);
    }
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), E_FAIL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), QUORVEL_E_NODATA);
    reader->Release();
    EXPECT_EQ(holders(s), std::vector<uint32_t>{1});
}

TEST_F(RawReader, ADamagedStepOfThePageSourceKeepsNoHold)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(400); // two pages
    uint32_t node = 0;
    uint32_t saved = 0;
    auto right = [&]() -> uint32_t& { return db->pageByTime().pool().slots().node(node)->right; };
    {
        MutexLock lock(db);
        const SMSubtrace* r = static_cast<Subtrace*>(s)->record();
        node = db->pageByTime().begin(r->pageByTimeTree).index();
        saved = right();
        right() = 0x7FFFFFFF; // the step past the first page leaves the pool
    }
    IRawReadable* reader = NewReader(s);
    unsigned char buf[kScan];
    uint32_t n = 0;
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), E_FAIL);
    {
        MutexLock lock(db);
        right() = saved;
    }
    // Only the writer's hold on its current page: the failed read kept none.
    EXPECT_EQ(holders(s), (std::vector<uint32_t>{0, 1}));
    reader->Release();
}

TEST_F(RawReader, ScansCopiedBeforeADamagedPageAreDelivered)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(700); // pages of 334, 334 and 32 scans
    {
        MutexLock lock(db);
        const SMSubtrace* r = static_cast<Subtrace*>(s)->record();
        auto second = db->pageByTime().begin(r->pageByTimeTree);
        ++second;
        const uint32_t bad = 5000;
        std::memcpy(db->pageById().valueAt(second->slot).pageState, &bad, 4);
    }
    IRawReadable* reader = NewReader(s);
    std::vector<unsigned char> buf(700 * kScan);
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), S_OK);
    EXPECT_EQ(n, 334 * kScan);
    EXPECT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), E_FAIL);
    EXPECT_EQ(Indexes(readAll(reader)), Range(668, 32));
    reader->Release();
}

// A page's header is read with the tail of the page before it when that
// tail is short, apart from it when it is long; either way one read goes on
// across sound pages, and a header that names another data start is damage.
TEST_F(RawReader, TheHeaderOfEachPageOfOneReadIsChecked)
{
    struct Case {
        const char* what;
        uint32_t firstScans; // the first page cut to this many scans; 0: whole
        bool damagedSecond;  // the second page's header names another data start
    } cases[] = {
        {"short tail, sound header", 0, false},
        {"short tail, damaged header", 0, true},
        {"long tail, sound header", 10, false},
        {"long tail, damaged header", 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ISubtrace* s = newSubtrace();
        ScanLog log(s, kScan, kDeltaT, kT0);
        log.write(700); // pages of 334, 334 and 32 scans
        uint16_t dataFile = 0;
        uint16_t second = 0;
        {
            MutexLock lock(db);
            auto page = db->pageByTime().begin(static_cast<Subtrace*>(s)->record()->pageByTimeTree);
            if (c.firstScans) {
                const uint32_t usedEnd = kPageHeaderSize + c.firstScans * kScan;
                std::memcpy(db->pageById().valueAt(page->slot).pageState, &usedEnd, 4);
            }
            ++page;
            dataFile = db->pageById().valueAt(page->slot).dataFileNumber;
            second = db->pageById().valueAt(page->slot).pageIndex;
        }
        if (c.damagedSecond) {
            bool created = false;
            int error = 0;
            PlatformFile* data =
                OpenSharedFile(file(DataFileName(dataFile).c_str()).c_str(), false, &created, &error);
            ASSERT_NE(data, nullptr);
            const uint32_t dataStart = kPageHeaderSize + kScan;
            EXPECT_TRUE(WriteSharedFile(data, uint64_t{second} * kPageSize + offsetof(PageHeader, dataStart),
                                        &dataStart, sizeof dataStart));
            CloseSharedFile(data);
        }
        std::vector<uint32_t> first = Range(0, c.firstScans ? c.firstScans : 334);
        if (!c.damagedSecond) {
            const std::vector<uint32_t> rest = Range(334, 366);
            first.insert(first.end(), rest.begin(), rest.end());
        }
        IRawReadable* reader = NewReader(s);
        std::vector<unsigned char> buf(700 * kScan);
        uint32_t n = 0;
        ASSERT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), S_OK);
        EXPECT_EQ(Indexes(std::vector<unsigned char>(buf.begin(), buf.begin() + n)), first);
        if (c.damagedSecond) {
            EXPECT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), E_FAIL);
            EXPECT_EQ(Indexes(readAll(reader)), Range(668, 32));
        } else {
            EXPECT_TRUE(readAll(reader).empty());
        }
        reader->Release();
    }
}

TEST_F(RawReader, AMissingDataFileIsMappedAgainOnTheNextRead)
{
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kScan, kDeltaT, kT0);
    log.write(3);
    IRawReadable* reader = NewReader(s);
    const std::string data = file("qvd00001.qvd");
    std::filesystem::rename(data, data + ".away");
    unsigned char buf[36];
    uint32_t n = 0;
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), E_FAIL);
    EXPECT_EQ(reader->read(buf, sizeof buf, 0, &n), E_FAIL);
    std::filesystem::rename(data + ".away", data);
    ASSERT_EQ(reader->read(buf, sizeof buf, 0, &n), S_OK);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), ScanBytes(0, 3, kScan));
    reader->Release();
    EXPECT_EQ(holders(s), std::vector<uint32_t>{1});
}

TEST_F(RawReader, APurgedPositionGoesOnWithThePagesLeft)
{
    constexpr uint32_t kBig = 2000; // two scans a page
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kBig, 1.0, kT0, 3, QorTime{3, 0});
    log.write(2); // page 0: scans 0, 1
    IRawReadable* reader = NewReader(s); // positioned on page 0, holding nothing
    log.write(10); // the purge frees the oldest pages, page 0 among them
    const std::vector<uint32_t> left = holders(s);
    ASSERT_LT(left.size(), 6u);
    std::vector<unsigned char> buf(kBig * 20);
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), S_OK);
    ASSERT_EQ(n % kBig, 0u);
    const uint32_t first = 12 - n / kBig;
    EXPECT_EQ(first, 2 * (6 - left.size()));
    for (uint32_t i = 0; i < n / kBig; ++i)
        EXPECT_EQ(ScanIndex(buf.data() + i * kBig), first + i);
    reader->Release();
}


// The page a seek chose may go to a purge before the next read, which then
// starts the page after it: the scans to skip were counted from the start of
// the page that went, and the page read instead starts after the time sought.
TEST_F(RawReader, ASoughtPageThatAPurgeFreesSkipsNothingOfThePageAfterIt)
{
    constexpr uint32_t kBig = 2000; // two scans a page
    ISubtrace* s = newSubtrace();
    ScanLog log(s, kBig, 1.0, kT0, 3, QorTime{3, 0});
    log.write(4); // page 0: scans 0, 1; page 1: scans 2, 3
    IRawReadable* reader = NewReader(s);
    ASSERT_EQ(reader->seek(log.timeOf(1)), S_OK); // page 0, one scan to skip
    log.write(4); // pages 2 and 3; starting page 3 frees page 0
    ASSERT_EQ(holders(s).size(), 3u);
    std::vector<unsigned char> buf(kBig * 20);
    uint32_t n = 0;
    ASSERT_EQ(reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n), S_OK);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i + kBig <= n; i += kBig)
        got.push_back(ScanIndex(buf.data() + i));
    EXPECT_EQ(got, Range(2, 6));
    reader->Release();
}

} // namespace
