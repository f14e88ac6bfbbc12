// The value reader: scaled, math and raw DAQ streams read back one value and
// time per scan through the body of NewVqtReader, raw scans scaled through
// the scaler cache, and the shapes and arguments it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daqwritertest.h"
#include "readertest.h"
#include "scaling/ravorev.h"
#include "streams/daqvqtreader.h"
#include "streams/daqwriter.h"
#include "streams/scalercache.h"
#include "support/childprocess.h"

namespace {

using namespace reader_test;

// Streams are written through DAQWriter, or a bare PageWriter where the attributes must be odd,
// then read back with DaqVqtReader and compared with numbers computed from the scan index. Scan k
// is due at kT0 + k * kDeltaT, so values and times can be checked from k alone. The VqtReader
// fixture keeps the readers, writers and page writers it makes and frees them in TearDown. Its
// next and readAll copy out what a reader lends, before the following read overwrites it. One test
// continues in a child process, kept in step with the parent by single-character messages.
constexpr QorTime kT0{100, 0};
// A quarter is exact in binary, so k * kDeltaT carries no rounding for the indices used here and
// times can be compared for equality.
constexpr double kDeltaT = 0.25;

// Scan k of a float stream: {k, k + 0.5, -k}.
std::vector<float> FloatScans(uint32_t first, uint32_t count)
{
    // The scans lie one after another in a flat array: FloatScans(1, 2) gives 1, 1.5, -1, 2, 2.5,
    // -2. A nonzero first carries on a stream begun by an earlier write.
    std::vector<float> out;
    for (uint32_t k = first; k < first + count; ++k)
        out.insert(out.end(), {float(k), float(k) + 0.5f, -float(k)});
    return out;
}

// Scan k of a raw stream: samples {k, -k, 2k}.
std::vector<int16_t> RawScans(uint32_t count)
{
    // The index is signed so that -k is a true negative. 2k has to fit 16 bits, which holds for
    // counts up to 16384.
    std::vector<int16_t> out;
    for (int32_t k = 0; k < int32_t(count); ++k)
        out.insert(out.end(), {int16_t(k), int16_t(-k), int16_t(2 * k)});
    return out;
}

// Slope and offset differ by channel, so a scale applied to the wrong channel shows: a sample of 4
// becomes 4, 18 or -3.
const double kSlopes[3] = {1.0, 2.0, 0.5};
const double kOffsets[3] = {0.0, 10.0, -5.0};

// The slopes and offsets come from the arrays above, so channels must not exceed 3.
std::vector<unsigned char> ScalingBlob(int32_t channels)
{
    // The first call passes no buffer and serves to get the size; the second fills a buffer of
    // that size. A result of zero or less gives an empty blob.
    const int32_t size = saveScalesToString(channels, kSlopes, kOffsets, nullptr, 0);
    std::vector<unsigned char> blob(size_t(size > 0 ? size : 0));
    saveScalesToString(channels, kSlopes, kOffsets, blob.data(), size);
    return blob;
}

// A read fills either elements or number and leaves the other as it was, so a test looks at the
// one that fits its reader's channel.
struct Value {
    std::vector<float> elements; // channel -1
    double number = 0;           // one channel
    QorTime time{0, 0};
};

// The fixture owns what newReader, newWriter and shaped make. A test that wants a reader gone
// early calls release, not Release, or TearDown would release it a second time.
class VqtReader : public ReaderTest {
protected:
    // Readers go first, then writers, then page writers, and the base fixture is taken down last,
    // after everything that was made on its subtraces.
    void TearDown() override
    {
        for (IVqtReadable* r : readers)
            r->Release();
        for (IDAQWriter* w : writers)
            w->Release();
        logs.clear();
        ReaderTest::TearDown();
    }

    // A DAQ writer of 3 channels on a fresh subtrace; extra may be null.
    IDAQWriter* newWriter(uint16_t streamType, ISubtrace** subtrace, IFlexData* extra = nullptr,
                          QorTime lifespan = {0, 0}, uint64_t* id = nullptr)
    {
        *subtrace = newSubtrace(id);
        // noBlob holds one zero byte, so streams without scales still pass a non-null pointer and
        // a size of 1. The reference avoids a copy: scalingInfo points into a member that outlives
        // the call.
        const std::vector<unsigned char>& blob = streamType == DAQStreamRaw ? rawBlob : noBlob;
        DAQWriterArguments args =
            ScaledWriterArguments(*subtrace, 3, names, units, kT0, kDeltaT, times, mins, maxs, extra);
        // Three 16-bit samples take 6 bytes, three floats 12.
        args.bytesPerScan = streamType == DAQStreamRaw ? 6 : 12;
        args.scalingInfo = blob.data();
        args.scalingInfoSize = int32_t(blob.size());
        args.streamType = streamType;
        args.lifespan = lifespan;
        IDAQWriter* w = nullptr;
        // The function returns a value, so a failure can't stop it with ASSERT; it is recorded
        // here and the caller gets null.
        EXPECT_EQ(DAQWriter::create(args, &w), S_OK);
        if (w)
            writers.push_back(w);
        return w;
    }

