// What the event writer and reader tests share: a database with one trace
// opened for reading and writing, event writers on new subtraces, bit
// vectors from lists, and looks at the pages as the writer left them.
#pragma once

#include <cstring>
#include <initializer_list>
#include <vector>

#include "database/dbtest.h"
#include "database/pagemanager.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "foundation/bitvector.h"
#include "foundation/exception.h"
#include "quorvel/events.h"
#include "quorvel/quorvel.h"
#include "streams/eventpage.h"
#include "streams/loggablewriter.h"

using Quorvel::BitVector;
using EventWritable = ILoggableWritable<BitVector>;
using EventReadable = ILoggableReadable<BitVector>;

// Record times in the tests are this base plus an offset, and what a reader returns is checked
// against the same sum.
constexpr QorTime kEventT0{3786825600.0, 0.0};

// The factory's body (the exported name lives in the shared library).
inline HRESULT CreateEventWriter(ISubtrace* subtrace, int32_t numChannels, const char** channelNames,
                                 double timePrecision, int32_t temporary, double lifespanSeconds,
                                 double lifespanFraction, const char* writerName, const char* writerVersion,
                                 IFlexData* extra, EventWritable** out)
{
    return LoggableWriter<BitVector>::create(subtrace, numChannels, channelNames, timePrecision, temporary,
                                             lifespanSeconds, lifespanFraction, writerName, writerVersion, extra,
                                             out);
}

// An event page state with aligned fields, for the test macros.
struct PageState {
    // pageRecords counts the records of this page alone: the reader tests expect exactly that many
    // reads from an undamaged second page.
    uint32_t writeOffset, keyCount, earlierRecords, pageRecords, reserved;
};
inline PageState StateOf(const SMPage& page)
{
    // The state is unpacked into a local and copied by value, because the test macros bind
    // references to the fields they compare.
    const EventPageState s = UnpackEventPageState(page.pageState);
    // The initializer is positional and all five fields have one type, so a change of order here
    // or in the struct would still compile and swap values silently.
    return PageState{s.writeOffset, s.keyCount, s.earlierRecords, s.pageRecords, s.reserved};
}

// A subtrace of another library.
struct ForeignSubtrace : ISubtrace {
    // Refuses every interface and nulls the result, so nothing can obtain a library object through
    // it; the reader factory must answer E_INVALIDARG.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constant because the object lives on a test's stack and must not delete
    // itself.
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL getAttribute(const char*, IFlexData**) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL getStreamType(uint16_t*) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL getId(uint64_t*) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL getTrace(ITrace**) override { return E_NOTIMPL; }
};

// Channel i takes the i-th value: Bits({1, 0, 1}) has three channels, with channel 1 clear.
inline BitVector Bits(std::initializer_list<int> values)
{
    BitVector v(static_cast<uint16_t>(values.size()));
    uint16_t i = 0;
    for (int b : values)
        *v.at(i++) = static_cast<uint8_t>(b);
    return v;
}

// Widened to int so that EXPECT_EQ compares length and channels in one step and prints numbers,
// not characters.
inline std::vector<int> Values(const BitVector& v)
{
    std::vector<int> out;
    for (uint16_t i = 0; i < v.size(); ++i)
        out.push_back(*v.at(i));
    return out;
}

class EventTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        db = open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->openTrace(u"events", QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr,
                                &trace),
                  S_OK);
    }
    // Releases users before what they use: writers, subtraces, trace, database. A derived fixture
    // with readers releases those first, then calls this.
    void TearDown() override
    {
        for (EventWritable* w : writers)
            w->Release();
        for (ISubtrace* s : subtraces)
            s->Release();
        trace->Release();
        db->Release();
        DatabaseTest::TearDown();
    }

    // The fixture keeps the reference and drops it in TearDown, so a test must not release the
    // returned pointer.
    Subtrace* newSubtrace(uint64_t* id = nullptr)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, id), S_OK);
        subtraces.push_back(s);
        // The downcast holds because the trace comes from this library's own database; it would be
        // wrong for a ForeignSubtrace.
        return static_cast<Subtrace*>(s);
    }

    // A writer of numChannels channels on a new subtrace.
    EventWritable* newWriter(double timePrecision, uint64_t* id = nullptr, int32_t numChannels = 3)
    {
        // Each writer gets its own subtrace, so pages(id) lists the pages of one writer only.
        Subtrace* s = newSubtrace(id);
        std::vector<const char*> names(static_cast<size_t>(numChannels), "ch");
        EventWritable* w = nullptr;
        // The three zeros are temporary, lifespan seconds and lifespan fraction.
        EXPECT_EQ(CreateEventWriter(s, numChannels, names.data(), timePrecision, 0, 0, 0, "test", "1", nullptr,
                                     &w),
                  S_OK);
        // A failed create is not queued, since TearDown calls Release on each entry; the caller
        // sees null.
        if (w)
            writers.push_back(w);
        return w;
    }

    static LoggableWriter<BitVector>* object(EventWritable* w) { return static_cast<LoggableWriter<BitVector>*>(w); }

    // The subtrace's pages in page-number order.
    std::vector<SMPage> pages(uint64_t id)
    {
        // The lock covers the lookup and the walk. The pages are copied out, so the list is a
        // snapshot: call again after further writes.
        MutexLock lock(db);
        std::vector<SMPage> out;
        const SMSubtrace* r = static_cast<Trace*>(trace)->findSubtrace(id);
        // An unknown id yields an empty list, not a test failure.
        if (!r)
            return out;
        for (auto it = db->pageById().begin(r->pageByIdTree); it != db->pageById().end(r->pageByIdTree); ++it)
            out.push_back(*it);
        return out;
    }

    // The 4096 bytes of a page, read through the data file.
    std::vector<uint8_t> pageBytes(const SMPage& p) const
    {
        std::vector<uint8_t> out(kPageSize);
        std::FILE* f = std::fopen(db->pageManager().dataFilePath(p.dataFileNumber).c_str(), "rb");
        EXPECT_NE(f, nullptr);
        // EXPECT_NE does not leave the function, so this check does; the caller then gets a page
        // of zeros.
        if (!f)
            return out;
        // A page is located by two values: dataFileNumber picks the file, pageIndex the position
        // inside it.
        std::fseek(f, static_cast<long>(PageOffset(p.pageIndex)), SEEK_SET);
        EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
        std::fclose(f);
        return out;
    }

    // The subtrace's start time in its trace's subtrace-by-time index.
    QorTime indexedStart(uint64_t id)
    {
        MutexLock lock(db);
        const SMSubtrace* r = static_cast<Trace*>(trace)->findSubtrace(id);
        EXPECT_NE(r, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so a missing subtrace is
        // reported above and answered with -1 seconds.
        return r ? db->subtraceByTime().valueAt(r->timeSlot).start : QorTime{-1, 0};
    }

    Database* db = nullptr;
    ITrace* trace = nullptr;
    std::vector<EventWritable*> writers;
    // Also takes the subtraces that the reader fixture opens, so they are released here too.
    std::vector<ISubtrace*> subtraces;
};
