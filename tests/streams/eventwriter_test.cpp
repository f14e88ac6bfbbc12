// The event page format and the event writer: time fields byte for byte,
// records and block headers as they lie in the page, the page state, page
// changes, records that fit no page, and the precisions read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "attributesource.h"
#include "eventtest.h"

namespace {

std::vector<uint8_t> Encoded(QorTime t, QorTime r, double p, QorTime* stored = nullptr)
{
    uint8_t buffer[32];
    uint8_t* cursor = buffer;
    const QorTime s = EncodeEventTime(t, r, p, &cursor);
    if (stored)
        *stored = s;
    std::vector<uint8_t> out(buffer, cursor);
    EXPECT_EQ(out.size(), EventTimeFieldSize(t, r, p));
    return out;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t n)
{
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(offset),
                                bytes.begin() + static_cast<long>(offset + n));
}

TEST(EventTimeField, TickCodesDeltaAndAbsoluteFormsRoundTrip)
{
    const QorTime r{1000.0, 0.5};
    const double p = 0.001;
    struct Case {
        double ticks;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x02}},
        {64, {0x80}},
        {127, {0xFE}},
        {128, {0x01, 0x02}},
        {16383, {0xFD, 0xFF}},
        {16384, {0x03, 0x00, 0x02}},
        {2097152, {0x07, 0x00, 0x00, 0x02}},
        {268435455, {0xF7, 0xFF, 0xFF, 0xFF}},
        // -0.25 s is 250 ticks back: the 8-byte form.
        {-250, {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD0, 0xBF}},
        // Less than 1.5 ticks back is stored as the reference.
        {-1.4, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        const QorTime t = r + c.ticks * p;
        QorTime stored;
        const std::vector<uint8_t> bytes = Encoded(t, r, p, &stored);
        EXPECT_EQ(bytes, c.bytes);
        const uint8_t* cursor = bytes.data();
        QorTime decoded{0, 0};
        ASSERT_TRUE(DecodeEventTime(r, p, &cursor, bytes.data() + bytes.size(), &decoded));
        EXPECT_EQ(cursor, bytes.data() + bytes.size());
        EXPECT_EQ(decoded, stored);
        EXPECT_NEAR((decoded - t).seconds + (decoded - t).fraction, 0.0, c.ticks == -250 ? 1e-9 : 0.0015);
    }
    EXPECT_EQ(Encoded(r + -2.0 * p, r, p).size(), 8u);

    // 2^28 ticks and more: the 8-byte delta; 2^47 ticks and more: absolute.
    EXPECT_EQ(Encoded(r + 268435456.0 * p, r, p).size(), 8u);
    QorTime distant{1e12, 0.125};
    QorTime stored;
    const std::vector<uint8_t> absolute = Encoded(distant, QorTime{0, 0}, p, &stored);
    ASSERT_EQ(absolute.size(), 17u);
    EXPECT_EQ(absolute[0], 0xFF);
    EXPECT_EQ(stored, distant);

    // Without a precision every time is the 16-byte time itself.
    const std::vector<uint8_t> exact = Encoded(QorTime{5, 0.25}, r, 0.0, &stored);
    ASSERT_EQ(exact.size(), 16u);
    EXPECT_EQ(stored, (QorTime{5, 0.25}));
    const uint8_t* cursor = exact.data();
    QorTime decoded;
    ASSERT_TRUE(DecodeEventTime(r, 0.0, &cursor, exact.data() + 16, &decoded));
    EXPECT_EQ(decoded, (QorTime{5, 0.25}));
}