    // A subtrace whose attribute set is exactly set, of streamType.
    ISubtrace* shaped(uint16_t streamType, IFlexData* set)
    {
        // The set goes to PageWriter directly and not through DAQWriter, which lets a test store
        // stream types and shapes that contradict each other. No page is started here.
        ISubtrace* s = newSubtrace();
        auto pages = std::make_unique<PageWriter>();
        const QorTime lifespan{0, 0};
        pages->initialize(s, &kT0, int16_t(streamType), &lifespan, set);
        // The page writer is kept alive with the fixture, and a test that wants to write pages
        // itself finds it as logs.back().
        logs.push_back(std::move(pages));
        return s;
    }

    IVqtReadable* newReader(ISubtrace* s, int32_t channel)
    {
        IVqtReadable* r = nullptr;
        EXPECT_EQ(DaqVqtReader::create(s, channel, &r), S_OK);
        if (r)
            readers.push_back(r);
        return r;
    }
    void release(IVqtReadable* r)
    {
        // Taking the reader off the list first keeps TearDown from releasing it again.
        std::erase(readers, r);
        r->Release();
    }

    // The next value, or false with the code in *hr.
    static bool next(IVqtReadable* r, Value* out, HRESULT* hr = nullptr)
    {
        // The value is lent by the reader: it is copied into out and not released here.
        IFlexData* value = nullptr;
        int32_t quality = 7;
        const HRESULT result = r->read(&value, &quality, &out->time, 0);
        if (hr)
            *hr = result;
        if (result != S_OK)
            return false;
        EXPECT_EQ(quality, 7); // left as the caller set it
        // A reader of channel -1 lends an array with one float per channel; a reader of one
        // channel lends a single number.
        if (value->GetType() == FlexArray) {
            // The vector must have its full size before the copy, since GetScalarArray is given
            // its byte count: 3 elements make 12 bytes.
            out->elements.assign(size_t(value->GetNumElements()), 0);
            EXPECT_EQ(value->GetScalarArray(FlexF32, int32_t(out->elements.size() * 4), out->elements.data(), 0, 0),
                      S_OK);
        } else {
            EXPECT_EQ(value->GetF64(&out->number), S_OK);
        }
        return true;
    }

    static std::vector<Value> readAll(IVqtReadable* r)
    {
        // Reading starts wherever the reader stands, not at the beginning. One Value is reused and
        // copied into the result each time. An end other than QUORVEL_E_NODATA fails the test,
        // while the scans read so far are still returned.
        std::vector<Value> all;
        Value v;
        HRESULT hr = S_OK;
        while (next(r, &v, &hr))
            all.push_back(v);
        EXPECT_EQ(hr, QUORVEL_E_NODATA);
        return all;
    }

