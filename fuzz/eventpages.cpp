// Event pages through the event reader and the event value adapter: a
// database made once with one event subtrace of several pages (change-list
// and full delta forms, tick and f64 time fields), whose page records, page
// headers and page bodies each input damages before a reader seeks and reads
// them. Every damage is undone after the input.
//
// Input: the damage of the three first pages as fuzz/pagefuzz.h reads it
// (DamagePage): per page one byte saying what follows (bit 0 the write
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
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bitvector.h"
#include "fuzzcheck.h"
#include "pagefuzz.h"
#include "quorvel/events.h"
#include "streams/daqvqtreader.h"
#include "streams/loggablereader.h"
#include "streams/loggablewriter.h"

using Quorvel::BitVector;

namespace {

using pagefuzz::Bytes;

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

struct World : pagefuzz::PageWorld {
    std::vector<Record> stored; // as a reader of the intact pages sees them
};

World& TheWorld()
{
    static World* world = [] {
        auto* w = new World;
        pagefuzz::OpenWorld(*w, "eventpages", u"e");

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

        pagefuzz::CopyPages(*w);
        FUZZ_CHECK(w->pages.size() >= 3);
        return w;
    }();
    return *world;
}

// Damages the first pages as the input says; true when anything changed.
bool Damage(World& w, Bytes& in)
{
    bool changed = false;
    MutexLock lock(w.db);
    for (size_t k = 0; k < 3; ++k) {
        const pagefuzz::Damaged d = pagefuzz::DamagePage(w, w.pages[k], in);
        changed = changed || (d.what & 127) != 0 || d.body;
    }
    return changed;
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
    pagefuzz::Restore(w);
    return 0;
}