TEST(EventTimeField, DamagedFieldsAreRefusedWithoutReadingPastTheEnd)
{
    const QorTime r{0, 0};
    QorTime out;
    // Five to seven trailing one-bits are no tag of the format.
    for (uint8_t first : {uint8_t(0x1F), uint8_t(0x3F), uint8_t(0x7F), uint8_t(0xBF)}) {
        const uint8_t bytes[17] = {first};
        const uint8_t* cursor = bytes;
        EXPECT_FALSE(DecodeEventTime(r, 0.001, &cursor, bytes + 17, &out)) << int(first);
        EXPECT_EQ(cursor, bytes);
    }
    // Each form cut one byte short.
    const std::vector<std::vector<uint8_t>> forms = {
        {0x01, 0x02}, {0x03, 0, 0x02}, {0x07, 0, 0, 0x02}, {0x0F, 0, 0, 0, 0, 0, 0xD0, 0xBF}, std::vector<uint8_t>(17, 0)};
    for (std::vector<uint8_t> form : forms) {
        if (form.size() == 17)
            form[0] = 0xFF;
        const uint8_t* cursor = form.data();
        EXPECT_FALSE(DecodeEventTime(r, 0.001, &cursor, form.data() + form.size() - 1, &out)) << form.size();
        EXPECT_EQ(cursor, form.data());
    }
    const uint8_t exact[15] = {};
    const uint8_t* cursor = exact;
    EXPECT_FALSE(DecodeEventTime(r, 0.0, &cursor, exact + 15, &out));
}

class EventWriterTest : public EventTest {};

TEST_F(EventWriterTest, RecordsLieInThePageAsKeyAndDeltaRecordsOfOneBlock)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(0.001, &id);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(pages(id).empty());
    EXPECT_EQ(indexedStart(id), (QorTime{0, 0}));

    const BitVector a = Bits({1, 0, 1}), b = Bits({1, 1, 1}), c = Bits({0, 1, 1});
    const QorTime t1{kEventT0.seconds, 0.064}, t2{kEventT0.seconds, 0.192};
    ASSERT_EQ(w->write(&a, &kEventT0), S_OK);
    EXPECT_EQ(indexedStart(id), kEventT0);
    ASSERT_EQ(w->write(&b, &t1), S_OK);
    ASSERT_EQ(w->write(&c, &t2), S_OK);
    EXPECT_EQ(indexedStart(id), kEventT0);

    const std::vector<SMPage> list = pages(id);
    ASSERT_EQ(list.size(), 1u);
    const std::vector<uint8_t> page = pageBytes(list[0]);
    double precision;
    std::memcpy(&precision, page.data() + 76, 8);
    EXPECT_EQ(precision, 0.001);
    EXPECT_EQ(Slice(page, 84, 2), (std::vector<uint8_t>{0x01, 0x00}));
    // Header {3 records, 13 bytes}; key: time 00, plain 03 00 05; deltas:
    // 64 ticks (80) then 128 ticks (01 02), each with its one-byte delta.
    EXPECT_EQ(Slice(page, 86, 13),
              (std::vector<uint8_t>{0x03, 0x00, 0x0D, 0x00, 0x00, 0x03, 0x00, 0x05, 0x80, 0x07, 0x01, 0x02, 0x06}));

    const PageState state = StateOf(list[0]);
    EXPECT_EQ(state.writeOffset, 99u);
    EXPECT_EQ(state.keyCount, 1u);
    EXPECT_EQ(state.earlierRecords, 0u);
    EXPECT_EQ(state.pageRecords, 3u);
    EXPECT_EQ(state.reserved, 0u);
    EXPECT_EQ(std::memcmp(page.data() + 60, list[0].pageState, 16), 0);
    const QorTime start = list[0].start, end = list[0].end;
    EXPECT_EQ(start, kEventT0);
    EXPECT_EQ(end, t2);
    PageHeader header;
    std::memcpy(&header, page.data(), sizeof header);
    const uint32_t streamType = header.streamType;
    const QorTime headerEnd = header.end;
    EXPECT_EQ(streamType, 5u);
    EXPECT_EQ(headerEnd, t2);
}

