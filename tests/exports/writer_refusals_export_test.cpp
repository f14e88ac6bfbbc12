// Caller values the writer factories and the event writer refuse before
// anything is stored, tried as a host does: through the shared library's
// exported factories and the public interfaces only. A refused factory leaves
// its subtrace free for the next writer; a refused record leaves the
// subtrace's records and times as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/bitvector.h"
#include "quorvel/daqwriter.h"
#include "quorvel/events.h"
#include "quorvel/quorvel.h"
#include "quorvel/subtrace.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

using Quorvel::BitVector;
using EventWritable = ILoggableWritable<BitVector>;
using EventReadable = ILoggableReadable<BitVector>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The fraction is not zero, so the checks on the stored fraction can't pass on a field that was
// merely left at 0. 0.25 is exact in binary, which allows comparing with ==.
constexpr QorTime kT0{3786825600.0, 0.25};

// Gives each test a fresh database with one open trace, and the factories as function pointers.
// Subtraces and writers go through keep, which leaves their release to TearDown.
class WriterRefusals : public ::testing::Test {
protected:
    // Each step needs the one before it: library, symbols, session, database, trace. A fatal
    // failure stops here, and googletest then skips the test body but still runs TearDown.
    void SetUp() override
    {
        library = LoadSharedLibrary(QUORVEL_LIBRARY);
        ASSERT_NE(library, nullptr) << SharedLibraryError();
        newBitVectorWriter = symbol<decltype(&NewBitVectorWriter)>("NewBitVectorWriter");
        newDAQEventWriter = symbol<decltype(&NewDAQEventWriter)>("NewDAQEventWriter");
        newBitVectorReader = symbol<decltype(&NewBitVectorReader)>("NewBitVectorReader");
        newRaw = symbol<decltype(&NewDAQRawWriter)>("NewDAQRawWriter");
        newScaled = symbol<decltype(&NewDAQScaledWriter)>("NewDAQScaledWriter");
        newMath = symbol<decltype(&NewDAQMathWriter)>("NewDAQMathWriter");
        const auto open = symbol<decltype(&OpenQuorvel)>("OpenQuorvel");
        ASSERT_EQ(open(nullptr, &session), S_OK);
        const std::string dir = temp.file("db");
        const std::u16string path(dir.begin(), dir.end());
        ASSERT_EQ(session->openQuorvelDatabase(u"host", path.c_str(), 0,
                                               QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &db),
                  S_OK);
        ASSERT_EQ(db->openTrace(u"plant", QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr,
                                &trace),
                  S_OK);
    }
    // Runs after a failed SetUp too, hence the null checks. The library is closed last, because
    // the code behind every Release call lives in it.
    void TearDown() override
    {
        for (IUnknown* object : objects)
            object->Release();
        if (trace)
            trace->Release();
        if (db)
            db->Release();
        if (session)
            session->Release();
        if (library)
            CloseSharedLibrary(library);
    }

    // F is a pointer type here, unlike a bare function type, so the result is an F and not an F*.
    // A missing name is reported and comes back as null.
    template <class F>
    F symbol(const char* name)
    {
        auto f = reinterpret_cast<F>(FindSymbol(library, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // Hands the test's reference to the fixture and returns the same pointer, so it can wrap a
    // return value. Null passes through unrecorded. A kept object must not be released by the test
    // as well, or TearDown would release it twice.
    template <class T>
    T* keep(T* object)
    {
        if (object)
            objects.push_back(object);
        return object;
    }

    ISubtrace* newSubtrace()
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, nullptr), S_OK);
        return keep(s);
    }

    // A writer of two channels with only the precision left open. A refusal is recorded as a
    // failure and gives null, which callers check before they write.
    EventWritable* eventWriter(ISubtrace* s, double precision)
    {
        const char* names[] = {"door", "pump"};
        EventWritable* w = nullptr;
        EXPECT_EQ(newBitVectorWriter(s, 2, names, precision, 0, 0, 0, "host", "1", nullptr, &w), S_OK);
        return keep(w);
    }

