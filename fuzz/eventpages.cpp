// Event pages through the event reader and the event value adapter: a
// database made once with one event subtrace of several pages (change-list
// and full delta forms, tick and f64 time fields), whose page records, page
// headers and page bodies each input damages before a reader seeks and reads
// them. Every damage is undone after the input.
//
// Input: the damage of the three first pages as for the DAQ pages (fuzz/
// daqpages.cpp): per page one byte saying what follows (bit 0 the write
// offset, bit 1 the rest of the page state, bit 2 data-file number and page
// index, bit 3 start and end times, bit 4 the header's data start, bit 5 the
// header's page state, bit 6 a run of body bytes). Then operations of 3
// bytes each: a seek near a record's time, reads of records, or values of a
// channel through the value reader.
//
// Promises checked: every failure is a code the readers document, and a
// failed read leaves the caller's vector and time as they were; on pages
// nothing damaged every record comes back as the writer stored it, in order,
// and a seek stands on the record the reader promises; a released reader
// leaves every page's holder count as it found it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "database/subtrace.h"
#include "foundation/bitvector.h"
#include "fuzzcheck.h"
#include "quorvel/events.h"
#include "streams/daqvqtreader.h"
#include "streams/loggablereader.h"
#include "streams/loggablewriter.h"

using Quorvel::BitVector;

namespace {

constexpr uint16_t kChannels = 40;
constexpr uint32_t kRecords = 3000;
constexpr double kTick = 0.001;
constexpr QorTime kT0{3786825600.0, 0.125};

struct Record {
    std::vector<uint8_t> bits;
    QorTime time;
};

std::vector<uint8_t> Bits(const BitVector& v)
{
    return v.size() ? std::vector<uint8_t>(v.at(0), v.at(0) + v.size()) : std::vector<uint8_t>();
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
    std::vector<Page> pages;
    std::vector<Record> stored; // as a reader of the intact pages sees them
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        char pattern[] = "/tmp/quorvel-fuzz-eventpages-XXXXXX";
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
        constexpr int32_t kFlags = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
        FUZZ_CHECK(session->openQuorvelDatabase(u"", wide.c_str(), 0, kFlags, &db) == S_OK);
        session->Release();
        w->db = static_cast<Database*>(db);
        uint64_t id = 0;
        FUZZ_CHECK(w->db->openTrace(u"e", kFlags, &id, &w->trace) == S_OK);
        FUZZ_CHECK(w->trace->newSubtrace(&w->subtrace, &id) == S_OK);

        std::vector<std::string> names;
        std::vector<const char*> pointers;
        for (uint16_t c = 0; c < kChannels; ++c)
            names.push_back("c" + std::to_string(c));
        for (const std::string& n : names)
            pointers.push_back(n.c_str());
        ILoggableWritable<BitVector>* writer = nullptr;
        FUZZ_CHECK(LoggableWriter<BitVector>::create(w->subtrace, kChannels, pointers.data(), kTick, 0, 0, 0, "fuzz",
                                                     "1", nullptr, &writer) == S_OK);
        // Few or many changes, small steps and the odd long gap, so that every
        // delta and time form occurs.
        BitVector v(kChannels);
        QorTime t = kT0;
        uint32_t seed = 12345;
        for (uint32_t i = 0; i < kRecords; ++i) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t flips = (seed >> 16) % 7 == 0 ? kChannels : 1 + (seed >> 20) % 3;
            for (uint32_t f = 0; f < flips; ++f) {
                const uint16_t c = static_cast<uint16_t>((seed >> 8) % kChannels + f * 7) % kChannels;
                *v.at(c) ^= 1;
            }
            t = t + ((i % 97 == 0) ? 4000.5 : (i % 11 == 0) ? 2.75 : 0.003 * (1 + (seed >> 24) % 5));
            FUZZ_CHECK(writer->write(&v, &t) == S_OK);
        }
        writer->Release();

