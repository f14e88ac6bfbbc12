// The trace service as the networking framework uses it: trace objects made
// by the body of NewVexalTraceHS, the registry of open subtraces they share,
// and time-range queries over the subtraces of a trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <vector>

#include "database/dbtest.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "foundation/vardata.h"
#include "services/subtraceregistry.h"
#include "services/vexaltracehs.h"
#include "streams/daqwriter.h"
#include "streams/daqwriterarguments.h"
#include "streams/daqwritertest.h"
#include "streams/loggablewriter.h"

namespace {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// Channel "a" is measured 0.5 s into a scan, "b" 0.25 s after it.
constexpr double kDelayA = 0.5;
constexpr double kDelayB = 0.75;

uint64_t Ticks(QorTime t0, double seconds) { return (t0 + seconds).toFileTime(); }

struct Value {
    double number;
    uint64_t time;
    bool operator==(const Value&) const = default;
};

void PrintTo(const Value& v, std::ostream* os) { *os << "{" << v.number << ", " << v.time << "}"; }

class VexalTrace : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        db = open();
        ASSERT_NE(db, nullptr);
        path = Wide(dir);
    }
    void TearDown() override
    {
        for (IVexalTrace* t : objects)
            t->Release();
        for (ITrace* t : traces)
            t->Release();
        if (db)
            db->Release();
        EXPECT_EQ(SubtraceRegistry::size(), 0u);
        DatabaseTest::TearDown();
    }

    ITrace* trace(const char16_t* name)
    {
        ITrace* t = nullptr;
        EXPECT_EQ(db->openTrace(name, kReadWriteCreate, nullptr, &t), S_OK);
        traces.push_back(t);
        return t;
    }

    // A scaled subtrace of channels "a" and "b": scan k holds {k, 10 + k}
    // plus base, at t0 + k.
    uint64_t log(ITrace* into, QorTime t0, uint32_t scans, float base)
    {
        ISubtrace* s = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(into->newSubtrace(&s, &id), S_OK);
        char a[] = "a", b[] = "b", unit[] = "V";
        char* names[] = {a, b};
        char* units[] = {unit, unit};
        const double times[] = {kDelayA, kDelayB - kDelayA};
        const float mins[] = {-1, -1}, maxs[] = {1, 1};
        const DAQWriterArguments args = ScaledWriterArguments(s, 2, names, units, t0, 1.0, times, mins, maxs);
        IDAQWriter* w = nullptr;
        EXPECT_EQ(DAQWriter::create(args, &w), S_OK);
        std::vector<float> data;
        for (uint32_t k = 0; k < scans; ++k)
            data.insert(data.end(), {base + float(k), base + 10 + float(k)});
        if (w && scans > 0) {
            EXPECT_EQ(w->write(data.data(), uint32_t(data.size() * sizeof(float))), S_OK);
        }
        if (w)
            w->Release();
        s->Release();
        return id;
    }

    HRESULT make(const char16_t* url, IVexalTrace** out, const char16_t* host = u"host")
    {
        const HRESULT hr = VexalTraceHS::create(url, host, path.c_str(), out);
        if (hr == S_OK)
            objects.push_back(*out);
        return hr;
    }
    IVexalTrace* make(const char16_t* url)
    {
        IVexalTrace* t = nullptr;
        EXPECT_EQ(make(url, &t), S_OK);
        return t;
    }
    void release(IVexalTrace* t)
    {
        std::erase(objects, t);
        t->Release();
    }

    static SubtraceKey key(IVexalTrace* t, uint64_t id)
    {
        auto* hs = static_cast<VexalTraceHS*>(t);
        return {hs->database(), hs->traceId(), id};
    }
    static uint32_t useCount(IVexalTrace* t, uint64_t id)
    {
        CriticalSectionLock lock(&subtraceRegistryLock);
        return SubtraceRegistry::useCount(key(t, id));
    }
    static size_t registered()
    {
        CriticalSectionLock lock(&subtraceRegistryLock);
        return SubtraceRegistry::size();
    }
    // The open count of the subtrace's catalogue record, all objects of the
    // process together.
    uint32_t openCount(ITrace* t, uint64_t id)
    {
        MutexLock lock(db);
        const SMSubtrace* r = static_cast<Trace*>(t)->findSubtrace(id);
        return r ? r->openCount : 0;
    }

    // Every value up to QUORVEL_E_NOVALUE, through next2; precision, quality
    // and flags checked on the way.
    static std::vector<Value> drain(IVexalTraceQuery* query, double expectedPrecision = 0)
    {
        IVexalTraceQuery2* q2 = nullptr;
        EXPECT_EQ(query->QueryInterface(IID_IVexalTraceQuery2, reinterpret_cast<void**>(&q2)), S_OK);
        std::vector<Value> out;
        for (;;) {
            VarData v;
            uint64_t t = 0;
            int32_t quality = 7;
            int16_t flags = 7;
            double precision = 7;
            const HRESULT hr = q2->next2(&v, &t, &quality, &flags, &precision);
            if (hr != S_OK) {
                EXPECT_EQ(hr, QUORVEL_E_NOVALUE);
                break;
            }
            EXPECT_EQ(quality, 0);
            EXPECT_EQ(flags, 0);
            EXPECT_EQ(precision, expectedPrecision);
            out.push_back({v.ToDouble(), t});
        }
        // A finished query stays finished.
        VarData v;
        uint64_t t = 0;
        int32_t quality = 0;
        int16_t flags = 0;
        EXPECT_EQ(query->next(&v, &t, &quality, &flags), QUORVEL_E_NOVALUE);
        q2->Release();
        return out;
    }
    static std::vector<Value> query(IVexalTrace* t, uint64_t start, uint64_t end, double precision = 0)
    {
        IVexalTraceQuery* q = nullptr;
        EXPECT_EQ(t->createQuery(start, end, 0, &q), S_OK);
        if (!q)
            return {};
        std::vector<Value> out = drain(q, precision);
        EXPECT_EQ(q->Release(), 0u);
        return out;
    }

    Database* db = nullptr;
    std::u16string path;
    std::vector<ITrace*> traces;
    std::vector<IVexalTrace*> objects;
};

