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
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/pagewriter.h"
#include "database/session.h"
#include "database/subtrace.h"
#include "foundation/exception.h"
#include "fuzzcheck.h"
#include "streams/daqrawreader.h"
#include "streams/daqvqtreader.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

namespace {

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

struct Page {
    uint32_t slot;
    SMPage record;
    std::string file;
    off_t offset;
    std::vector<unsigned char> bytes; // the page as written
};

struct World {
    std::string dir;
    Database* db = nullptr;
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    PageWriter writer;
    std::vector<Page> pages;
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        char pattern[] = "/tmp/quorvel-fuzz-daqpages-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern));
        w->dir = pattern;
        // The folder goes when the run ends; a crash leaves it for a look.
        std::atexit([] { std::filesystem::remove_all(TheWorld().dir); });
        setenv("QUORVEL_RUNTIME_DIR", (w->dir + "/rt").c_str(), 1);
        IQuorvel* session = nullptr;
        FUZZ_CHECK(QuorvelSession::open(nullptr, &session) == S_OK);
        const std::string path = w->dir + "/db";
        const std::u16string wide(path.begin(), path.end());
        IQuorvelDatabase* db = nullptr;
        FUZZ_CHECK(session->openQuorvelDatabase(u"", wide.c_str(), 0,
                                                QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE,
                                                &db) == S_OK);
        session->Release();
        w->db = static_cast<Database*>(db);
        uint64_t id = 0;
        FUZZ_CHECK(w->db->openTrace(u"t", QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &id,
                                    &w->trace) == S_OK);
        FUZZ_CHECK(w->trace->newSubtrace(&w->subtrace, &id) == S_OK);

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

        MutexLock lock(w->db);
        const SMSubtrace* r = static_cast<Subtrace*>(w->subtrace)->record();
        auto& byTime = w->db->pageByTime();
        for (auto it = byTime.begin(r->pageByTimeTree); !(it == byTime.end(r->pageByTimeTree)); ++it) {
            Page p;
            p.slot = it->slot;
            p.record = w->db->pageById().valueAt(p.slot);
            p.file = w->db->pageManager().dataFilePath(p.record.dataFileNumber);
            p.offset = off_t(p.record.pageIndex) * kPageSize;
            p.bytes.resize(kPageSize);
            const int fd = open(p.file.c_str(), O_RDONLY);
            FUZZ_CHECK(fd >= 0 && pread(fd, p.bytes.data(), kPageSize, p.offset) == ssize_t(kPageSize));
            close(fd);
            w->pages.push_back(p);
        }
        FUZZ_CHECK(w->pages.size() == 3);
        return w;
    }();
    return *world;
}

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    void take(void* out, size_t n)
    {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t k = 0; k < n; ++k)
            o[k] = pos_ < size_ ? data_[pos_++] : 0;
    }
    uint8_t u8()
    {
        uint8_t v;
        take(&v, 1);
        return v;
    }
    uint16_t u16()
    {
        uint16_t v;
        take(&v, 2);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void WritePage(const Page& p, size_t at, const void* bytes, size_t n)
{
    const int fd = open(p.file.c_str(), O_WRONLY);
    FUZZ_CHECK(fd >= 0 && pwrite(fd, bytes, n, p.offset + off_t(at)) == ssize_t(n));
    close(fd);
}

// Damages the pages as the input says; true when a body byte changed.
bool Damage(World& w, Bytes& in)
{
    bool body = false;
    MutexLock lock(w.db);
    for (Page& p : w.pages) {
        const uint8_t what = in.u8();
        SMPage& r = w.db->pageById().valueAt(p.slot);
        if (what & 1)
            in.take(r.pageState, 4);
        if (what & 2)
            in.take(r.pageState + 4, 12);
        if (what & 4) {
            uint16_t file, index;
            in.take(&file, 2);
            in.take(&index, 2);
            r.dataFileNumber = file;
            r.pageIndex = index;
        }
        if (what & 8) {
            QorTime start, end;
            in.take(&start, sizeof start);
            in.take(&end, sizeof end);
            r.start = start;
            r.end = end;
        }
        if (what & 16) {
            uint32_t dataStart;
            in.take(&dataStart, 4);
            WritePage(p, offsetof(PageHeader, dataStart), &dataStart, 4);
        }
        if (what & 32) {
            unsigned char state[16];
            in.take(state, 16);
            WritePage(p, offsetof(PageHeader, pageState), state, 16);
        }
        if (what & 64) {
            const uint16_t at = kPageHeaderSize + in.u16() % kPageBodySize;
            const size_t n = std::min<size_t>(in.u8(), kPageSize - at);
            std::vector<unsigned char> run(n);
            in.take(run.data(), n);
            WritePage(p, at, run.data(), n);
            body = body || n > 0;
        }
    }
    return body;
}

void Restore(World& w)
{
    MutexLock lock(w.db);
    for (const Page& p : w.pages) {
        SMPage& r = w.db->pageById().valueAt(p.slot);
        FUZZ_CHECK(r.holders == p.record.holders); // no hold was kept or lost
        r = p.record;
        WritePage(p, 0, p.bytes.data(), p.bytes.size());
    }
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
    Restore(w);
    return 0;
}