    // Every record of the subtrace, in order.
    std::vector<std::pair<QorTime, BitVector>> records(ISubtrace* s)
    {
        std::vector<std::pair<QorTime, BitVector>> out;
        EventReadable* reader = nullptr;
        EXPECT_EQ(newBitVectorReader(s, &reader), S_OK);
        if (!reader)
            return out;
        BitVector v;
        QorTime t{0, 0};
        // Reading stops at the first result other than S_OK, so a subtrace without records gives
        // an empty vector.
        while (reader->read(&v, &t) == S_OK)
            out.emplace_back(t, v);
        // The reader is released at once rather than kept, so that a test can call this repeatedly
        // while its writer is still open.
        reader->Release();
        return out;
    }

    static double F64(ISubtrace* s, const char* name)
    {
        IFlexData* value = nullptr;
        // NaN compares unequal to everything, itself included, so an attribute that is missing or
        // not a number can't pass the caller's comparison.
        double out = kNaN;
        EXPECT_EQ(s->getAttribute(name, &value), S_OK) << name;
        if (value) {
            EXPECT_EQ(value->GetF64(&out), S_OK);
            value->Release();
        }
        return out;
    }

    TempDir temp;
    // Must be declared after temp: members are initialised in the order of declaration, and this
    // one asks temp for a path.
    ScopedEnv runtime{"QUORVEL_RUNTIME_DIR", temp.file("rt").c_str()};
    void* library = nullptr;
    decltype(&NewBitVectorWriter) newBitVectorWriter = nullptr;
    decltype(&NewDAQEventWriter) newDAQEventWriter = nullptr;
    decltype(&NewBitVectorReader) newBitVectorReader = nullptr;
    decltype(&NewDAQRawWriter) newRaw = nullptr;
    decltype(&NewDAQScaledWriter) newScaled = nullptr;
    decltype(&NewDAQMathWriter) newMath = nullptr;
    IQuorvel* session = nullptr;
    IQuorvelDatabase* db = nullptr;
    ITrace* trace = nullptr;
    // One reference for each entry, in the order of creation.
    std::vector<IUnknown*> objects;
};

BitVector Bits(uint8_t a, uint8_t b)
{
    BitVector v(2);
    *v.at(0) = a;
    *v.at(1) = b;
    return v;
}

