// The event reader: records back with their stored times across pages and
// time forms, following a writer (here and in another process), seek, the
// reader's attributes and refusals, and damaged pages answered with an error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "database/pagewriter.h"
#include "eventtest.h"
#include "foundation/vardata.h"
#include "streams/loggablereader.h"
#include "support/childprocess.h"
#include "zkcom/pqflex.h"

namespace {

constexpr double kTick = 0.001;

double Seconds(QorTime t) { return t.seconds + t.fraction; }

// Record i of the follow tests: 20 channels that change with i.
BitVector Nth(int i)
{
    BitVector v(20);
    for (uint16_t c = 0; c < 20; ++c)
        *v.at(c) = static_cast<uint8_t>(((i >> (c % 5)) ^ c) & 1);
    return v;
}

QorTime NthTime(int i) { return kEventT0 + 0.01 * i; }

HRESULT CreateEventReader(ISubtrace* subtrace, EventReadable** out)
{
    return LoggableReader<BitVector>::create(subtrace, out);
}

class EventReaderTest : public EventTest {
protected:
    void TearDown() override
    {
        for (EventReadable* r : readers)
            r->Release();
        EventTest::TearDown();
    }
    EventReadable* newReader(uint64_t id)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->openSubtrace(id, &s), S_OK);
        if (!s)
            return nullptr;
        subtraces.push_back(s);
        EventReadable* r = nullptr;
        EXPECT_EQ(CreateEventReader(s, &r), S_OK);
        if (r)
            readers.push_back(r);
        return r;
    }
    void write(EventWritable* w, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            const BitVector v = Nth(i);
            const QorTime t = NthTime(i);
            ASSERT_EQ(w->write(&v, &t), S_OK) << i;
        }
    }
    // Reads records from..to-1 of the Nth sequence.
    void expectRecords(EventReadable* r, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            BitVector v;
            QorTime t{0, 0};
            ASSERT_EQ(r->read(&v, &t), S_OK) << i;
            EXPECT_EQ(Values(v), Values(Nth(i))) << i;
            EXPECT_NEAR(Seconds(t - NthTime(i)), 0.0, kTick) << i;
        }
    }
    std::vector<EventReadable*> readers;
};

TEST_F(EventReaderTest, RecordsComeBackAcrossPagesAndEveryTimeForm)
{
    for (const double precision : {kTick, 0.0}) {
        SCOPED_TRACE(precision);
        uint64_t id = 0;
        EventWritable* w = newWriter(precision, &id, 40);
        ASSERT_NE(w, nullptr);
        std::vector<QorTime> times;
        std::vector<BitVector> values;
        QorTime t = kEventT0;
        for (int i = 0; i < 3000; ++i) {
            // Mostly small steps; a step back below 1.5 ticks, one of 0.25 s,
            // gaps beyond 2^28 and 2^47 ticks.
            const double step = i % 500 == 7 ? -0.0005 : i % 500 == 9 ? -0.25 : i == 1200 ? 1e6 : i == 2400 ? 2e11
                                                                                                           : 0.003 * (i % 7);
            t = t + step;
            BitVector v(40);
            for (uint16_t c = 0; c < 40; ++c)
                *v.at(c) = static_cast<uint8_t>((i / (c + 1)) & 1);
            ASSERT_EQ(w->write(&v, &t), S_OK) << i;
            times.push_back(t);
            values.push_back(v);
        }
        ASSERT_GE(pages(id).size(), 3u);

        EventReadable* r = newReader(id);
        ASSERT_NE(r, nullptr);
        for (size_t i = 0; i < times.size(); ++i) {
            BitVector v;
            QorTime got{0, 0};
            ASSERT_EQ(r->read(&v, &got), S_OK) << i;
            ASSERT_EQ(Values(v), Values(values[i])) << i;
            const double error = std::fabs(Seconds(got - times[i]));
            ASSERT_LE(error, precision == 0 ? 0.0 : 1.5 * kTick + 1e-6) << i;
        }
        BitVector v;
        QorTime got;
        EXPECT_EQ(r->read(&v, &got), QUORVEL_E_NODATA);
        EXPECT_EQ(r->read(&v, &got), QUORVEL_E_NODATA);
    }
}