TEST_F(EventWriterTest, BlocksTakeAHundredRecordsAndPagesCountTheRecordsBefore)
{
    struct Case {
        uint16_t channels;
        bool changing;
        double step;
        // Where a key record no longer fits, a block takes more deltas.
        bool longLastBlock;
    };
    const Case cases[] = {
        // One change each time: full form (3 bytes) and a one-byte time.
        {16, true, 0.001, false},
        // No change: a two-byte full form and a one-byte time, while the
        // key records' times against the page start grow to three bytes.
        {9, false, 0.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        uint64_t id = 0;
        EventWritable* w = newWriter(0.001, &id, c.channels);
        ASSERT_NE(w, nullptr);
        constexpr int kRecords = 2500;
        for (int i = 0; i < kRecords; ++i) {
            BitVector v(c.channels);
            if (c.changing)
                *v.at(static_cast<uint16_t>(i % c.channels)) = 1;
            const QorTime t = kEventT0 + c.step * i;
            ASSERT_EQ(w->write(&v, &t), S_OK) << i;
        }
        const std::vector<SMPage> list = pages(id);
        ASSERT_GE(list.size(), 2u);
        uint32_t before = 0;
        bool longBlock = false;
        for (const SMPage& p : list) {
            SCOPED_TRACE(p.pageKey);
            const PageState s = StateOf(p);
            EXPECT_EQ(s.earlierRecords, before);
            const std::vector<uint8_t> page = pageBytes(p);
            // Walk the blocks: each ends where the next begins, the last at
            // the write offset; every block but a page's last has 100
            // records.
            uint32_t at = 86, blocks = 0, records = 0;
            while (at < s.writeOffset) {
                const uint16_t n = static_cast<uint16_t>(page[at] | page[at + 1] << 8);
                const uint16_t bytes = static_cast<uint16_t>(page[at + 2] | page[at + 3] << 8);
                // The first record of a page is its start.
                if (blocks == 0) {
                    EXPECT_EQ(page[at + 4], 0x00);
                }
                ++blocks;
                records += n;
                at += bytes;
                if (at < s.writeOffset) {
                    EXPECT_EQ(n, 100u);
                } else if (n > 100) {
                    longBlock = true;
                }
            }
            EXPECT_EQ(at, s.writeOffset);
            EXPECT_EQ(blocks, s.keyCount);
            EXPECT_EQ(records, s.pageRecords);
            // The page was left only when the next record did not fit.
            if (p.pageKey + 1 < list.size()) {
                EXPECT_GT(s.writeOffset + 4, kPageSize);
            }
            before += records;
        }
        EXPECT_EQ(before, static_cast<uint32_t>(kRecords));
        EXPECT_EQ(longBlock, c.longLastBlock);
    }
}

TEST_F(EventWriterTest, ARecordEndingAtThePageEndFitsAndALargerOneFailsStoringNothing)
{
    // A key record of 4 + 1 + 2 + 4003 bytes fills the 4010 bytes of a page.
    const BitVector fits(32024);
    const BitVector tooLarge(32025);
    const BitVector small = Bits({1});

    uint64_t first = 0;
    EventWritable* w = newWriter(0.001, &first, 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->write(&tooLarge, &kEventT0), QUORVEL_E_RECORDTOOLARGE);
    EXPECT_EQ(indexedStart(first), (QorTime{0, 0}));
    std::vector<SMPage> list = pages(first);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(StateOf(list[0]).writeOffset, 86u);
    EXPECT_EQ(StateOf(list[0]).pageRecords, 0u);

    uint64_t id = 0;
    w = newWriter(0.001, &id, 1);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->write(&fits, &kEventT0), S_OK);
    list = pages(id);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(StateOf(list[0]).writeOffset, kPageSize);

    // The next record starts a page, which keeps its prologue when the
    // record fails; the record after it opens a block there.
    const QorTime t1 = kEventT0 + 1.0, t2 = kEventT0 + 2.0;
    EXPECT_EQ(w->write(&tooLarge, &t1), QUORVEL_E_RECORDTOOLARGE);
    ASSERT_EQ(w->write(&small, &t2), S_OK);
    list = pages(id);
    ASSERT_EQ(list.size(), 2u);
    const PageState s = StateOf(list[1]);
    EXPECT_EQ(s.pageRecords, 1u);
    EXPECT_EQ(s.earlierRecords, 1u);
    EXPECT_EQ(s.keyCount, 1u);
    // 1000 ticks after the page's start: a two-byte time field.
    EXPECT_EQ(s.writeOffset, 86u + 4 + 2 + 3);
    EXPECT_EQ(indexedStart(id), kEventT0);
}

