// What the reader tests share: a database with one trace, and a small DAQ
// logger over PageWriter that lays scans into pages as the DAQ writer does
// (whole scans, a new page when the next scan would reach the page end), so
// that tests control every commit and can start a page without one.
#pragma once

#include <cstring>
#include <vector>

#include "database/dbtest.h"
#include "database/pagewriter.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "foundation/exception.h"
#include "quorvel/rawreader.h"
#include "streams/daqrawreader.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

// Kept apart from the other stream tests' helpers, which share the program.
namespace reader_test {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;

inline void SetNumber(const IFlexDataPtr& set, const char* name, double value)
{
    IFlexDataPtr v;
    v.Attach(new CPqFlex);
    v->SetF64(value);
    set.SetAttribute(name, v.Get());
}

inline void SetInteger(const IFlexDataPtr& set, const char* name, int32_t value)
{
    IFlexDataPtr v;
    v.Attach(new CPqFlex(value));
    set.SetAttribute(name, v.Get());
}

// Scan i of a test stream: its bytes all read i's low byte, except the first
// four, which hold i itself.
inline std::vector<unsigned char> ScanBytes(uint32_t first, uint32_t count, uint32_t bytesPerScan)
{
    std::vector<unsigned char> bytes(size_t(count) * bytesPerScan);
    for (uint32_t k = 0; k < count; ++k) {
        unsigned char* scan = bytes.data() + size_t(k) * bytesPerScan;
        std::memset(scan, static_cast<unsigned char>(first + k), bytesPerScan);
        const uint32_t index = first + k;
        std::memcpy(scan, &index, std::min<uint32_t>(4, bytesPerScan));
    }
    return bytes;
}

inline uint32_t ScanIndex(const unsigned char* scan)
{
    uint32_t index;
    std::memcpy(&index, scan, 4);
    return index;
}

// An ISubtrace of stream type 3 that is not this library's.
struct ForeignSubtrace : ISubtrace {
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL getAttribute(const char*, IFlexData**) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL getStreamType(uint16_t* out) override
    {
        *out = 3;
        return S_OK;
    }
    HRESULT QUORVEL_STDCALL getId(uint64_t* out) override
    {
        *out = 1;
        return S_OK;
    }
    HRESULT QUORVEL_STDCALL getTrace(ITrace**) override { return E_FAIL; }
};

class ScanLog {
public:
    ScanLog(ISubtrace* subtrace, uint32_t bytesPerScan, double deltaT, QorTime t0, uint16_t streamType = 3,
            QorTime lifespan = {0, 0})
        : bytesPerScan_(bytesPerScan), deltaT_(deltaT), t0_(t0)
    {
        IFlexDataPtr set;
        set.Attach(new CPqFlex);
        set->SetF64(1.0);
        SetNumber(set, "t0Seconds", t0.seconds);
        SetNumber(set, "t0Fraction", t0.fraction);
        SetNumber(set, "deltaT", deltaT);
        SetInteger(set, "bytesPerScan", static_cast<int32_t>(bytesPerScan));
        pages_.initialize(subtrace, &t0, static_cast<int16_t>(streamType), &lifespan, set.Get());
    }

    // Scans scans_ .. scans_ + n - 1, one commit per page touched.
    void write(uint32_t n, bool oneAtATime = true)
    {
        if (oneAtATime) {
            for (uint32_t i = 0; i < n; ++i)
                write(ScanBytes(scans_, 1, bytesPerScan_));
        } else {
            write(ScanBytes(scans_, n, bytesPerScan_));
        }
    }
    // Links a page and commits nothing to it.
    void startPage()
    {
        pages_.newPage(t0_ + scans_ * deltaT_, &offset_, &end_);
    }

    QorTime timeOf(uint32_t scan) const { return t0_ + scan * deltaT_; }
    uint32_t scans() const { return scans_; }
    PageWriter& pages() { return pages_; }

private:
    void write(const std::vector<unsigned char>& bytes)
    {
        const unsigned char* p = bytes.data();
        uint32_t left = static_cast<uint32_t>(bytes.size());
        while (left > 0) {
            if (offset_ + bytesPerScan_ >= end_)
                startPage();
            const uint32_t k = std::min(left, end_ - offset_) / bytesPerScan_;
            const CommitItem item{offset_, k * bytesPerScan_, p};
            offset_ += k * bytesPerScan_;
            p += k * bytesPerScan_;
            left -= k * bytesPerScan_;
            scans_ += k;
            const uint32_t state[4] = {offset_, scans_, 0, 0};
            pages_.commit(state, 1, &item, timeOf(scans_ - 1));
        }
    }

    PageWriter pages_;
    uint32_t bytesPerScan_;
    double deltaT_;
    QorTime t0_;
    uint32_t scans_ = 0;
    uint32_t offset_ = 0;
    uint32_t end_ = 0;
};

class ReaderTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        db = open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->openTrace(u"t", kReadWriteCreate, &traceId, &trace), S_OK);
    }
    void TearDown() override
    {
        for (ISubtrace* s : subtraces)
            s->Release();
        if (trace)
            trace->Release();
        if (db)
            db->Release();
        DatabaseTest::TearDown();
    }

    // A fresh subtrace, released by the fixture.
    ISubtrace* newSubtrace(uint64_t* id = nullptr)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, id), S_OK);
        subtraces.push_back(s);
        return s;
    }

    // Reads until the reader has no more; all the bytes.
    static std::vector<unsigned char> readAll(IRawReadable* reader, uint32_t chunk = 1 << 16)
    {
        std::vector<unsigned char> all;
        std::vector<unsigned char> buf(chunk);
        uint32_t n = 0;
        while (reader->read(buf.data(), chunk, 0, &n) == S_OK)
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        return all;
    }

    // The holders of every page of the subtrace, in start-time order.
    std::vector<uint32_t> holders(ISubtrace* subtrace)
    {
        std::vector<uint32_t> out;
        MutexLock lock(db);
        const SMSubtrace* r = static_cast<Subtrace*>(subtrace)->record();
        for (auto it = db->pageByTime().begin(r->pageByTimeTree); !(it == db->pageByTime().end(r->pageByTimeTree));
             ++it)
            out.push_back(db->pageById().valueAt(it->slot).holders);
        return out;
    }

    Database* db = nullptr;
    ITrace* trace = nullptr;
    uint64_t traceId = 0;
    std::vector<ISubtrace*> subtraces;
};

} // namespace reader_test
