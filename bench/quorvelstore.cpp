// The library as a host sees it: libquorvel.so through its public headers.
// Every run opens the database itself, as a separate host process would.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "quorvel/qortime.h"
#include "quorvel/quorvel.h"
#include "quorvel/subtrace.h"

#if __has_include("quorvel/daqwriter.h") && __has_include("quorvel/rawreader.h")
// Defined only when both stream headers are found. Without it the log, read, buildSeek and seek
// overrides drop out, label() admits only the catalogue kind, and createCatalogue makes traces and
// subtraces without writers.
#define BENCH_HAS_STREAMS 1
#include "quorvel/daqwriter.h"
#include "quorvel/rawreader.h"
#endif

namespace {

// Holds one reference and gives it back.
template <class T>
class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    // Two holders of one pointer would each call Release for a single reference, so copying is
    // ruled out.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // For the out parameter of a factory call. The reference held so far is released first and the
    // pointer is null again, so a Ref can be reused, and a call that writes nothing leaves it
    // empty. What the callee stores is taken over without an AddRef.
    T** out()
    {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    void reset()
    {
        if (p_ != nullptr)
            p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

std::string Hex(HRESULT hr)
{
    // "0x", eight digits and the terminator take 11 bytes. The cast makes a negative code print as
    // its bit pattern, so E_FAIL reads 0x80004005.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Each byte becomes one UTF-16 unit with no decoding, so the text has to be ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr int32_t kReadWrite = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE;
constexpr int32_t kCreate = kReadWrite | QUORVEL_OPEN_CREATE;

struct Database {
    // The session is declared before the database so that destruction, which runs in reverse,
    // releases the database first.
    Ref<IQuorvel> session;
    Ref<IQuorvelDatabase> db;

    HRESULT open(const std::string& dir, int32_t flags)
    {
        HRESULT hr = OpenQuorvel(nullptr, session.out());
        if (FAILED(hr))
            return hr;
        return session->openQuorvelDatabase(u"", Wide(dir).c_str(), 0, flags, db.out());
    }
};

// Splits a microsecond offset from the start time into whole seconds and a fraction: 2500300 gives
// kT0Seconds + 2 and 0.5003. Dividing as integers first keeps the fraction in a double of its own,
// where the large seconds count cannot cost it precision.
QorTime AtMicros(int64_t micros)
{
    return QorTime{kT0Seconds + static_cast<double>(micros / 1000000), static_cast<double>(micros % 1000000) / 1e6};
}

#ifdef BENCH_HAS_STREAMS

// The arguments a DAQ host passes for a format, kept alive for the call.
class WriterArguments {
public:
    explicit WriterArguments(const ScanFormat& f)
        : format_(f), times_(f.channels, 0.0), min_(f.channels, -10.0f), max_(f.channels, 10.0f), scaling_(64, 1)
    {
        for (int c = 0; c < f.channels; ++c) {
            names_.push_back("channel " + std::to_string(c));
            units_.push_back("V");
        }
        // Pointers are taken only once both vectors are full. A push_back that reallocates moves
        // the strings, and a short string keeps its characters inside the object, so a pointer
        // taken in the first loop could dangle.
        for (int c = 0; c < f.channels; ++c) {
            namePointers_.push_back(names_[c].data());
            unitPointers_.push_back(units_[c].data());
        }
    }

    // The format picks the writer: a raw one also receives the scaling bytes, a scaled one does
    // not. The lifespan is in whole seconds of a QorTime, zero unless the job sets it.
    HRESULT create(ISubtrace* subtrace, IDAQWriter** out, double lifespan = 0)
    {
        const QorTime t0{kT0Seconds, 0.0};
        const QorTime span{lifespan, 0.0};
        char writer[] = "quorvel_bench";
        char version[] = "1";
        if (format_.raw)
            return NewDAQRawWriter(subtrace, format_.channels, format_.channels, namePointers_.data(),
                                   unitPointers_.data(), t0, kDeltaT, times_.data(), scaling_.data(),
                                   static_cast<int32_t>(scaling_.size()), min_.data(), max_.data(), 0, 0, 0, span,
                                   writer, version, nullptr, out);
        return NewDAQScaledWriter(subtrace, format_.channels, namePointers_.data(), unitPointers_.data(), t0, kDeltaT,
                                  times_.data(), min_.data(), max_.data(), 0, 0, 0, span, writer, version, nullptr,
                                  out);
    }

private:
    ScanFormat format_;
    std::vector<std::string> names_, units_;
    // These point into names_ and units_, which must not change after the constructor.
    std::vector<char*> namePointers_, unitPointers_;
    std::vector<double> times_;
    std::vector<float> min_, max_;
    std::vector<unsigned char> scaling_;
};

#endif

// Each job opens its own Database and releases it on return, so no handle carries over from one
// job to the next. What a later job needs, the subtrace id, travels through Facts under the
// dataset's name plus ".subtrace".
class QuorvelStore : public Store {
public:
    using Store::Store;

    const char* label(const std::string& kind) const override
    {
#ifndef BENCH_HAS_STREAMS
        if (kind != "catalogue")
            return nullptr;
#endif
        (void)kind;
        return "quorvel";
    }

#ifdef BENCH_HAS_STREAMS
    // A new database with one trace named after the dataset, one subtrace and
    // a writer of a format on it. Members go in reverse, the writer first.
    struct Logging {
        Database d;
        Ref<ITrace> trace;
        Ref<ISubtrace> subtrace;
        Ref<IDAQWriter> writer;
        uint64_t subtraceId = 0;
    };

    // Each step runs only if those before it succeeded, so the result is the first failure.
    // Whatever was opened by then stays in l and is released with it.
    HRESULT startLogging(Logging& l, const std::string& dataset, const ScanFormat& format, double lifespan = 0)
    {
        uint64_t traceId = 0;
        HRESULT hr = l.d.open(path(dataset + ".db"), kCreate);
        if (SUCCEEDED(hr))
            hr = l.d.db->openTrace(Wide(dataset).c_str(), kCreate, &traceId, l.trace.out());
        if (SUCCEEDED(hr))
            hr = l.trace->newSubtrace(l.subtrace.out(), &l.subtraceId);
        WriterArguments args(format);
        if (SUCCEEDED(hr))
            hr = args.create(l.subtrace.get(), l.writer.out(), lifespan);
        return hr;
    }

    Measurement log(const LogJob& job, const Facts&) override
    {
        Logging l;
        HRESULT hr = startLogging(l, job.dataset, job.format, job.lifespan);
        if (FAILED(hr))
            return Failed("setting up the writer: " + Hex(hr));
        const uint32_t bps = job.format.bytesPerScan;
        const ScanRing ring(job.format);
        Measurement m;
        // The clock covers the write calls alone: setup is done before it, and the writer is
        // released after it has stopped, when l goes out of scope.
        Stopwatch clock;
        for (uint64_t done = 0; done < job.scans;) {
            // The last call takes what is left: 10000 scans at 4096 per call go out as 4096, 4096
            // and 1808, three ops. scansPerCall must not be zero, or done would never advance.
            const uint64_t n = std::min<uint64_t>(job.scansPerCall, job.scans - done);
            hr = l.writer->write(ring.at(done), static_cast<uint32_t>(n * bps));
            if (FAILED(hr))
                return Failed("write: " + Hex(hr));
            done += n;
            ++m.ops;
        }
        clock.stop(m);
        m.bytes = job.scans * bps;
        m.facts[job.dataset + ".subtrace"] = std::to_string(l.subtraceId);
        return m;
    }

    Measurement read(const ReadJob& job, const Facts& facts) override
    {
        Database d;
        // Declared after d so that the reader is released before the database it reads from.
        Ref<IRawReadable> reader;
        const HRESULT hr = openReader(d, job.dataset, facts, reader);
        if (FAILED(hr))
            return Failed("opening the reader: " + Hex(hr));
        std::vector<unsigned char> buffer(job.bufferBytes);
        unsigned sum = 0;
        uint32_t last = 0;
        Measurement m;
        Stopwatch clock;
        for (;;) {
            uint32_t got = 0;
            const HRESULT r = reader->read(buffer.data(), job.bufferBytes, 0, &got);
            // Running out of data is the normal end of the loop, so it is tested before FAILED can
            // report it as an error.
            if (r == QUORVEL_E_NODATA)
                break;
            if (FAILED(r))
                return Failed("read: " + Hex(r));
            // Touches each buffer and, through Consume below, gives the data a use.
            sum += buffer[0];
            m.bytes += got;
            last = got;
            ++m.ops;
        }
        clock.stop(m);
        Consume(sum);
        const uint32_t bps = job.format.bytesPerScan;
        if (m.bytes != job.scans * bps)
            return Failed("read " + std::to_string(m.bytes) + " bytes");
        // The last buffer must hold the last scans logged, byte for byte.
        const ScanRing ring(job.format);
        // Every read overwrites the buffer, so only the last one can be compared. With 32-byte
        // scans, 32000 bytes in all and 12800 in the last read, first is (32000 - 12800) / 32 =
        // 600 and the loop checks scans 600 to 999.
        const uint64_t first = (m.bytes - last) / bps;
        for (uint32_t i = 0; i < last / bps; ++i)
            if (std::memcmp(buffer.data() + i * bps, ring.at(first + i), bps) != 0)
                return Failed("scan " + std::to_string(first + i) + " read back differs");
        return m;
    }

    // Full pages of numbered scans, written in calls of 4096 scans.
    Measurement buildSeek(const SeekJob& job, const Facts&) override
    {
        Logging l;
        HRESULT hr = startLogging(l, job.dataset, kRaw16);
        if (FAILED(hr))
            return Failed("setting up the writer: " + Hex(hr));
        // A whole number of pages, because seek() refuses a subtrace whose page count differs from
        // job.pages.
        const uint64_t scans = job.pages * ScansPerPage(kRaw16);
        std::vector<unsigned char> call(4096 * kRaw16.bytesPerScan);
        for (uint64_t done = 0; done < scans;) {
            const uint64_t n = std::min<uint64_t>(4096, scans - done);
            // Every scan carries its own index, which lets seek() tell exactly where it landed.
            FillNumberedScans(call.data(), done, n, kRaw16.bytesPerScan);
            hr = l.writer->write(call.data(), static_cast<uint32_t>(n * kRaw16.bytesPerScan));
            if (FAILED(hr))
                return Failed("write: " + Hex(hr));
            done += n;
        }
        Measurement m;
        m.facts[job.dataset + ".subtrace"] = std::to_string(l.subtraceId);
        return m;
    }

    Measurement seek(const SeekJob& job, const Facts& facts) override
    {
        Database d;
        Ref<IRawReadable> reader;
        HRESULT hr = openReader(d, job.dataset, facts, reader);
        if (FAILED(hr))
            return Failed("opening the reader: " + Hex(hr));
        Ref<IFlexData> pages;
        // Stays 0 if the attribute cannot be fetched, and the message then reports 0 pages. GetI32
        // is reached only after getAttribute succeeded, since pages is null until then.
        int32_t nPages = 0;
        if (FAILED(reader->getAttribute("nPages", pages.out())) || FAILED(pages->GetI32(&nPages)) ||
            static_cast<uint64_t>(nPages) != job.pages)
            return Failed("the subtrace has " + std::to_string(nPages) + " pages");
        const uint64_t scans = job.pages * ScansPerPage(kRaw16);
        SeekTargets targets(scans);
        Measurement m;
        Stopwatch clock;
        // Only the seeks are timed; nothing is read until the clock has stopped.
        for (uint64_t i = 0; i < job.seeks; ++i) {
            hr = reader->seek(AtMicros(targets.next()));
            if (FAILED(hr))
                return Failed("seek: " + Hex(hr));
        }
        clock.stop(m);
        m.ops = job.seeks;
        // A seek that went nowhere would be fast too: check where one lands.
        for (const uint64_t scan : {uint64_t{0}, scans / 3, scans - 1}) {
            unsigned char one[32];
            uint32_t got = 0;
            // The target lies 300 microseconds past the scan's own time, so a time off the exact
            // boundary must still resolve to that scan. The first, a middle and the last scan are
            // tried.
            hr = reader->seek(AtMicros(static_cast<int64_t>(scan) * kMicrosPerScan + 300));
            if (SUCCEEDED(hr))
                hr = reader->read(one, sizeof one, 0, &got);
            if (FAILED(hr) || got != sizeof one || ScanNumberAt(one) != scan)
                return Failed("a seek to scan " + std::to_string(scan) + " landed elsewhere");
        }
        return m;
    }
#endif

    // Each trace gets one subtrace as a logger makes it: a writer that logs
    // one scan.
    Measurement createCatalogue(const CatalogueJob& job, const Facts&) override
    {
        Database d;
        HRESULT hr = d.open(path(job.dataset + ".db"), kCreate);
        if (FAILED(hr))
            return Failed("open: " + Hex(hr));
#ifdef BENCH_HAS_STREAMS
        // Built once, before the clock, so that preparing arguments and data does not count
        // towards the traces.
        WriterArguments args(kScaled8);
        const ScanRing ring(kScaled8);
#endif
        Measurement m;
        Stopwatch clock;
        for (uint64_t i = 0; i < job.traces; ++i) {
            // Scoped to one pass, so writer, subtrace and trace are released in that order before
            // the next trace is made. Those releases fall inside the timing, and only the database
            // stays open throughout.
            Ref<ITrace> trace;
            Ref<ISubtrace> subtrace;
            uint64_t traceId = 0, subtraceId = 0;
            hr = d.db->openTrace(Wide("trace-" + std::to_string(i)).c_str(), kCreate, &traceId, trace.out());
            if (SUCCEEDED(hr))
                hr = trace->newSubtrace(subtrace.out(), &subtraceId);
#ifdef BENCH_HAS_STREAMS
            Ref<IDAQWriter> writer;
            if (SUCCEEDED(hr))
                hr = args.create(subtrace.get(), writer.out());
            if (SUCCEEDED(hr))
                hr = writer->write(ring.at(0), kScaled8.bytesPerScan);
#endif
            // One check serves all the steps above, as each is skipped once hr holds a failure.
            if (FAILED(hr))
                return Failed("trace " + std::to_string(i) + ": " + Hex(hr));
            ++m.ops;
        }
        clock.stop(m);
#ifndef BENCH_HAS_STREAMS
        m.note = "catalogue: traces only, their subtraces wait for the DAQ writer";
#endif
        return m;
    }

    // The first open of the directory in this process: it maps the pools and,
    // as the first user of the database, runs the consistency check.
    Measurement openCatalogue(const CatalogueJob& job, const Facts&) override
    {
        Database d;
        Measurement m;
        Stopwatch clock;
        // Without the create flag, so createCatalogue must have made the database before. The time
        // includes starting the session as well as opening the directory, but not closing them.
        const HRESULT hr = d.open(path(job.dataset + ".db"), kReadWrite);
        clock.stop(m);
        m.ops = 1;
        if (FAILED(hr))
            return Failed("open: " + Hex(hr));
        return m;
    }

private:
#ifdef BENCH_HAS_STREAMS
    HRESULT openReader(Database& d, const std::string& dataset, const Facts& facts, Ref<IRawReadable>& reader)
    {
        // The id was recorded by log() or buildSeek(). If it is absent, the call fails before
        // anything is opened.
        const auto id = facts.find(dataset + ".subtrace");
        if (id == facts.end())
            return E_FAIL;
        // Both are released on return while the reader lives on in the caller, which keeps only d
        // and the reader.
        Ref<ITrace> trace;
        Ref<ISubtrace> subtrace;
        uint64_t traceId = 0;
        HRESULT hr = d.open(path(dataset + ".db"), kReadWrite);
        if (SUCCEEDED(hr))
            hr = d.db->openTrace(Wide(dataset).c_str(), QUORVEL_OPEN_READ, &traceId, trace.out());
        if (SUCCEEDED(hr))
            hr = trace->openSubtrace(std::stoull(id->second), subtrace.out());
        if (SUCCEEDED(hr))
            hr = NewRawReader(subtrace.get(), reader.out());
        return hr;
    }
#endif
};

} // namespace

// QuorvelStore sits in the unnamed namespace, so other files can obtain one only through this
// function.
std::unique_ptr<Store> MakeQuorvelStore(const std::string& root) { return std::make_unique<QuorvelStore>(root); }
