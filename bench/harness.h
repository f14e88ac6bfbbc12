// The comparison harness: workloads, the stores that run them, and what one
// measured run reports. Every run happens in a process of its own (main.cpp),
// so a store keeps nothing between runs but what it left on disk and the
// facts it reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Handed from one run to the later ones through the parent (ids, counts).
using Facts = std::map<std::string, std::string>;

// One measured run. Only the timed part counts: opening, preallocation and
// closing stay outside.
struct Measurement {
    double seconds = 0;
    uint64_t ops = 0;   // calls, seeks, traces or opens
    uint64_t bytes = 0; // payload moved
    std::string error;  // set: the run failed and its figures mean nothing
    double userSeconds = 0, systemSeconds = 0; // CPU time of the timed part
    std::string note;   // shown under the table
    Facts facts;
};

struct ScanFormat {
    const char* label; // as the table shows it
    const char* key;   // part of file and trace names
    bool raw;          // 16-bit raw samples; else 32-bit scaled floats
    int channels;
    uint32_t bytesPerScan;
};

inline constexpr ScanFormat kRaw16{"16ch raw", "raw16", true, 16, 32};
inline constexpr ScanFormat kScaled8{"8ch scaled", "scaled8", false, 8, 32};

// Scans are 1 ms apart from a whole second, so scan k starts at k ms and the
// integer microseconds of the alternatives' time keys are exact.
inline constexpr double kT0Seconds = 3'900'000'000.0;
inline constexpr double kDeltaT = 0.001;
inline constexpr int64_t kMicrosPerScan = 1000;

// The DAQ page body holds floor(4020 / bytesPerScan) scans.
inline constexpr uint32_t kPageBody = 4020;
inline uint64_t ScansPerPage(const ScanFormat& f) { return kPageBody / f.bytesPerScan; }

struct LogJob {
    ScanFormat format;
    uint64_t scans;
    uint32_t scansPerCall;
    std::string dataset; // unique per job: file, table and trace names
    double lifespan = 0; // seconds the library's writer keeps pages; 0 keeps all
};

struct ReadJob {
    ScanFormat format;
    uint64_t scans;
    uint32_t bufferBytes;
    std::string dataset; // written by an earlier LogJob
};

// Subtraces of `pages` full pages of kRaw16 scans, `seeks` seeks to times
// drawn uniformly over the whole subtrace.
struct SeekJob {
    uint64_t pages;
    uint64_t seeks;
    std::string dataset;
};

struct CatalogueJob {
    uint64_t traces;
    std::string dataset;
};

class Store {
public:
    explicit Store(std::string root) : root_(std::move(root)) {}
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The name in the table for a kind of workload ("log", "read", "seek",
    // "catalogue"); null when the store does not take part.
    virtual const char* label(const std::string& kind) const = 0;

    virtual Measurement log(const LogJob&, const Facts&) { return unsupported(); }
    virtual Measurement read(const ReadJob&, const Facts&) { return unsupported(); }
    // Untimed: lays down what seek() then searches.
    virtual Measurement buildSeek(const SeekJob&, const Facts&) { return Measurement{}; }
    virtual Measurement seek(const SeekJob&, const Facts&) { return unsupported(); }
    virtual Measurement createCatalogue(const CatalogueJob&, const Facts&) { return unsupported(); }
    // In a fresh process: the open of what createCatalogue made.
    virtual Measurement openCatalogue(const CatalogueJob&, const Facts&) { return unsupported(); }

protected:
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    static Measurement unsupported();

private:
    std::string root_;
};

std::unique_ptr<Store> MakeQuorvelStore(const std::string& root);
std::unique_ptr<Store> MakePlainFileStore(const std::string& root);
std::unique_ptr<Store> MakeMappedFileStore(const std::string& root);
std::unique_ptr<Store> MakeSqliteStore(const std::string& root);

Measurement Failed(std::string what);

// Keeps a loop's results alive so the optimiser cannot drop the loop.
inline volatile uint64_t benchSink;
inline void Consume(uint64_t v) { benchSink = benchSink + v; }

// Wall time of the timed part, and how its CPU time split between the
// process and the kernel (page faults and system calls made for it).
class Stopwatch {
public:
    Stopwatch();
    void stop(Measurement& m) const;

private:
    std::chrono::steady_clock::time_point start_;
    double user_, system_;
};

// The bytes every store logs: a ring of 4096 scans whose samples count up,
// so a call of n scans at scan k is ring(k mod 4096) with no per-call work
// that one store would pay and another not.
class ScanRing {
public:
    static constexpr uint32_t kScans = 4096;
    explicit ScanRing(const ScanFormat& format);
    const unsigned char* at(uint64_t scan) const { return bytes_.data() + (scan % kScans) * bytesPerScan_; }

private:
    uint32_t bytesPerScan_;
    std::vector<unsigned char> bytes_;
};

// Scans that carry their own index in their first four bytes, for data that
// a seek must be checked against.
void FillNumberedScans(unsigned char* dst, uint64_t first, uint64_t count, uint32_t bytesPerScan);
uint32_t ScanNumberAt(const unsigned char* scan);

// The same pseudo-random seek targets for every store: scan offsets in
// microseconds from t0, uniform over [0, scans × 1 ms).
class SeekTargets {
public:
    explicit SeekTargets(uint64_t scans) : span_(scans * kMicrosPerScan) {}
    int64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<int64_t>(state_ % span_);
    }

private:
    uint64_t span_;
    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};