// Two subtraces, the earlier one in time logged second: values come reader
// by reader in ascending id order, not by time.
TEST_F(VexalTrace, QueriesReadSubtracesOneAfterAnotherInIdOrder)
{
    ITrace* boiler = trace(u"Boiler 3");
    const QorTime t0A{100, 0}, t0B{50, 0};
    const uint64_t a = log(boiler, t0A, 3, 0);
    const uint64_t b = log(boiler, t0B, 2, 100);
    IVexalTrace* t = make(u"Boiler 3,B");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<VexalTraceHS*>(t)->registeredIds(), (std::vector<uint64_t>{std::min(a, b), std::max(a, b)}));

    const std::vector<Value> valuesA = {{10, Ticks(t0A, kDelayB)}, {11, Ticks(t0A, 1 + kDelayB)},
                                        {12, Ticks(t0A, 2 + kDelayB)}};
    const std::vector<Value> valuesB = {{110, Ticks(t0B, kDelayB)}, {111, Ticks(t0B, 1 + kDelayB)}};
    auto inIdOrder = [&](std::vector<Value> first, const std::vector<Value>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    EXPECT_EQ(query(t, 0, 0), a < b ? inIdOrder(valuesA, valuesB) : inIdOrder(valuesB, valuesA));

    // start == end at A's scan 1: A gives scan 1 and the first one after the
    // end; B, which ends earlier, its last scan.
    const uint64_t at = Ticks(t0A, 1 + kDelayB);
    const std::vector<Value> rangeA = {valuesA[1], valuesA[2]};
    const std::vector<Value> rangeB = {valuesB[1]};
    EXPECT_EQ(query(t, at, at), a < b ? inIdOrder(rangeA, rangeB) : inIdOrder(rangeB, rangeA));

    IVexalTraceQuery* q = reinterpret_cast<IVexalTraceQuery*>(1);
    EXPECT_EQ(t->createQuery(at + 1, at, 0, &q), E_INVALIDARG);
    EXPECT_EQ(t->createQuery(at, 0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(t->Reserved6(0), E_NOTIMPL);
}

TEST_F(VexalTrace, QueryPastTheEndAndObjectWithoutReadersGiveNoValue)
{
    ITrace* boiler = trace(u"Boiler 3");
    const QorTime t0{100, 0};
    log(boiler, t0, 3, 0);
    IVexalTrace* t = make(u"Boiler 3,a");
    ASSERT_NE(t, nullptr);
    // Past the last scan the seek stands on it: the last value, then none.
    EXPECT_EQ(query(t, Ticks(t0, 1000), 0), (std::vector<Value>{{2, Ticks(t0, 2 + kDelayA)}}));

    // An empty subtrace (no pages) is left out of the query; a trace with
    // nothing else gives no value at all.
    ITrace* empty = trace(u"Empty");
    log(empty, t0, 0, 0);
    IVexalTrace* none = make(u"Empty,a");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(static_cast<VexalTraceHS*>(none)->registeredIds().size(), 1u);
    EXPECT_TRUE(query(none, 0, 0).empty());
}

TEST_F(VexalTrace, TwoObjectsShareOneOpenSubtraceReleasedWithTheLast)
{
    ITrace* boiler = trace(u"Boiler 3");
    const QorTime t0{100, 0};
    const uint64_t a = log(boiler, t0, 2, 0);
    const uint64_t b = log(boiler, t0, 2, 100);
    EXPECT_EQ(openCount(boiler, a), 0u);

    IVexalTrace* first = make(u"Boiler 3,a");
    IVexalTrace* second = make(u"Boiler 3,b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(registered(), 2u);
    EXPECT_EQ(useCount(first, a), 2u);
    EXPECT_EQ(useCount(first, b), 2u);
    // One Subtrace for both objects.
    EXPECT_EQ(openCount(boiler, a), 1u);
    EXPECT_EQ(openCount(boiler, b), 1u);

    release(first);
    EXPECT_EQ(useCount(second, a), 1u);
    EXPECT_EQ(query(second, 0, 0).size(), 4u);

    release(second);
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(openCount(boiler, a), 0u);
    EXPECT_EQ(openCount(boiler, b), 0u);
}

TEST_F(VexalTrace, NamedSubtraceAddressReadsThatSubtraceOnly)
{
    ITrace* boiler = trace(u"Boiler 3");
    const QorTime t0{100, 0};
    log(boiler, t0, 2, 0);
    const uint64_t b = log(boiler, t0, 1, 100);
    char16_t url[64];
    char narrow[64];
    std::snprintf(narrow, sizeof narrow, "Boiler 3,0x%llx,a", static_cast<unsigned long long>(b));
    std::copy(narrow, narrow + sizeof narrow, url);
    IVexalTrace* t = make(url);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(static_cast<VexalTraceHS*>(t)->registeredIds(), std::vector<uint64_t>{b});
    EXPECT_EQ(query(t, 0, 0), (std::vector<Value>{{100, Ticks(t0, kDelayA)}}));

    // The same id under another trace names nothing there, also while an
    // object of this process has that subtrace open.
    log(trace(u"Other"), t0, 1, 0);
    std::snprintf(narrow, sizeof narrow, "Other,0x%llx,a", static_cast<unsigned long long>(b));
    std::copy(narrow, narrow + sizeof narrow, url);
    IVexalTrace* other = make(url);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(static_cast<VexalTraceHS*>(other)->registeredIds().empty());
    EXPECT_TRUE(query(other, 0, 0).empty());
    EXPECT_EQ(useCount(t, b), 1u);
}

// Event channels: booleans at the events' own times (no delay) with the
// stream's time precision. An event whose bit vector is too short for the
// channel is passed over; the events after it still count.
TEST_F(VexalTrace, EventChannelsReadEveryEventThatCarriesTheBit)
{
    ITrace* doors = trace(u"Doors");
    ISubtrace* s = nullptr;
    ASSERT_EQ(doors->newSubtrace(&s, nullptr), S_OK);
    const char* names[] = {"door", "pump"};
    ILoggableWritable<Quorvel::BitVector>* w = nullptr;
    ASSERT_EQ(LoggableWriter<Quorvel::BitVector>::create(s, 2, names, 0.001, 0, 0, 0, "test", nullptr, nullptr, &w),
              S_OK);
    const struct Event {
        double at;
        std::vector<uint8_t> bits;
    } events[] = {{10, {1, 0}}, {11, {0, 1}}, {12, {1}}, {13, {1, 1}}};
    for (const Event& e : events) {
        Quorvel::BitVector v(uint16_t(e.bits.size()));
        for (uint16_t i = 0; i < e.bits.size(); ++i)
            *v.at(i) = e.bits[i];
        const QorTime t{e.at, 0};
        EXPECT_EQ(w->write(&v, &t), S_OK);
    }
    w->Release();
    s->Release();

    auto at = [](double seconds) { return QorTime{seconds, 0}.toFileTime(); };
    IVexalTrace* pump = make(u"Doors,pump");
    ASSERT_NE(pump, nullptr);
    EXPECT_EQ(query(pump, 0, 0, 0.001), (std::vector<Value>{{0, at(10)}, {1, at(11)}, {1, at(13)}}));
    IVexalTrace* door = make(u"Doors,DOOR");
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(query(door, at(11), at(11), 0.001), (std::vector<Value>{{0, at(11)}, {1, at(12)}}));
}

// Failed creations hand out nothing and leave the registry as it was, also
// after subtraces had been registered.
TEST_F(VexalTrace, RefusedCreations)
{
    log(trace(u"Boiler 3"), QorTime{100, 0}, 1, 0);
    log(traces.back(), QorTime{200, 0}, 1, 0);
    const struct Case {
        const char16_t* url;
        const char16_t* host;
        HRESULT code;
    } cases[] = {
        {u"Nope,a", u"host", QUORVEL_E_NOTFOUND},
        {u"Boiler 3,a", u"", E_INVALIDARG},
        {u"Boiler 3,a", nullptr, E_INVALIDARG},
        {u"", u"host", E_INVALIDARG},
        {nullptr, u"host", E_INVALIDARG},
        {u"Boiler 3", u"host", E_INVALIDARG},
        {u"Boiler 3,", u"host", E_INVALIDARG},
        {u"Boiler 3,c", u"host", E_INVALIDARG}, // no such channel
    };
    for (const Case& c : cases) {
        IVexalTrace* out = reinterpret_cast<IVexalTrace*>(1);
        EXPECT_EQ(make(c.url, &out, c.host), c.code);
        if (c.url && *c.url) {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(registered(), 0u);
    }
    IVexalTrace* out = nullptr;
    EXPECT_EQ(VexalTraceHS::create(u"Boiler 3,a", u"host", u"", &out), E_INVALIDARG);
    EXPECT_EQ(VexalTraceHS::create(u"Boiler 3,a", u"host", path.c_str(), nullptr), E_INVALIDARG);
}

TEST_F(VexalTrace, InterfacesOfTraceAndQuery)
{
    log(trace(u"Boiler 3"), QorTime{100, 0}, 1, 5);
    IVexalTrace* t = make(u"Boiler 3,a");
    ASSERT_NE(t, nullptr);
    void* p = nullptr;
    EXPECT_EQ(t->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, t);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(t->QueryInterface(IID_IVexalTraceQuery, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);

    IVexalTraceQuery* q = nullptr;
    ASSERT_EQ(t->createQuery(0, 0, 0, &q), S_OK);
    // The query keeps its trace object.
    EXPECT_EQ(t->AddRef(), 3u);
    t->Release();
    IVexalTraceQuery2* q2 = nullptr;
    ASSERT_EQ(q->QueryInterface(IID_IVexalTraceQuery2, reinterpret_cast<void**>(&q2)), S_OK);
    EXPECT_EQ(q->QueryInterface(IID_IUnknown, &p), S_OK);
    EXPECT_EQ(p, q);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(q->QueryInterface(IID_IVexalTrace, &p), E_NOINTERFACE);
    EXPECT_EQ(q->Reserved4(), E_NOTIMPL);
    uint64_t time = 0;
    int32_t quality = 0;
    int16_t flags = 0;
    double precision = 0;
    EXPECT_EQ(q2->next2(nullptr, &time, &quality, &flags, &precision), E_INVALIDARG);
    VarData v;
    EXPECT_EQ(q2->next2(&v, &time, &quality, &flags, &precision), S_OK);
    EXPECT_EQ(v.ToDouble(), 5.0);
    EXPECT_EQ(q2->Release(), 1u);
    EXPECT_EQ(q->Release(), 0u);
}

} // namespace
