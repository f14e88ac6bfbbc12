// DAQ pages through the raw and value readers: a database made once with one
// scaled subtrace of three pages, whose page records, page headers and page
// bodies each input damages before a reader seeks and reads them, into
// buffers of exactly the size asked for. Every damage is undone after the
// input, so each one starts from the same database.
//
// Input: for each of the three pages one byte says what it damages, and the
// values follow in this order: bit 0 the used end (4 bytes), bit 1 the rest
// of the page state (12), bit 2 the data-file number and page index (4), bit
// 3 the start and end times (32), bit 4 the header's data start (4), bit 5
// the header's page state (16), bit 6 a run of body bytes (offset 2, count
// 1, the bytes). Then operations of 3 bytes each: a seek to a scan's time
// (give or take a fraction of the interval), a raw read into a buffer of the
// size given, "nScans", or values of a channel read through the value reader.
//
// Promises checked: a read fills at most its buffer, with whole scans only,
// and answers S_OK exactly when it delivered some; while no body byte is
// damaged every scan delivered is one the writer stored, unshifted (or the
// zeros past them that a raised used end exposes); every
// failure is one of the codes the readers document; a released reader leaves
// every page's holder count as it found it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "database/pagewriter.h"
#include "fuzzcheck.h"
#include "pagefuzz.h"
#include "streams/daqrawreader.h"
#include "streams/daqvqtreader.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

namespace {

using pagefuzz::Bytes;

constexpr uint32_t kScan = 12;
constexpr uint32_t kScans = 700; // pages of 334, 334 and 32 scans
constexpr double kDeltaT = 0.5;
constexpr QorTime kT0{5000, 0.25};
constexpr uint32_t kMark = 0xA5A5A5A5;

// Scan i: its index, the index as a float, and the index under a mark.
void PutScan(uint32_t i, unsigned char* out)
{
    const float f = static_cast<float>(i);
    const uint32_t marked = i ^ kMark;
    std::memcpy(out, &i, 4);
    std::memcpy(out + 4, &f, 4);
    std::memcpy(out + 8, &marked, 4);
}

bool IsStoredScan(const unsigned char* scan)
{
    uint32_t i, marked;
    float f;
    std::memcpy(&i, scan, 4);
    std::memcpy(&f, scan + 4, 4);
    std::memcpy(&marked, scan + 8, 4);
    if (i < kScans && marked == (i ^ kMark) && f == static_cast<float>(i))
        return true;
    // A used end raised by damage reaches bytes no commit wrote: zeros in a
    // new data file, but still whole scans.
    static const unsigned char zeros[kScan] = {};
    return std::memcmp(scan, zeros, kScan) == 0;
}

void SetValue(const IFlexDataPtr& set, const char* name, CPqFlex* value)
{
    IFlexDataPtr v;
    v.Attach(value);
    set.SetAttribute(name, v.Get());
}

CPqFlex* Number(double x)
{
    auto* v = new CPqFlex;
    v->SetF64(x);
    return v;
}

struct World : pagefuzz::PageWorld {
    PageWriter writer;
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        pagefuzz::OpenWorld(*w, "daqpages", u"t");

        IFlexDataPtr set;
        set.Attach(new CPqFlex);
        set->SetF64(1.0);
        SetValue(set, "totalNumChannels", new CPqFlex(int32_t{3}));
        SetValue(set, "bytesPerScan", new CPqFlex(int32_t{kScan}));
        SetValue(set, "deltaT", Number(kDeltaT));
        SetValue(set, "t0Seconds", Number(kT0.seconds));
        SetValue(set, "t0Fraction", Number(kT0.fraction));
        const QorTime lifespan{0, 0};
        w->writer.initialize(w->subtrace, &kT0, 3, &lifespan, set.Get());