TEST_F(EventWriterTest, AValueOfAnotherLengthOpensABlock)
{
    uint64_t id = 0;
    EventWritable* w = newWriter(0.001, &id);
    ASSERT_NE(w, nullptr);
    const BitVector three = Bits({1, 0, 1}), four = Bits({1, 1, 1, 1});
    ASSERT_EQ(w->write(&three, &kEventT0), S_OK);
    const QorTime t1 = kEventT0 + 0.001;
    ASSERT_EQ(w->write(&four, &t1), S_OK);
    const std::vector<SMPage> list = pages(id);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(StateOf(list[0]).keyCount, 2u);
    const std::vector<uint8_t> page = pageBytes(list[0]);
    // Second block at 86 + 8: {1 record, 4 + 1 + 3 bytes}, time 1 tick, 04 00 0F.
    EXPECT_EQ(Slice(page, 94, 8), (std::vector<uint8_t>{0x01, 0x00, 0x08, 0x00, 0x02, 0x04, 0x00, 0x0F}));
}

// A committed record is not failed by the start-time move that follows it:
// a caller that retried would store it twice. The move is made again after the
// next record, or when the writer goes.
TEST_F(EventWriterTest, AFailedStartTimeMoveLeavesTheRecordStoredAndIsTriedAgain)
{
    uint64_t other = 0;
    ASSERT_NE(newWriter(0.001, &other), nullptr);
    // Pointing a subtrace's time slot at another subtrace's node makes the
    // move refuse to touch it.
    const auto pointTimeSlot = [&](uint64_t id, uint32_t slot) {
        MutexLock lock(db);
        auto* r = const_cast<SMSubtrace*>(static_cast<Trace*>(trace)->findSubtrace(id));
        ASSERT_NE(r, nullptr);
        r->timeSlot = slot;
    };
    uint32_t otherSlot = 0;
    {
        MutexLock lock(db);
        otherSlot = static_cast<Trace*>(trace)->findSubtrace(other)->timeSlot;
    }
    const BitVector a = Bits({1, 0, 1}), b = Bits({0, 0, 1});
    const QorTime t1 = kEventT0 + 1.0;

    for (const bool byNextRecord : {true, false}) {
        SCOPED_TRACE(byNextRecord);
        uint64_t id = 0;
        EventWritable* w = newWriter(0.001, &id);
        ASSERT_NE(w, nullptr);
        uint32_t own = 0;
        {
            MutexLock lock(db);
            own = static_cast<Trace*>(trace)->findSubtrace(id)->timeSlot;
        }
        pointTimeSlot(id, otherSlot);
        EXPECT_EQ(w->write(&a, &kEventT0), S_OK);
        pointTimeSlot(id, own);
        ASSERT_EQ(pages(id).size(), 1u);
        EXPECT_EQ(StateOf(pages(id)[0]).pageRecords, 1u);
        EXPECT_EQ(indexedStart(id), (QorTime{0, 0}));
        EXPECT_EQ(indexedStart(other), (QorTime{0, 0}));

        if (byNextRecord) {
            ASSERT_EQ(w->write(&b, &t1), S_OK);
            EXPECT_EQ(StateOf(pages(id)[0]).pageRecords, 2u);
        } else {
            writers.erase(std::find(writers.begin(), writers.end(), w));
            EXPECT_EQ(w->Release(), 0u);
        }
        EXPECT_EQ(indexedStart(id), kEventT0);
    }
}