TEST_F(WriterRefusals, EventFactoriesRefuseAPrecisionThatIsNotAFiniteStepAndANullOutBeforeTheSubtraceIsTaken)
{
    const char* names[] = {"door", "pump"};
    ISubtrace* s = newSubtrace();
    for (const auto factory : {newBitVectorWriter, newDAQEventWriter}) {
        for (const double precision : {kInf, -kInf, kNaN, -0.001}) {
            SCOPED_TRACE(precision);
            // The address of names serves as a marker that is neither null nor a real writer, and
            // it is never dereferenced. A refusing factory that wrote anything to the out
            // parameter, even null, would change it.
            EventWritable* untouched = reinterpret_cast<EventWritable*>(&names);
            EXPECT_EQ(factory(s, 2, names, precision, 0, 0, 0, nullptr, nullptr, nullptr, &untouched),
                      E_INVALIDARG);
            EXPECT_EQ(untouched, reinterpret_cast<EventWritable*>(&names));
        }
        // All other arguments are valid here, so only the null out parameter can cause the
        // refusal.
        EXPECT_EQ(factory(s, 2, names, 0.001, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    }

    // Nothing above took the subtrace.
    EventWritable* w = eventWriter(s, 0.001);
    ASSERT_NE(w, nullptr);
    const BitVector v = Bits(1, 0);
    ASSERT_EQ(w->write(&v, &kT0), S_OK);
    // The subtrace accepts a writer after ten refusals, four precisions and one null out for each
    // of the two factories, and holds just the one record written since.
    const auto stored = records(s);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, kT0);

    // 0 stores exact times.
    EXPECT_NE(eventWriter(newSubtrace(), 0.0), nullptr);
}

TEST_F(WriterRefusals, EventWriteRefusesATimeThatIsNotFiniteAndStoresNothing)
{
    // Covers NaN and both infinities in each field, the other field being an ordinary number, so
    // checking the seconds alone would not be enough.
    const QorTime bad[] = {{kNaN, 0}, {kT0.seconds, kNaN}, {kInf, 0}, {-kInf, 0}, {kT0.seconds, kInf},
                           {kT0.seconds, -kInf}};
    for (const double precision : {0.001, 0.0}) {
        SCOPED_TRACE(precision);
        ISubtrace* s = newSubtrace();
        EventWritable* w = eventWriter(s, precision);
        ASSERT_NE(w, nullptr);
        const BitVector a = Bits(1, 0), b = Bits(0, 1), c = Bits(1, 1);

        // Refused as the first record: no page, no start time.
        for (const QorTime& t : bad)
            EXPECT_EQ(w->write(&a, &t), E_INVALIDARG);
        EXPECT_TRUE(records(s).empty());

        // 0.064 and 0.128 are 64 and 128 steps of 0.001, so the same times suit both the stepped
        // and the exact precision.
        const QorTime t1 = kT0 + 0.064, t2 = kT0 + 0.128;
        ASSERT_EQ(w->write(&a, &kT0), S_OK);
        // The bad times are tried again between good records, because a refusal must not disturb a
        // page already begun or the times that follow.
        for (const QorTime& t : bad)
            EXPECT_EQ(w->write(&b, &t), E_INVALIDARG);
        ASSERT_EQ(w->write(&b, &t1), S_OK);
        for (const QorTime& t : bad)
            EXPECT_EQ(w->write(&c, &t), E_INVALIDARG);
        ASSERT_EQ(w->write(&c, &t2), S_OK);

        const auto stored = records(s);
        // Three rounds of six bad times make 18 refused writes, and none of them may appear beside
        // the three good ones.
        ASSERT_EQ(stored.size(), 3u);
        const QorTime want[] = {kT0, t1, t2};
        for (size_t i = 0; i < 3; ++i) {
            // The difference may be split between the two fields, so they are added before
            // comparing. The tolerance is far below one step of 0.001.
            const QorTime off = stored[i].first - want[i];
            EXPECT_NEAR(off.seconds + off.fraction, 0.0, 1e-9) << i;
        }
        // The values tell the records apart: a has 0 in element 1, so stored[1] can't be a, and b
        // has 0 in element 0, so stored[2] can't be b.
        EXPECT_EQ(*stored[1].second.at(1), 1);
        EXPECT_EQ(*stored[2].second.at(0), 1);
        // The start time on the subtrace is that of the first accepted record, though six bad
        // times were offered before it.
        EXPECT_EQ(F64(s, "t0Seconds"), kT0.seconds);
        EXPECT_EQ(F64(s, "t0Fraction"), kT0.fraction);
    }
}

TEST_F(WriterRefusals, DAQFactoriesRefuseAStartTimeThatIsNotFiniteBeforeTheSubtraceIsTaken)
{
    char a[] = "pressure", bar[] = "bar";
    char* names[] = {a};
    char* units[] = {bar};
    double times[] = {1e-6};
    float mins[] = {0}, maxs[] = {10};
    unsigned char scaling[] = {1, 2, 3, 4};
    const QorTime none{0, 0};
    // {1e308, 1e308}: finite fields that add up to an infinite time.
    const QorTime bad[] = {{kNaN, 0}, {0, kNaN}, {kInf, 0}, {-kInf, 0}, {0, kInf}, {10, -kInf}, {1e308, 1e308}};

    ISubtrace* raw = newSubtrace();
    ISubtrace* scaled = newSubtrace();
    ISubtrace* math = newSubtrace();
    // Puts the three signatures behind one call. Each kind of writer has its own subtrace, so the
    // valid start is later tried on the very subtrace that saw all the refusals.
    const auto create = [&](int which, QorTime t0, IDAQWriter** out) {
        switch (which) {
        case 0:
            return newRaw(raw, 1, 1, names, units, t0, 0.01, times, scaling, 4, mins, maxs, 0, 0, 0, none,
                          nullptr, nullptr, nullptr, out);
        case 1:
            return newScaled(scaled, 1, names, units, t0, 0.01, times, mins, maxs, 0, 0, 0, none, nullptr,
                             nullptr, nullptr, out);
        default:
            return newMath(math, 1, names, units, t0, 0.01, times, mins, maxs, 0, none, nullptr, nullptr, nullptr,
                           out);
        }
    };
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        for (const QorTime& t0 : bad) {
            SCOPED_TRACE(testing::Message() << t0.seconds << " " << t0.fraction);
            // The same kind of marker as for the event factories: a refusal must leave the out
            // parameter exactly as it was.
            IDAQWriter* untouched = reinterpret_cast<IDAQWriter*>(&names);
            EXPECT_EQ(create(which, t0, &untouched), E_INVALIDARG);
            EXPECT_EQ(untouched, reinterpret_cast<IDAQWriter*>(&names));
        }
        // The subtrace is still free, and the pages take the valid start.
        IDAQWriter* w = nullptr;
        ASSERT_EQ(create(which, kT0, &w), S_OK);
        keep(w);
        const float scan = 1.0f;
        // One scan of one channel is 2 bytes for the raw writer and 4 for the other two. The raw
        // writer gets the first half of the float, which does no harm as the test never looks at
        // the value.
        ASSERT_EQ(w->write(&scan, which == 0 ? 2 : 4), S_OK);
    }
    // Between them the three checks cover both fields of the start. With a single scan written,
    // t1Seconds equals the start's seconds too.
    EXPECT_EQ(F64(raw, "t0Seconds"), kT0.seconds);
    EXPECT_EQ(F64(scaled, "t0Fraction"), kT0.fraction);
    EXPECT_EQ(F64(math, "t1Seconds"), kT0.seconds);
}