    // The names sit in writable arrays because the writer's arguments take char*, not const char*.
    // They are lower case, which matters to the lookup by name below.
    char name0[2] = "a", name1[2] = "b", name2[2] = "c";
    char* names[3] = {name0, name1, name2};
    char* units[3] = {name0, name0, name0};
    double times[3] = {0.001, 0.001, 0.001};
    float mins[3] = {-1, -1, -1};
    float maxs[3] = {1, 1, 1};
    std::vector<unsigned char> rawBlob = ScalingBlob(3);
    std::vector<unsigned char> noBlob = std::vector<unsigned char>(1, 0);
    std::vector<IVqtReadable*> readers;
    std::vector<IDAQWriter*> writers;
    std::vector<std::unique_ptr<PageWriter>> logs;
};

// The attributes hang on a carrier value of 1.0. Nothing is checked, so a caller can ask for no
// channels or for a scan size that doesn't fit them.
IFlexDataPtr Set(uint16_t totalNumChannels, int32_t bytesPerScan)
{
    IFlexDataPtr set;
    set.Attach(new CPqFlex);
    set->SetF64(1.0);
    SetInteger(set, "totalNumChannels", totalNumChannels);
    SetNumber(set, "t0Seconds", kT0.seconds);
    SetNumber(set, "t0Fraction", kT0.fraction);
    SetNumber(set, "deltaT", kDeltaT);
    SetInteger(set, "bytesPerScan", bytesPerScan);
    return set;
}

// Entry i names the input sample that becomes output i. The array is as long as order, so an order
// that is too short is stored too short.
void SetOrder(const IFlexDataPtr& set, std::vector<uint32_t> order)
{
    IFlexDataPtr v;
    v.Attach(new CPqFlex);
    const int32_t dims[1] = {int32_t(order.size())};
    v.SetScalarArray(FlexU32, 1, dims, dims[0], order.data());
    set.SetAttribute("channelOrder", v.Get());
}

// The size is stored apart from the blob, so the two can be made to disagree.
void SetScaling(const IFlexDataPtr& set, const std::vector<unsigned char>& blob, int32_t size)
{
    IFlexDataPtr v;
    v.Attach(new CPqFlex);
    const int32_t dims[1] = {int32_t(blob.size())};
    v.SetScalarArray(FlexU8, 1, dims, dims[0], blob.data());
    set.SetAttribute("scalingInfo", v.Get());
    SetInteger(set, "scalingInfoSize", size);
}

constexpr uint32_t kScans = 1000; // three pages and a part

TEST_F(VqtReader, ScaledAndMathChannelsWithTheirTimesAcrossPages)
{
    for (uint16_t type : {DAQStreamScaled, DAQStreamMath}) {
        SCOPED_TRACE(type);
        ISubtrace* s = nullptr;
        IDAQWriter* w = newWriter(type, &s);
        const std::vector<float> scans = FloatScans(0, kScans);
        // The length is in bytes: 1000 scans of 12 bytes are 12000, more than one page takes, so
        // this single write spreads over several pages.
        ASSERT_EQ(w->write(scans.data(), uint32_t(scans.size() * 4)), S_OK);

        IVqtReadable* r = newReader(s, 1);
        IFlexData* count = nullptr;
        ASSERT_EQ(r->getAttribute("nScans", &count), S_OK);
        int32_t n = 0;
        EXPECT_EQ(count->GetI32(&n), S_OK);
        EXPECT_EQ(n, int32_t(kScans));
        // Unlike the value lent by read, an attribute is handed over with a reference that the
        // caller must release.
        count->Release();
        const std::vector<Value> one = readAll(r);
        ASSERT_EQ(one.size(), kScans);
        for (uint32_t k = 0; k < kScans; ++k) {
            // k + 0.5 is exact in a float at this size, so the widened number matches without a
            // tolerance.
            EXPECT_EQ(one[k].number, double(k) + 0.5) << k;
            EXPECT_EQ(one[k].time, kT0 + k * kDeltaT) << k;
        }
        const std::vector<Value> whole = readAll(newReader(s, -1));
        ASSERT_EQ(whole.size(), kScans);
        for (uint32_t k : {0u, 333u, 334u, 999u})
            EXPECT_EQ(whole[k].elements, FloatScans(k, 1)) << k;
    }
}

TEST_F(VqtReader, TheLentValueIsTheReadersOwnAndHoldsTheLatestScan)
{
    ISubtrace* s = nullptr;
    IDAQWriter* w = newWriter(DAQStreamScaled, &s);
    const std::vector<float> scans = FloatScans(0, 2);
    ASSERT_EQ(w->write(scans.data(), 24), S_OK);
    IVqtReadable* r = newReader(s, 0);
    IFlexData* first = nullptr;
    IFlexData* second = nullptr;
    QorTime t;
    ASSERT_EQ(r->read(&first, nullptr, &t, 0), S_OK);
    ASSERT_EQ(r->read(&second, nullptr, &t, 0), S_OK);
    // Both reads lend the same object. After the second, first shows scan 1 as well, so its number
    // is 1.0 and no longer 0.0. A caller that needs an older value has to copy it before reading
    // on.
    EXPECT_EQ(first, second);
    double v = 0;
    EXPECT_EQ(first->GetF64(&v), S_OK);
    EXPECT_EQ(v, 1.0);
    // The quality pointer may be null, as above, but the value pointer may not.
    EXPECT_EQ(r->read(nullptr, nullptr, &t, 0), E_INVALIDARG);
}

TEST_F(VqtReader, SeekStandsOnTheScanAtOrBeforeTheTime)
{
    ISubtrace* s = nullptr;
    IDAQWriter* w = newWriter(DAQStreamScaled, &s);
    const std::vector<float> scans = FloatScans(0, kScans);
    ASSERT_EQ(w->write(scans.data(), uint32_t(scans.size() * 4)), S_OK);
    IVqtReadable* r = newReader(s, 0);

    struct Case {
        QorTime t;
        uint32_t scan;
    };
    // The scan wanted is the offset from kT0 divided by 0.25 and rounded down, then held within
    // the stream: 0.6 / 0.25 = 2.4 gives scan 2, 700.9 gives 700, and 5000 is held at 999.
    const Case cases[] = {
        {{100, 0.6}, 2},                    // between two scans
        {{99, 0}, 0},                       // before every page
        {kT0 + 500 * kDeltaT, 500},         // exactly a scan in a later page
        {kT0 + 700.9 * kDeltaT, 700},       // within a later page
        {kT0 + 334 * kDeltaT, 334},         // a page's first scan
        {kT0 + 333.5 * kDeltaT, 333},       // after the last scan of a page
        {{100, 0.1}, 0},                    // within the run just read, going back
        {kT0 + 5000 * kDeltaT, kScans - 1}, // after the last scan
    };
    // One reader serves all cases in turn, so each seek starts where the case before left it, and
    // the list moves it both forward and back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan);
        ASSERT_EQ(r->seek(c.t), S_OK);
        Value v;
        ASSERT_TRUE(next(r, &v));
        EXPECT_EQ(v.number, double(c.scan));
        EXPECT_EQ(v.time, kT0 + c.scan * kDeltaT);
    }
    // The last case left the reader just behind scan 999, so the next read meets the end.
    Value v;
    HRESULT hr = S_OK;
    EXPECT_FALSE(next(r, &v, &hr));
    EXPECT_EQ(hr, QUORVEL_E_NODATA);
    // At the end the reader stays there until a seek.
    EXPECT_FALSE(next(r, &v, &hr));
    EXPECT_EQ(hr, QUORVEL_E_NODATA);
    ASSERT_EQ(r->seek(kT0 + 10 * kDeltaT), S_OK);
    ASSERT_TRUE(next(r, &v));
    EXPECT_EQ(v.number, 10.0);
}