        // Laid out as the DAQ writer does: whole scans, a new page when the
        // next scan would reach the page's end.
        uint32_t offset = 0, end = 0;
        unsigned char scan[kScan];
        for (uint32_t i = 0; i < kScans; ++i) {
            if (offset + kScan >= end)
                w->writer.newPage(kT0 + i * kDeltaT, &offset, &end);
            PutScan(i, scan);
            const CommitItem item{offset, kScan, scan};
            offset += kScan;
            const uint32_t state[4] = {offset, i + 1, 0, 0};
            w->writer.commit(state, 1, &item, kT0 + i * kDeltaT);
        }

        pagefuzz::CopyPages(*w);
        FUZZ_CHECK(w->pages.size() == 3);
        return w;
    }();
    return *world;
}

// Damages the pages as the input says; true when a body byte changed.
bool Damage(World& w, Bytes& in)
{
    bool body = false;
    MutexLock lock(w.db);
    for (const pagefuzz::Page& p : w.pages)
        body = pagefuzz::DamagePage(w, p, in).body || body;
    return body;
}

QorTime TimeOf(uint16_t arg)
{
    // Scans -8 to kScans + 8 or so, at quarter intervals.
    return kT0 + (static_cast<double>(arg % ((kScans + 16) * 4)) / 4 - 8) * kDeltaT;
}

void RawRead(IRawReadable* reader, uint32_t n, bool bodyIntact)
{
    // Exactly n bytes, so that a write past them is seen.
    std::unique_ptr<unsigned char[]> buf(n ? new unsigned char[n] : nullptr);
    uint32_t got = 0xFFFFFFFF;
    const HRESULT hr = reader->read(buf.get(), n, 0, &got);
    FUZZ_CHECK(hr == S_OK || hr == QUORVEL_E_NODATA || hr == E_FAIL);
    if (hr != S_OK) {
        FUZZ_CHECK(got == 0);
        return;
    }
    FUZZ_CHECK(got > 0 && got <= n && got % kScan == 0);
    if (bodyIntact)
        for (uint32_t k = 0; k < got; k += kScan)
            FUZZ_CHECK(IsStoredScan(buf.get() + k));
}

void ValueReads(ISubtrace* subtrace, int32_t channel, uint32_t count, bool bodyIntact)
{
    IVqtReadable* reader = nullptr;
    FUZZ_CHECK(DaqVqtReader::create(subtrace, channel, &reader) == S_OK);
    for (uint32_t k = 0; k < count; ++k) {
        IFlexData* value = nullptr; // lent by the reader
        int32_t quality = 0;
        QorTime t;
        const HRESULT hr = reader->read(&value, &quality, &t, 0);
        FUZZ_CHECK(hr == S_OK || hr == QUORVEL_E_NODATA || hr == E_FAIL);
        if (hr != S_OK)
            break;
        FUZZ_CHECK(value != nullptr);
        if (bodyIntact && channel == 1) {
            // Channel 1 of every stored scan is its index.
            double v = -1;
            FUZZ_CHECK(value->GetF64(&v) == S_OK);
            FUZZ_CHECK(v >= 0 && v < kScans && v == static_cast<uint32_t>(v));
        }
    }
    reader->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = TheWorld();
    Bytes in(data, size);
    const bool bodyIntact = !Damage(w, in);
    IRawReadable* reader = nullptr;
    FUZZ_CHECK(DaqRawReader::create(w.subtrace, &reader) == S_OK);
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t op = in.u8();
        const uint16_t arg = in.u16();
        switch (op % 4) {
        case 0: {
            const HRESULT hr = reader->seek(TimeOf(arg));
            FUZZ_CHECK(hr == S_OK || hr == E_FAIL);
            break;
        }
        case 1:
            RawRead(reader, arg % (kScans * kScan + 64), bodyIntact);
            break;
        case 2: {
            IFlexData* value = nullptr;
            const HRESULT hr = reader->getAttribute("nScans", &value);
            FUZZ_CHECK(hr == S_OK || hr == E_FAIL);
            if (value)
                value->Release();
            break;
        }
        default:
            ValueReads(w.subtrace, static_cast<int32_t>(arg % 4) - 1, (arg >> 2) % 64, bodyIntact);
            break;
        }
    }
    reader->Release();
    pagefuzz::Restore(w);
    return 0;
}