TEST_F(EventReaderTest, FollowsTheWritersPageUntilAReadFindsNothingNew)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(kTick, &id, 20);
    ASSERT_NE(w, nullptr);
    write(w, 0, 100);
    EventReadable* r = newReader(id);
    ASSERT_NE(r, nullptr);
    expectRecords(r, 0, 100);
    // The 101st record opens a block: seen after the state is read again.
    write(w, 100, 130);
    expectRecords(r, 100, 130);
    BitVector v;
    QorTime t;
    EXPECT_EQ(r->read(&v, &t), QUORVEL_E_NODATA);
    // The page was given back: later records wait for a seek.
    write(w, 130, 140);
    EXPECT_EQ(r->read(&v, &t), QUORVEL_E_NODATA);
    // Between records 129 and 130.
    const QorTime last = NthTime(129) + 0.0001;
    ASSERT_EQ(r->seek(&last), S_OK);
    expectRecords(r, 129, 140);
    EXPECT_EQ(r->read(&v, &t), QUORVEL_E_NODATA);
}

TEST_F(EventReaderTest, SeekStandsOnTheRecordAtOrBeforeTheTime)
{
    uint64_t id = 0;
    // 10000 channels that all change from record to record: three records
    // per page, so pages start at records 0, 3 and 6. Records 4 and 5 share
    // a time; channel 0 tells them apart.
    EventWritable* w = newWriter(kTick, &id, 10000);
    ASSERT_NE(w, nullptr);
    const double at[] = {0, 1, 2, 3, 4, 4, 5, 6, 7};
    for (int i = 0; i < 9; ++i) {
        BitVector v(10000);
        for (uint16_t c = 0; c < 10000; ++c)
            *v.at(c) = static_cast<uint8_t>((c + i) & 1);
        const QorTime t = kEventT0 + at[i];
        ASSERT_EQ(w->write(&v, &t), S_OK);
    }
    ASSERT_EQ(pages(id).size(), 3u);
    EventReadable* r = newReader(id);
    ASSERT_NE(r, nullptr);
    struct Case {
        double seconds;
        int record;
    };
    const Case cases[] = {
        {1.5, 1},  // between two records: the earlier one
        {1, 1},    // a record's exact time
        {2.5, 2},  // after the last record of the found page
        {3, 3},    // a page's start
        {4, 4},    // two records at the time: the first
        {-10, 0},  // before every page
        {100, 8},  // after every record
        {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const QorTime t = kEventT0 + c.seconds;
        ASSERT_EQ(r->seek(&t), S_OK);
        for (int i = c.record; i < 9; ++i) {
            BitVector v;
            QorTime got;
            ASSERT_EQ(r->read(&v, &got), S_OK) << i;
            EXPECT_EQ(*v.at(0), i & 1) << i;
            EXPECT_EQ(got, kEventT0 + at[i]) << i;
        }
        BitVector v;
        QorTime got;
        EXPECT_EQ(r->read(&v, &got), QUORVEL_E_NODATA);
    }
}

TEST_F(EventReaderTest, AttributesInterfacesAndRefusals)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(0.02, &id);
    ASSERT_NE(w, nullptr);
    EventReadable* empty = newReader(id);
    ASSERT_NE(empty, nullptr);
    BitVector v;
    QorTime t;
    EXPECT_EQ(empty->read(&v, &t), QUORVEL_E_NODATA);
    EXPECT_EQ(empty->seek(&kEventT0), QUORVEL_E_NODATA);
    write(w, 0, 3);

    EventReadable* r = newReader(id);
    ASSERT_NE(r, nullptr);
    IFlexData* value = nullptr;
    ASSERT_EQ(r->getAttribute("timePrecision", &value), S_OK);
    double precision = 0;
    EXPECT_EQ(value->GetF64(&precision), S_OK);
    EXPECT_EQ(precision, 0.02);
    value->Release();
    ASSERT_EQ(r->getAttribute("nPages", &value), S_OK);
    int32_t count = 0;
    EXPECT_EQ(value->GetI32(&count), S_OK);
    EXPECT_EQ(count, 1);
    value->Release();
    ASSERT_EQ(r->getAttribute(nullptr, &value), S_OK);
    EXPECT_EQ(IFlexDataPtr(value).GetAttribute("nPages").GetI32(), 1);
    EXPECT_EQ(IFlexDataPtr(value).GetAttribute("numChannels").GetI32(), 3);
    value->Release();
    value = nullptr;
    EXPECT_EQ(r->getAttribute("absent", &value), QUORVEL_E_NOTFOUND);
    EXPECT_EQ(value, nullptr);

    void* same = nullptr;
    EXPECT_EQ(r->QueryInterface(IID_ILoggableReadableBitVector, &same), S_OK);
    EXPECT_EQ(same, r);
    r->Release();
    EXPECT_EQ(r->QueryInterface(IID_ILoggableWritableBitVector, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);

    EventReadable* untouched = r;
    ForeignSubtrace foreign;
    EXPECT_EQ(CreateEventReader(&foreign, &untouched), E_INVALIDARG);
    EXPECT_EQ(CreateEventReader(nullptr, &untouched), E_INVALIDARG);
    ITrace* writeOnly = nullptr;
    ASSERT_EQ(db->openTrace(u"events", QUORVEL_OPEN_WRITE, nullptr, &writeOnly), S_OK);
    ISubtrace* s = nullptr;
    ASSERT_EQ(writeOnly->openSubtrace(id, &s), S_OK);
    EXPECT_EQ(CreateEventReader(s, &untouched), E_ACCESSDENIED);
    EXPECT_EQ(untouched, r);
    s->Release();
    writeOnly->Release();
}

// The pages of a DAQ stream are no event pages: a reader over one would hand
// out its scans decoded as records.
TEST_F(EventReaderTest, OnlyEventSubtracesAreRead)
{
    for (int16_t type : {2, 3, 4, 6}) {
        SCOPED_TRACE(type);
        Subtrace* s = newSubtrace();
        IFlexDataPtr set;
        set.Attach(new CPqFlex);
        set->SetF64(1.0);
        PageWriter pages;
        const QorTime lifespan{0, 0};
        pages.initialize(s, &kEventT0, type, &lifespan, set.Get());
        uint32_t offset = 0, end = 0;
        pages.newPage(kEventT0, &offset, &end);
        std::vector<uint8_t> scans(1200, 0x5A);
        const CommitItem item{offset, uint32_t(scans.size()), scans.data()};
        const uint32_t state[4] = {offset + uint32_t(scans.size()), 100, 0, 0};
        pages.commit(state, 1, &item, kEventT0);

        EventReadable* untouched = nullptr;
        EXPECT_EQ(CreateEventReader(s, &untouched), QUORVEL_E_BADSTREAMTYPE);
        EXPECT_EQ(untouched, nullptr);
    }
    // A subtrace that no writer has begun has no stream to read yet.
    EventReadable* untouched = nullptr;
    EXPECT_EQ(CreateEventReader(newSubtrace(), &untouched), QUORVEL_E_NOTINITIALIZED);
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(EventReaderTest, ADamagedPageAnswersAnErrorAndTheNextPageIsRead)
{
    // Offsets in the first page: prologue 76, first block at 86 with its key
    // record (header, time 00, 14 00, three bytes) and delta records of a
    // one-byte time and a three-byte full form.
    struct Damage {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    const Damage damages[] = {
        {"time field of no form", 86 + 10, {0x1F}},
        {"block longer than the data", 86, {0xFF, 0x0F}},
        {"block bytes shorter than a key record", 86 + 2, {0x02, 0x00}},
        {"bit vector longer than the data", 86 + 5, {0xFF, 0xFF}},
        {"data start off the page", 4, {0xFF, 0xFF, 0, 0}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        uint64_t id = 0;
        EventWritable* w = newWriter(kTick, &id, 20);
        ASSERT_NE(w, nullptr);
        // Two pages: about 800 records of 4 bytes fill the first.
        for (int i = 0; i < 1200; ++i) {
            BitVector v(20);
            *v.at(static_cast<uint16_t>(i % 20)) = 1;
            const QorTime t = kEventT0 + 0.001 * i;
            ASSERT_EQ(w->write(&v, &t), S_OK);
        }
        const std::vector<SMPage> list = pages(id);
        ASSERT_EQ(list.size(), 2u);
        {
            std::FILE* f = std::fopen(db->pageManager().dataFilePath(list[0].dataFileNumber).c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, static_cast<long>(PageOffset(list[0].pageIndex) + d.offset), SEEK_SET);
            std::fwrite(d.bytes.data(), 1, d.bytes.size(), f);
            std::fclose(f);
        }
        EventReadable* r = newReader(id);
        ASSERT_NE(r, nullptr);
        HRESULT hr = S_OK;
        int n = 0;
        BitVector v;
        QorTime t;
        while ((hr = r->read(&v, &t)) == S_OK && n < 2000)
            ++n;
        EXPECT_EQ(hr, E_FAIL);
        // The damaged page is given back; the next read takes the second.
        const uint32_t second = StateOf(list[1]).pageRecords;
        int rest = 0;
        while (r->read(&v, &t) == S_OK)
            ++rest;
        EXPECT_EQ(rest, static_cast<int>(second));
        EXPECT_EQ(t, kEventT0 + 0.001 * 1199);
    }
}

TEST_F(EventReaderTest, ADamagedPageStateAnswersAnError)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(kTick, &id, 20);
    ASSERT_NE(w, nullptr);
    write(w, 0, 10);
    EventReadable* r = newReader(id);
    ASSERT_NE(r, nullptr);
    {
        MutexLock lock(db);
        const SMSubtrace* s = static_cast<Trace*>(trace)->findSubtrace(id);
        SMPage& page = *db->pageById().begin(s->pageByIdTree);
        const uint32_t beyond = 5000;
        std::memcpy(page.pageState, &beyond, 4);
    }
    BitVector v;
    QorTime t;
    EXPECT_EQ(r->read(&v, &t), E_FAIL);
    EXPECT_EQ(r->read(&v, &t), QUORVEL_E_NODATA);
}

// The first page holds several hundred records: the rest needs a second.
constexpr int kTotal = 1500;

// The event subtrace args[1] of trace "events" in the database of args[0]
// read as the parent writes it: records 0 to 50, when told to 150, when
// told again to kTotal on a second page.
CHILD_MAIN(FollowTheEventWriter)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    const uint64_t id = std::stoull(args.at(1));
    if (!mine)
        return 10;
    ITrace* t = nullptr;
    if (mine->openTrace(u"events", QUORVEL_OPEN_READ, nullptr, &t) != S_OK)
        return 11;
    ISubtrace* s = nullptr;
    if (t->openSubtrace(id, &s) != S_OK)
        return 12;
    EventReadable* r = nullptr;
    if (CreateEventReader(s, &r) != S_OK)
        return 13;
    auto expect = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            BitVector v;
            QorTime time;
            if (r->read(&v, &time) != S_OK)
                return false;
            if (Values(v) != Values(Nth(i)) || std::fabs(Seconds(time - NthTime(i))) > kTick)
                return false;
        }
        return true;
    };
    BitVector v;
    QorTime time;
    if (!expect(0, 50))
        return 20;
    self.tell();
    self.hear(); // records 50 to 149 are in
    if (!expect(50, 150))
        return 21;
    if (r->read(&v, &time) != QUORVEL_E_NODATA)
        return 22;
    self.tell();
    self.hear(); // the rest, on a second page
    if (r->read(&v, &time) != QUORVEL_E_NODATA)
        return 23;
    const QorTime last = NthTime(149) + 0.0001;
    if (r->seek(&last) != S_OK || !expect(149, kTotal))
        return 24;
    if (r->read(&v, &time) != QUORVEL_E_NODATA)
        return 25;
    r->Release();
    s->Release();
    t->Release();
    mine->Release();
    return 0;
}

TEST_F(EventReaderTest, AReaderInAnotherProcessFollowsTheWriter)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(kTick, &id, 20);
    ASSERT_NE(w, nullptr);
    write(w, 0, 50);
    ChildProcess child(FollowTheEventWriter, {dir, std::to_string(id)});
    ASSERT_EQ(child.listen(), 'x');
    write(w, 50, 150);
    child.say();
    ASSERT_EQ(child.listen(), 'x');
    write(w, 150, kTotal);
    ASSERT_GE(pages(id).size(), 2u);
    child.say();
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