TEST_F(VqtReader, FollowsAPageWhileItGrowsThenNeedsASeek)
{
    ISubtrace* s = nullptr;
    IDAQWriter* w = newWriter(DAQStreamScaled, &s);
    std::vector<float> scans = FloatScans(0, 10);
    ASSERT_EQ(w->write(scans.data(), 120), S_OK);
    IVqtReadable* r = newReader(s, 0);
    Value v;
    for (uint32_t k = 0; k < 10; ++k)
        ASSERT_TRUE(next(r, &v));
    // The reader has taken all ten scans but has not yet been told there are no more, so it can
    // simply go on into the five added here.
    scans = FloatScans(10, 5);
    ASSERT_EQ(w->write(scans.data(), 60), S_OK);
    for (uint32_t k = 10; k < 15; ++k) {
        ASSERT_TRUE(next(r, &v));
        EXPECT_EQ(v.number, double(k));
        EXPECT_EQ(v.time, kT0 + k * kDeltaT);
    }
    HRESULT hr = S_OK;
    EXPECT_FALSE(next(r, &v, &hr));
    EXPECT_EQ(hr, QUORVEL_E_NODATA);
    // By now the reader has answered QUORVEL_E_NODATA once. The new scans 15 to 19 are in the
    // trace, yet it keeps refusing until a seek puts it on scan 15.
    scans = FloatScans(15, 5);
    ASSERT_EQ(w->write(scans.data(), 60), S_OK);
    EXPECT_FALSE(next(r, &v, &hr));
    ASSERT_EQ(r->seek(kT0 + 15 * kDeltaT), S_OK);
    const std::vector<Value> rest = readAll(r);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest[0].number, 15.0);
    EXPECT_EQ(rest[4].time, kT0 + 19 * kDeltaT);
}

// Scans of the float stream on channel 1 carry their index k (value k + 0.5):
// each must come with the time of scan k, wherever reading started.
int ScansOutOfStep(const std::vector<Value>& values)
{
    // The value gives back its own index: 670.5 means scan 670, due at 100 + 670 * 0.25 = 267.5
    // seconds. Values of another channel would not decode this way.
    int wrong = 0;
    for (const Value& v : values) {
        const double k = v.number - 0.5;
        if (!(v.time == kT0 + k * kDeltaT))
            ++wrong;
    }
    return wrong;
}