TEST_F(EventWriterTest, FactoryStoresTheAttributeSetAndRefusesWhatItCannotLog)
{
    CPqFlex extra;
    extra.SetF64(0.0);
    PutI32(&extra, "site", 7);
    PutF64(&extra, "timePrecision", 9.0); // replaced by the writer's
    uint64_t id = 0;
    Subtrace* s = newSubtrace(&id);
    const char* names[] = {"door", "pump"};
    EventWritable* w = nullptr;
    ASSERT_EQ(CreateEventWriter(s, 2, names, 0.01, 0, 60, 0.5, "app", nullptr, &extra, &w), S_OK);
    writers.push_back(w);
    EXPECT_EQ(object(w)->timePrecision(), 0.01);
    EXPECT_EQ(object(w)->valuePrecision(), 1u);

    // The whole set needs a page for its computed start time.
    const QorTime t{kEventT0.seconds, 0.5};
    const BitVector v = Bits({1, 0});
    ASSERT_EQ(w->write(&v, &t), S_OK);
    const IFlexDataPtr set = s->getAttribute(nullptr);
    EXPECT_EQ(set.GetAttribute("t0Fraction").GetF64(), 0.5);
    EXPECT_EQ(set.GetAttribute("site").GetI32(), 7);
    EXPECT_EQ(set.GetAttribute("numChannels").GetI32(), 2);
    std::vector<AString> channelNames;
    set.GetAttribute("channelNames").GetStringVector(channelNames);
    ASSERT_EQ(channelNames.size(), 2u);
    EXPECT_EQ(std::string(channelNames[1].c_str()), "pump");
    EXPECT_EQ(set.GetAttribute("timePrecision").GetF64(), 0.01);
    EXPECT_EQ(set.GetAttribute("lifespanSeconds").GetF64(), 60.0);
    EXPECT_EQ(set.GetAttribute("lifespanFraction").GetF64(), 0.5);
    EXPECT_EQ(set.GetAttribute("temporary").GetI32(), 0);
    EXPECT_EQ(set.GetAttribute("streamType").GetI32(), 5);
    CZkStr version;
    ASSERT_EQ(set.GetAttribute("writerVersion")->GetString(&version), S_OK);
    EXPECT_EQ(version.Size(), 0);
    uint8_t precision[2] = {9, 9};
    set.GetAttribute("valuePrecision").GetScalarArray(FlexU8, 2, precision);
    EXPECT_EQ(precision[0], 1);
    EXPECT_EQ(precision[1], 0);

    void* same = nullptr;
    EXPECT_EQ(w->QueryInterface(IID_ILoggableWritableBitVector, &same), S_OK);
    EXPECT_EQ(same, w);
    w->Release();
    EXPECT_EQ(w->QueryInterface(IID_ISubtrace, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);
    EXPECT_EQ(w->Reserved4(), E_NOTIMPL);
    EXPECT_EQ(w->write(nullptr, &kEventT0), E_POINTER);

    // Refusals leave *out as it was.
    EventWritable* untouched = reinterpret_cast<EventWritable*>(&extra);
    EXPECT_EQ(CreateEventWriter(s, 2, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              QUORVEL_E_ALREADYINITIALIZED);
    EXPECT_EQ(CreateEventWriter(nullptr, 2, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              E_INVALIDARG);
    ForeignSubtrace notOurs;
    EXPECT_EQ(CreateEventWriter(&notOurs, 2, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              E_INVALIDARG);
    Subtrace* fresh = newSubtrace();
    EXPECT_EQ(CreateEventWriter(fresh, -1, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              E_INVALIDARG);
    EXPECT_EQ(CreateEventWriter(fresh, 2, nullptr, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              E_INVALIDARG);
    const char* oneMissing[] = {"door", nullptr};
    EXPECT_EQ(CreateEventWriter(fresh, 2, oneMissing, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
              E_INVALIDARG);
    EXPECT_EQ(untouched, reinterpret_cast<EventWritable*>(&extra));
    EXPECT_FALSE(fresh->initialized());
    // A null out is refused before the subtrace is taken: a later writer
    // still gets it.
    EXPECT_EQ(CreateEventWriter(fresh, 2, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_FALSE(fresh->initialized());
    EventWritable* later = nullptr;
    ASSERT_EQ(CreateEventWriter(fresh, 2, names, 0.01, 0, 0, 0, nullptr, nullptr, nullptr, &later), S_OK);
    writers.push_back(later);
}

TEST(EventPrecisions, ReadBackFailsWhenEitherPrecisionIsMissingOrShort)
{
    struct Case {
        bool time;
        std::vector<uint8_t> value; // empty: absent
        bool ok;
    };
    const Case cases[] = {
        {true, {2, 1}, true},
        {true, {}, false},
        {true, {2}, false},
        {false, {2, 1}, false},
    };
    for (const Case& c : cases) {
        CPqFlex set;
        set.SetF64(0.0);
        if (c.time)
            PutF64(&set, "timePrecision", 0.5);
        if (!c.value.empty())
            PutArray(&set, "valuePrecision", FlexU8, c.value);
        AttributeSource source(&set);
        double time = -1;
        uint16_t value = 99;
        EXPECT_EQ(ReadEventPrecisions(IGetAttributePtr(static_cast<IGetAttribute*>(&source)), &time, &value), c.ok);
        EXPECT_EQ(time, c.time ? 0.5 : 0.0);
        EXPECT_EQ(value, c.value.size() >= 2 ? 0x0102 : 0);
        EXPECT_EQ(source.count, 0);
    }
}

} // namespace