// A lifespan with a NaN in it or below {0, 0} would let the purge free
// nearly every page: every writer factory refuses it before the subtrace is
// taken. {0, 0} keeps every page, and so does an infinite lifespan.
TEST_F(WriterRefusals, WriterFactoriesRefuseALifespanThatIsNotALengthOfTime)
{
    char a[] = "pressure", bar[] = "bar";
    char* names[] = {a};
    char* units[] = {bar};
    double times[] = {1e-6};
    float mins[] = {0}, maxs[] = {10};
    unsigned char scaling[] = {1, 2, 3, 4};
    const char* eventNames[] = {"door"};
    // Six lifespans to refuse and three to accept. {0, -0.5} is negative in the fraction alone, so
    // a look at the seconds would let it through.
    const struct Case {
        QorTime lifespan;
        HRESULT expected;
    } cases[] = {
        {{kNaN, 0}, E_INVALIDARG}, {{-kInf, 0}, E_INVALIDARG}, {{-1, 0}, E_INVALIDARG},
        {{0, kNaN}, E_INVALIDARG}, {{0, -0.5}, E_INVALIDARG},  {{kNaN, kNaN}, E_INVALIDARG},
        {{0, 0}, S_OK},            {{kInf, 0}, S_OK},          {{0.5, 0}, S_OK},
    };
    // Five factories: raw, scaled, math, and the two event factories.
    const auto create = [&](int which, ISubtrace* s, QorTime lifespan, IUnknown** out) {
        IDAQWriter* daq = nullptr;
        EventWritable* events = nullptr;
        HRESULT hr;
        switch (which) {
        case 0:
            hr = newRaw(s, 1, 1, names, units, kT0, 0.01, times, scaling, 4, mins, maxs, 0, 0, 0, lifespan, nullptr,
                        nullptr, nullptr, &daq);
            break;
        case 1:
            hr = newScaled(s, 1, names, units, kT0, 0.01, times, mins, maxs, 0, 0, 0, lifespan, nullptr, nullptr,
                           nullptr, &daq);
            break;
        case 2:
            hr = newMath(s, 1, names, units, kT0, 0.01, times, mins, maxs, 0, lifespan, nullptr, nullptr, nullptr,
                         &daq);
            break;
        default:
            // The event factories take the lifespan as two separate doubles, not as a QorTime.
            hr = (which == 3 ? newBitVectorWriter : newDAQEventWriter)(s, 1, eventNames, 0.001, 0, lifespan.seconds,
                                                                       lifespan.fraction, nullptr, nullptr,
                                                                       nullptr, &events);
            break;
        }
        *out = daq ? static_cast<IUnknown*>(daq) : static_cast<IUnknown*>(events);
        return hr;
    };
    for (int which = 0; which < 5; ++which) {
        SCOPED_TRACE(which);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.lifespan.seconds << " " << c.lifespan.fraction);
            // A new subtrace for each case, since an accepted writer occupies the one it is given.
            ISubtrace* s = newSubtrace();
            IUnknown* w = nullptr;
            EXPECT_EQ(create(which, s, c.lifespan, &w), c.expected);
            keep(w);
            if (c.expected == S_OK)
                continue;
            // Here the variable started as null, so this shows that no writer was handed out along
            // with the error.
            EXPECT_EQ(w, nullptr);
            // The subtrace is still free for a writer with a sound lifespan.
            ASSERT_EQ(create(which, s, QorTime{0, 0}, &w), S_OK);
            keep(w);
        }
    }
}

} // namespace