// 335 scans take 4020 bytes; one more would need 4032, and a scan of 4024 bytes is already refused
// below as larger than a page.
constexpr uint32_t kScansPerPage = 335; // 12-byte scans

// The fixture's helpers for the functions of children.
struct VqtReaderAccess : VqtReader {
    using VqtReader::readAll;
};

// The scaled subtrace args[1] of trace "t" in the database of args[0]
// positioned on its first page; when told, read whole: the scans left after
// the purge of pages 0 and 1, each with its own time.
CHILD_MAIN(ReadAfterThePurge)
{
    // Each early return has its own number, which reaches the parent as the exit code and tells
    // which step failed: 1 to 4 for opening, 5 and 6 for the scans read.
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
    IVqtReadable* reader = nullptr;
    if (DaqVqtReader::create(sub, 1, &reader) != S_OK)
        return 4;
    // The reader must be made before the parent purges and must read only afterwards. Without the
    // tell and hear pair it could open on a page that survives, and the jump would not be tested.
    self.tell(); // positioned on the first page, holding nothing
    self.hear();
    const std::vector<Value> values = VqtReaderAccess::readAll(reader);
    int code = 0;
    // Pages 0 and 1 are gone: scans 670 to 1034 are left.
    if (values.size() != 365 || values.front().number != 670.5)
        code = 5;
    else if (ScansOutOfStep(values) != 0)
        code = 6;
    reader->Release();
    sub->Release();
    t->Release();
    mine->Release();
    return code;
}

// A reader in another process stands on the first page when the writer's
// lifespan purges it and the next: it goes on with the page left, whose
// scans carry that page's times, not times counted on from the first page.
TEST_F(VqtReader, AfterAPurgeEveryScanKeepsItsOwnTimeInAnotherProcess)
{
    ISubtrace* s = nullptr;
    uint64_t id = 0;
    // The lifespan is 100 seconds. A full page covers 335 * 0.25 = 83.75 seconds and the whole
    // stream over 258, so the early pages grow too old while writing goes on.
    IDAQWriter* w = newWriter(DAQStreamScaled, &s, nullptr, QorTime{100, 0}, &id);
    std::vector<float> scans = FloatScans(0, kScansPerPage);
    // This fills page 0 exactly, which gives the child a first page to stand on.
    ASSERT_EQ(w->write(scans.data(), uint32_t(scans.size() * 4)), S_OK);
    ChildProcess child(ReadAfterThePurge, {dir, std::to_string(id)});
    ASSERT_EQ(child.listen(), 'x');
    // Scans 335 to 1034 follow: 700 of them, two full pages and 30 scans of another. The child
    // waits meanwhile, since it is told to go on only after this write.
    scans = FloatScans(kScansPerPage, 1035 - kScansPerPage);
    ASSERT_EQ(w->write(scans.data(), uint32_t(scans.size() * 4)), S_OK);
    child.say();
    EXPECT_EQ(child.wait(), 0);
}

// A damaged page is answered with an error and passed by; the pages after it
// keep their own times.
TEST_F(VqtReader, AfterADamagedPageTheNextPageKeepsItsTimes)
{
    ISubtrace* s = nullptr;
    IDAQWriter* w = newWriter(DAQStreamScaled, &s);
    const std::vector<float> scans = FloatScans(0, kScans); // pages of 335, 335 and 330 scans
    ASSERT_EQ(w->write(scans.data(), uint32_t(scans.size() * 4)), S_OK);
    uint32_t saved = 0;
    // The page is found through the database's own index: the subtrace's tree is ordered by time,
    // so one step past its beginning is the second page. Callers hold the database lock while they
    // use the reference.
    auto secondPage = [&]() -> SMPage& {
        const SMSubtrace* r = static_cast<Subtrace*>(s)->record();
        auto it = db->pageByTime().begin(r->pageByTimeTree);
        ++it;
        return db->pageById().valueAt(it->slot);
    };
    {
        MutexLock lock(db);
        std::memcpy(&saved, secondPage().pageState, 4);
        const uint32_t bad = 5000;
        std::memcpy(secondPage().pageState, &bad, 4);
    }
    IVqtReadable* r = newReader(s, 1);
    std::vector<Value> first;
    Value v;
    HRESULT hr = S_OK;
    // The loop takes the 335 scans of the first page and stops with E_FAIL at the damaged one. The
    // same reader then goes on without a seek, at scan 670.
    while (next(r, &v, &hr))
        first.push_back(v);
    EXPECT_EQ(hr, E_FAIL);
    const std::vector<Value> rest = readAll(r);
    {
        // The page is put back before the ASSERT lines, because a failing ASSERT leaves the test
        // at once and would skip the repair.
        MutexLock lock(db);
        std::memcpy(secondPage().pageState, &saved, 4);
    }
    ASSERT_EQ(first.size(), kScansPerPage);
    ASSERT_EQ(rest.size(), kScans - 2 * kScansPerPage);
    EXPECT_EQ(rest.front().number, 2 * kScansPerPage + 0.5);
    EXPECT_EQ(ScansOutOfStep(first), 0);
    EXPECT_EQ(ScansOutOfStep(rest), 0);
}

