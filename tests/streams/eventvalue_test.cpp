// The value reader of an event subtrace: one bit of each event as a FlexBool
// with the event's time, through the body of NewVqtReader.
#include <gtest/gtest.h>

#include "eventtest.h"
#include "quorvel/vqtreader.h"
#include "streams/daqvqtreader.h"

namespace {

// Writes six events with eightBitEvents, then reads a single channel of them back through
// DaqVqtReader. Each reader is bound to one channel and keeps its own position, which read moves
// forward and seek resets. The tests cover a channel inside the events, channels outside them, and
// the answers of the interface and factory. Readers are listed in the fixture and released before
// the base class releases the subtraces under them.
class EventValue : public EventTest {
protected:
    void TearDown() override
    {
        for (IVqtReadable* r : readers)
            r->Release();
        EventTest::TearDown();
    }

    IVqtReadable* newReader(uint64_t id, int32_t channel)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->openSubtrace(id, &s), S_OK);
        if (!s)
            return nullptr;
        subtraces.push_back(s);
        IVqtReadable* r = nullptr;
        // The channel number is not checked here: 8 and -1 also give S_OK for 8-channel events,
        // and the mismatch shows at read.
        EXPECT_EQ(DaqVqtReader::create(s, channel, &r), S_OK);
        if (r)
            readers.push_back(r);
        return r;
    }

    // Events i = 0 .. 5 of 8 channels at t0 + i: bit c is set when c <= i.
    uint64_t eightBitEvents()
    {
        uint64_t id = 0;
        // Precision 0 stores each time exactly, so the tests can compare times with equality
        // instead of a tolerance.
        EventWritable* w = newWriter(0, &id, 8);
        for (int i = 0; i < 6; ++i) {
            BitVector v(8);
            // Event 2 sets bits 0, 1 and 2. As i ends at 5, bits 6 and 7 stay clear in every
            // event.
            for (uint16_t c = 0; c <= i; ++c)
                *v.at(c) = 1;
            const QorTime t = kEventT0 + double(i);
            EXPECT_EQ(w->write(&v, &t), S_OK);
        }
        return id;
    }

    std::vector<IVqtReadable*> readers;
};

TEST_F(EventValue, OneBitOfEachEventWithItsTime)
{
    IVqtReadable* r = newReader(eightBitEvents(), 3);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        IFlexData* value = nullptr;
        // The start values 7 and -1 differ from what is expected, so a read that left its outputs
        // alone would fail.
        int32_t quality = 7;
        QorTime t{0, 0};
        ASSERT_EQ(r->read(&value, &quality, &t, 0), S_OK);
        int32_t bit = -1;
        EXPECT_EQ(value->GetType(), FlexBool);
        EXPECT_EQ(value->GetBool(&bit), S_OK);
        // Channel 3 is clear in events 0 to 2 and set in events 3 to 5; only the truth of the
        // value is compared, not its integer.
        EXPECT_EQ(bit != 0, 3 <= i);
        EXPECT_EQ(quality, 0);
        EXPECT_EQ(t, kEventT0 + double(i));
    }
    IFlexData* value = nullptr;
    QorTime t;
    EXPECT_EQ(r->read(&value, nullptr, &t, 0), QUORVEL_E_NODATA);
    // A seek to an earlier time makes the events readable again from there.
    ASSERT_EQ(r->seek(kEventT0 + 4.5), S_OK);
    ASSERT_EQ(r->read(&value, nullptr, &t, 0), S_OK);
    // 4.5 lies between events 4 and 5, and seek stands on the earlier one.
    EXPECT_EQ(t, kEventT0 + 4.0);
}

TEST_F(EventValue, ChannelsOutsideTheEventConsumeItWithoutAValue)
{
    const uint64_t id = eightBitEvents();
    // The channels run from 0 to 7, so these are the nearest numbers outside on both sides.
    for (int32_t channel : {8, -1}) {
        SCOPED_TRACE(channel);
        IVqtReadable* r = newReader(id, channel);
        IFlexData* value = nullptr;
        int32_t quality = 7;
        QorTime t{1, 0};
        EXPECT_EQ(r->read(&value, &quality, &t, 0), QUORVEL_E_NOVALUE);
        // QUORVEL_E_NOVALUE leaves all three outputs as the caller set them.
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(quality, 7);
        EXPECT_EQ(t, (QorTime{1, 0}));
        // The reader goes on with the following event.
        ASSERT_EQ(r->seek(kEventT0 + 2.0), S_OK);
        EXPECT_EQ(r->read(&value, &quality, &t, 0), QUORVEL_E_NOVALUE);
    }
    IVqtReadable* r = newReader(id, 8);
    IFlexData* value = nullptr;
    QorTime t;
    // Six refusals followed by QUORVEL_E_NODATA show that each one used up an event; a reader that
    // stayed in place would answer QUORVEL_E_NOVALUE again.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r->read(&value, nullptr, &t, 0), QUORVEL_E_NOVALUE);
    EXPECT_EQ(r->read(&value, nullptr, &t, 0), QUORVEL_E_NODATA);
}

TEST_F(EventValue, InterfacesAttributesAndRefusals)
{
    const uint64_t id = eightBitEvents();
    IVqtReadable* r = newReader(id, 0);
    void* same = nullptr;
    EXPECT_EQ(r->QueryInterface(IID_IVqtReadable, &same), S_OK);
    EXPECT_EQ(same, r);
    // This gives back the reference QueryInterface added; the one left belongs to the fixture.
    EXPECT_EQ(r->Release(), 1u);
    // Only the mapped interface is answered.
    EXPECT_EQ(r->QueryInterface(IID_IUnknown, &same), E_NOINTERFACE);
    // same still held r from the first query, so null shows that a refusal clears it.
    EXPECT_EQ(same, nullptr);

    IFlexData* pages = nullptr;
    ASSERT_EQ(r->getAttribute("nPages", &pages), S_OK);
    int32_t n = 0;
    EXPECT_EQ(pages->GetI32(&n), S_OK);
    EXPECT_EQ(n, 1);
    pages->Release();
    IFlexData* absent = nullptr;
    EXPECT_EQ(r->getAttribute("noSuchKey", &absent), QUORVEL_E_NOTFOUND);

    // The event reader's refusal comes back through the factory.
    ITrace* writeOnly = nullptr;
    ASSERT_EQ(db->openTrace(u"events", QUORVEL_OPEN_WRITE, nullptr, &writeOnly), S_OK);
    ISubtrace* unreadable = nullptr;
    ASSERT_EQ(writeOnly->openSubtrace(id, &unreadable), S_OK);
    IVqtReadable* refused = nullptr;
    EXPECT_EQ(DaqVqtReader::create(unreadable, 0, &refused), E_ACCESSDENIED);
    EXPECT_EQ(refused, nullptr);
    // These two were opened outside the fixture's lists, so the test releases them itself, the
    // subtrace before its trace.
    unreadable->Release();
    writeOnly->Release();
}

} // namespace