        ILoggableReadable<BitVector>* reader = nullptr;
        FUZZ_CHECK(LoggableReader<BitVector>::create(w->subtrace, &reader) == S_OK);
        BitVector got;
        QorTime at;
        while (reader->read(&got, &at) == S_OK)
            w->stored.push_back(Record{Bits(got), at});
        reader->Release();
        FUZZ_CHECK(w->stored.size() == kRecords);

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
        FUZZ_CHECK(w->pages.size() >= 3);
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

// Damages the first pages as the input says; true when anything changed.
bool Damage(World& w, Bytes& in)
{
    bool body = false;
    MutexLock lock(w.db);
    for (size_t k = 0; k < 3; ++k) {
        Page& p = w.pages[k];
        const uint8_t what = in.u8();
        SMPage& r = w.db->pageById().valueAt(p.slot);
        body = body || (what & 127) != 0;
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
            const uint16_t at = kPageHeaderSize + in.u16() % kPageBodySize; // the prologue included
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

QorTime TimeNear(const World& w, uint16_t arg)
{
    // A record's time, a little after it, or far before or after all.
    const size_t j = (arg >> 2) % (w.stored.size() + 2);
    if (j == w.stored.size())
        return kT0 + -100.0;
    if (j == w.stored.size() + 1)
        return w.stored.back().time + 100.0;
    const double offsets[4] = {0, kTick / 2, -kTick / 2, 0.0015};
    return w.stored[j].time + offsets[arg & 3];
}

// Where a seek to t stands: the first record at t, else the last one before
// it, else the first.
size_t SoughtIndex(const World& w, QorTime t)
{
    const auto& s = w.stored;
    for (size_t j = 0; j < s.size(); ++j)
        if (s[j].time == t)
            return j;
    size_t at = 0;
    for (size_t j = 0; j < s.size(); ++j)
        if (s[j].time < t)
            at = j;
    return at;
}

void ValueReads(ISubtrace* subtrace, int32_t channel, uint32_t count)
{
    IVqtReadable* reader = nullptr;
    FUZZ_CHECK(DaqVqtReader::create(subtrace, channel, &reader) == S_OK);
    for (uint32_t k = 0; k < count; ++k) {
        IFlexData* value = nullptr; // lent by the reader
        int32_t quality = 0;
        QorTime t;
        const HRESULT hr = reader->read(&value, &quality, &t, 0);
        FUZZ_CHECK(hr == S_OK || hr == QUORVEL_E_NODATA || hr == QUORVEL_E_NOVALUE || hr == E_FAIL);
        if (hr != S_OK)
            break;
        FUZZ_CHECK(value != nullptr);
    }
    reader->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = TheWorld();
    Bytes in(data, size);
    const bool intact = !Damage(w, in);
    ILoggableReadable<BitVector>* reader = nullptr;
    FUZZ_CHECK(LoggableReader<BitVector>::create(w.subtrace, &reader) == S_OK);
    // The index of the record the next read gives, while it is known.
    size_t next = 0;
    bool known = intact;
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t op = in.u8();
        const uint16_t arg = in.u16();
        switch (op % 3) {
        case 0: {
            const QorTime t = TimeNear(w, arg);
            const HRESULT hr = reader->seek(&t);
            FUZZ_CHECK(hr == S_OK || hr == E_FAIL);
            FUZZ_CHECK(hr == S_OK || !intact);
            next = SoughtIndex(w, t);
            known = intact;
            break;
        }
        case 1:
            for (uint32_t k = 0; k < 1u + arg % 400; ++k) {
                BitVector v(3);
                *v.at(2) = 1;
                QorTime t{-1, 0.5};
                const HRESULT hr = reader->read(&v, &t);
                FUZZ_CHECK(hr == S_OK || hr == QUORVEL_E_NODATA || hr == E_FAIL);
                if (hr != S_OK) {
                    FUZZ_CHECK(Bits(v) == (std::vector<uint8_t>{0, 0, 1}) && t.seconds == -1 && t.fraction == 0.5);
                    if (known)
                        FUZZ_CHECK(hr == QUORVEL_E_NODATA && next == w.stored.size());
                    break;
                }
                if (known) {
                    FUZZ_CHECK(next < w.stored.size());
                    FUZZ_CHECK(Bits(v) == w.stored[next].bits && t == w.stored[next].time);
                    ++next;
                }
            }
            break;
        default:
            ValueReads(w.subtrace, static_cast<int32_t>(arg % (kChannels + 2)) - 1, (arg >> 6) % 64);
            break;
        }
    }
    reader->Release();
    Restore(w);
    return 0;
}