TEST_F(VqtReader, RawScansScaledThroughTheSavedScalesInChannelOrder)
{
    const std::vector<int16_t> raw = RawScans(kScans);
    // The sum is done in double and rounded to float once, at the end.
    auto scaledValue = [](int32_t sample, int i) { return float(sample * kSlopes[i] + kOffsets[i]); };

    ISubtrace* plain = nullptr;
    ASSERT_EQ(newWriter(DAQStreamRaw, &plain)->write(raw.data(), kScans * 6), S_OK);
    IFlexDataPtr extra;
    extra.Attach(new CPqFlex);
    extra->SetF64(1.0);
    SetOrder(extra, {2, 0, 1});
    ISubtrace* ordered = nullptr;
    ASSERT_EQ(newWriter(DAQStreamRaw, &ordered, extra.Get())->write(raw.data(), kScans * 6), S_OK);

    const std::vector<Value> whole = readAll(newReader(plain, -1));
    const std::vector<Value> reordered = readAll(newReader(ordered, -1));
    const std::vector<Value> one = readAll(newReader(ordered, 0));
    ASSERT_EQ(whole.size(), kScans);
    ASSERT_EQ(reordered.size(), kScans);
    ASSERT_EQ(one.size(), kScans);
    for (int32_t k = 0; k < int32_t(kScans); ++k) {
        SCOPED_TRACE(k);
        // For k = 3 the samples are 3, -3, 6. The plain stream gives 3, 4, -2. With order {2, 0,
        // 1} the outputs take 6, 3, -3 and become 6, 16, -6.5: samples move, scales stay with the
        // output.
        const int32_t sample[3] = {k, -k, 2 * k};
        EXPECT_EQ(whole[k].elements,
                  (std::vector<float>{scaledValue(sample[0], 0), scaledValue(sample[1], 1), scaledValue(sample[2], 2)}));
        // Output i is input sample order[i], scaled as output i.
        EXPECT_EQ(reordered[k].elements,
                  (std::vector<float>{scaledValue(sample[2], 0), scaledValue(sample[0], 1), scaledValue(sample[1], 2)}));
        EXPECT_EQ(one[k].number, double(scaledValue(sample[2], 0)));
        EXPECT_EQ(one[k].time, kT0 + k * kDeltaT);
    }
}

TEST_F(VqtReader, OneScalerPerRawSubtraceSharedAndFreedWithTheLastReader)
{
    uint64_t id = 0;
    ISubtrace* s = nullptr;
    const std::vector<int16_t> raw = RawScans(10);
    ASSERT_EQ(newWriter(DAQStreamRaw, &s)->write(raw.data(), 60), S_OK);
    ASSERT_EQ(s->getId(&id), S_OK);

    IVqtReadable* first = newReader(s, 0);
    ASSERT_EQ(ScalerMap::users(id), 1);
    // getScaler counts as a user, so it is paired with releaseScaler below. The manager number is
    // copied now because the entry goes away with the last reader, and it is needed after that.
    ScalerEntry* entry = ScalerMap::getScaler(static_cast<Subtrace*>(s));
    ASSERT_NE(entry, nullptr);
    const uint32_t manager = entry->manager();
    ScalerMap::releaseScaler(static_cast<Subtrace*>(s));
    // The same subtrace opened again is the same entry.
    ISubtrace* again = nullptr;
    ASSERT_EQ(trace->openSubtrace(id, &again), S_OK);
    subtraces.push_back(again);
    IVqtReadable* second = newReader(again, -1);
    EXPECT_EQ(ScalerMap::users(id), 2);

    // A reader refused before it reached the cache takes no user away.
    ITrace* writeOnly = nullptr;
    // A trace opened only for writing yields a subtrace that can't be read. These two objects are
    // not on the fixture's lists, so they are released by hand.
    ASSERT_EQ(db->openTrace(u"t", QUORVEL_OPEN_WRITE, nullptr, &writeOnly), S_OK);
    ISubtrace* unreadable = nullptr;
    ASSERT_EQ(writeOnly->openSubtrace(id, &unreadable), S_OK);
    IVqtReadable* refused = nullptr;
    EXPECT_EQ(DaqVqtReader::create(unreadable, 0, &refused), E_ACCESSDENIED);
    unreadable->Release();
    writeOnly->Release();
    // Nor does one refused after it: its channel is checked last.
    EXPECT_EQ(DaqVqtReader::create(s, 3, &refused), E_INVALIDARG);
    EXPECT_EQ(ScalerMap::users(id), 2);

    Value v;
    ASSERT_TRUE(next(first, &v));
    ASSERT_TRUE(next(second, &v));
    release(first);
    EXPECT_EQ(ScalerMap::users(id), 1);
    // The second reader still scales after the first is gone, because the entry lives until its
    // count reaches zero.
    ASSERT_TRUE(next(second, &v));
    EXPECT_EQ(v.elements.size(), 3u);
    release(second);
    EXPECT_EQ(ScalerMap::users(id), 0);
    // The last release deleted the manager: the library knows it no more.
    EXPECT_EQ(deleteScalerManager(manager), 0u);

    // Scaled streams never make an entry.
    ISubtrace* scaled = nullptr;
    newWriter(DAQStreamScaled, &scaled);
    uint64_t scaledId = 0;
    ASSERT_EQ(scaled->getId(&scaledId), S_OK);
    release(newReader(scaled, 0));
    EXPECT_EQ(ScalerMap::users(scaledId), 0);
}

TEST_F(VqtReader, StreamTypesAndChannelsRefused)
{
    IVqtReadable* r = nullptr;
    EXPECT_EQ(DaqVqtReader::create(nullptr, 0, &r), E_INVALIDARG);
    ISubtrace* fresh = newSubtrace();
    EXPECT_EQ(DaqVqtReader::create(fresh, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(DaqVqtReader::create(fresh, 0, &r), QUORVEL_E_NOTINITIALIZED);
    ForeignSubtrace foreign;
    EXPECT_EQ(DaqVqtReader::create(&foreign, 0, &r), E_INVALIDARG);
    // The attributes are a sound shape of 3 channels in 12 bytes, so the stream type alone is the
    // reason for the refusal.
    for (uint16_t type : {1, 6, 200}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(DaqVqtReader::create(shaped(type, Set(3, 12).Get()), 0, &r), QUORVEL_E_BADSTREAMTYPE);
    }
    ISubtrace* s = nullptr;
    newWriter(DAQStreamScaled, &s);
    {
        // Without pages there is nothing to read and nowhere to seek.
        IVqtReadable* empty = newReader(s, 0);
        IFlexData* value = nullptr;
        QorTime t;
        EXPECT_EQ(empty->read(&value, nullptr, &t, 0), QUORVEL_E_NODATA);
        EXPECT_EQ(empty->seek(kT0), QUORVEL_E_NODATA);
    }
    // With three channels the accepted numbers are 0 to 2, and -1 for the whole scan.
    for (int32_t channel : {3, -2, 1000})
        EXPECT_EQ(DaqVqtReader::create(s, channel, &r), E_INVALIDARG) << channel;
    EXPECT_EQ(r, nullptr);
}

TEST_F(VqtReader, ShapesThatCannotBeReadSafelyRefused)
{
    // An empty order and a scalingChannels of 0 leave those attributes out altogether. expected
    // defaults to E_FAIL, so just the shapes that can be read name S_OK.
    struct Case {
        const char* what;
        uint16_t type;
        uint16_t channels;
        int32_t bytesPerScan;
        std::vector<uint32_t> order;
        int32_t scalingChannels;
        int32_t scalingSizeCut; // bytes claimed beyond (or short of) the blob
        HRESULT expected = E_FAIL;
    };
    // Scaled scans need 4 bytes per channel, so 4 channels want 16 of the 12 there. Raw samples
    // need 2, while 12 bytes over 3 channels make 4 each. Order entry 3 lies past samples 0 to 2.
    const Case cases[] = {
        {"sound raw shape", DAQStreamRaw, 3, 6, {2, 0, 1}, 3, 0, S_OK},
        {"sound scaled shape", DAQStreamScaled, 3, 12, {}, 0, 0, S_OK},
        {"an order is not applied to scaled scans", DAQStreamScaled, 3, 12, {0, 1, 5}, 0, 0, S_OK},
        {"scan not a multiple of the channels", DAQStreamScaled, 3, 13, {}, 0, 0},
        {"no channels", DAQStreamScaled, 0, 12, {}, 0, 0},
        {"floats beyond the scan", DAQStreamScaled, 4, 12, {}, 0, 0},
        {"scan beyond a page", DAQStreamMath, 1, 4024, {}, 0, 0},
        {"raw samples not 16-bit", DAQStreamRaw, 3, 12, {}, 3, 0},
        {"scales for fewer channels", DAQStreamRaw, 3, 6, {}, 2, 0},
        {"size claims more than the blob", DAQStreamRaw, 3, 6, {}, 3, 1},
        {"size cuts the blob", DAQStreamRaw, 3, 6, {}, 3, -1},
        {"order beyond the scan", DAQStreamRaw, 3, 6, {0, 1, 3}, 3, 0},
        {"order too short", DAQStreamRaw, 3, 6, {0, 1}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IFlexDataPtr set = Set(c.channels, c.bytesPerScan);
        if (!c.order.empty())
            SetOrder(set, c.order);
        if (c.scalingChannels > 0) {
            const std::vector<unsigned char> blob = ScalingBlob(c.scalingChannels);
            SetScaling(set, blob, int32_t(blob.size()) + c.scalingSizeCut);
        }
        ISubtrace* s = shaped(c.type, set.Get());
        uint64_t id = 0;
        s->getId(&id);
        IVqtReadable* r = nullptr;
        EXPECT_EQ(DaqVqtReader::create(s, 0, &r), c.expected);
        // An open raw reader counts as one user. A scaled one has none, and a refused one must
        // leave none behind, even when the refusal comes from its scales or order. The check
        // precedes Release, which would drop the count.
        EXPECT_EQ(ScalerMap::users(id), c.expected == S_OK ? int32_t(c.type == DAQStreamRaw) : 0);
        if (r)
            r->Release();
    }
}

TEST_F(VqtReader, ChannelChosenByName)
{
    ISubtrace* s = nullptr;
    IDAQWriter* w = newWriter(DAQStreamScaled, &s);
    const std::vector<float> scans = FloatScans(0, 1);
    ASSERT_EQ(w->write(scans.data(), 12), S_OK);
    struct Case {
        const char16_t* name;
        int32_t index;
    };
    // "B" finds the channel named "b", so case is ignored, and a null name selects the whole scan
    // as -1.
    for (const Case& c : {Case{u"B", 1}, Case{u"c", 2}, Case{nullptr, -1}}) {
        // initialize is called directly because create takes a channel number, not a name. It
        // reports failure by throwing, and the reader has to be released by hand either way.
        auto* reader = new DaqVqtReader;
        // 99 is no possible channel here, so a match shows that initialize wrote the index.
        int32_t index = 99;
        EXPECT_NO_THROW(reader->initialize(s, c.name, &index));
        EXPECT_EQ(index, c.index);
        Value v;
        EXPECT_TRUE(next(reader, &v));
        if (c.index >= 0)
            EXPECT_EQ(v.number, double(scans[c.index]));
        else
            EXPECT_EQ(v.elements, scans);
        reader->Release();
    }
    auto* reader = new DaqVqtReader;
    try {
        reader->initialize(s, u"d", nullptr);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), E_INVALIDARG);
    }
    reader->Release();
}

TEST_F(VqtReader, ARunThatIsNotWholeScansIsRefused)
{
    ISubtrace* s = shaped(DAQStreamScaled, Set(3, 12).Get());
    PageWriter& pages = *logs.back();
    uint32_t offset = 0, end = 0;
    pages.newPage(kT0, &offset, &end);
    const std::vector<float> scans = FloatScans(0, 2);
    // The commit covers 13 bytes: one whole scan of 12 and a single byte of the next. The read
    // refuses the run altogether and does not hand out the scan that is complete.
    const CommitItem item{offset, 13, scans.data()};
    const uint32_t state[4] = {offset + 13, 1, 0, 0};
    pages.commit(state, 1, &item, kT0);
    IVqtReadable* r = newReader(s, 0);
    IFlexData* value = nullptr;
    QorTime t;
    EXPECT_EQ(r->read(&value, nullptr, &t, 0), E_FAIL);
}

} // namespace
