// The limits: what the same bytes cost when nothing but the operating system
// stands between the caller and a preallocated file. Each call's bytes are
// visible to other processes when it returns (the page cache is shared), as
// with the library, but nothing records how far the file is valid, what time
// a byte belongs to, or which files make up a trace.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Turns the current errno into text after the name of the step, so ENOENT after "open" reads
// "open: No such file or directory".
std::string SystemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A file of exactly `bytes`, its blocks reserved before the clock starts.
int CreatePreallocated(const std::string& file, uint64_t bytes, int flags)
{
    const int fd = ::open(file.c_str(), flags | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    // posix_fallocate reports failure through its return value and does not set errno. On success
    // the file has its full length, and a length of zero is refused.
    const int rc = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    if (rc != 0) {
        ::close(fd);
        // The error number goes into errno after the close, which may change errno itself, so
        // callers can use SystemError just as for a failed open.
        errno = rc;
        return -1;
    }
    return fd;
}

// Runs the workloads with plain system calls on files under the root: log and createCatalogue lay
// down what read and openCatalogue later find by the job's dataset name. seek is the exception:
// its index lives in memory, so it needs no file and no buildSeek.
class PlainFileStore : public Store {
public:
    using Store::Store;

    const char* label(const std::string& kind) const override
    {
        if (kind == "log")
            return "write()";
        if (kind == "read")
            return "read()";
        if (kind == "seek")
            return "sorted array";
        return "files";
    }

    Measurement log(const LogJob& job, const Facts&) override
    {
        const uint32_t bps = job.format.bytesPerScan;
        const int fd = CreatePreallocated(path(job.dataset + ".bin"), job.scans * bps, O_WRONLY);
        if (fd < 0)
            return Failed(SystemError("preallocate"));
        // The ring is filled before the clock starts, so making the samples is not part of the
        // measured cost.
        const ScanRing ring(job.format);
        Measurement m;
        Stopwatch clock;
        for (uint64_t done = 0; done < job.scans;) {
            // The last call takes what is left: 10000 scans at 4096 per call go out as 4096, 4096
            // and 1808. at() points into one block of 4096 scans, so a call must not run past the
            // block's end; call sizes of 1, 64 and 4096 divide it evenly and never do.
            const uint64_t n = std::min<uint64_t>(job.scansPerCall, job.scans - done);
            const ssize_t w = ::write(fd, ring.at(done), n * bps);
            if (w != static_cast<ssize_t>(n * bps)) {
                ::close(fd);
                return Failed(SystemError("write"));
            }
            done += n;
            ++m.ops;
        }
        clock.stop(m);
        m.bytes = job.scans * bps;
        ::close(fd);
        return m;
    }

    Measurement read(const ReadJob& job, const Facts&) override
    {
        const int fd = ::open(path(job.dataset + ".bin").c_str(), O_RDONLY);
        if (fd < 0)
            return Failed(SystemError("open"));
        std::vector<unsigned char> buffer(job.bufferBytes);
        Measurement m;
        unsigned sum = 0;
        Stopwatch clock;
        for (;;) {
            const ssize_t r = ::read(fd, buffer.data(), buffer.size());
            if (r < 0) {
                ::close(fd);
                return Failed(SystemError("read"));
            }
            // End of file ends the loop, so the expected size matters only in the check after the
            // clock has stopped.
            if (r == 0)
                break;
            sum += buffer[0];
            m.bytes += static_cast<uint64_t>(r);
            ++m.ops;
        }
        clock.stop(m);
        ::close(fd);
        // A file that is shorter or longer than the job describes fails the run, so no rate is
        // reported for the wrong amount of data.
        if (m.bytes != job.scans * job.format.bytesPerScan)
            return Failed("read " + std::to_string(m.bytes) + " bytes");
        Consume(sum);
        return m;
    }

    // The floor of seeking: the page start times held in memory and a binary
    // search over them, as a store of bare files would keep its index.
    Measurement seek(const SeekJob& job, const Facts&) override
    {
        const uint64_t perPage = ScansPerPage(kRaw16);
        std::vector<int64_t> starts(job.pages);
        // With 125 scans of 32 bytes to a page, page p starts at p × 125000 µs. Filling in page
        // order leaves the array sorted, as the binary search needs.
        for (uint64_t p = 0; p < job.pages; ++p)
            starts[p] = static_cast<int64_t>(p * perPage) * kMicrosPerScan;
        SeekTargets targets(job.pages * perPage);
        Measurement m;
        uint64_t sum = 0;
        Stopwatch clock;
        for (uint64_t i = 0; i < job.seeks; ++i) {
            const int64_t t = targets.next();
            // upper_bound finds the first start after t, so the index is one more than that of the
            // page holding t: 130000 µs gives 2, which means page 1.
            const auto it = std::upper_bound(starts.begin(), starts.end(), t);
            sum += static_cast<uint64_t>(it - starts.begin());
        }
        clock.stop(m);
        m.ops = job.seeks;
        Consume(sum);
        return m;
    }

    // A folder per trace and a file per subtrace holding its attributes.
    Measurement createCatalogue(const CatalogueJob& job, const Facts&) override
    {
        const std::string top = path(job.dataset + ".files");
        // mkdir fails on a folder that exists, so creating the same dataset twice gives a failed
        // run and not a mixture of two.
        if (::mkdir(top.c_str(), 0755) != 0)
            return Failed(SystemError("mkdir"));
        const std::vector<unsigned char> attributes(kAttributeBytes, 0x21);
        Measurement m;
        Stopwatch clock;
        for (uint64_t i = 0; i < job.traces; ++i) {
            const std::string trace = top + "/trace-" + std::to_string(i);
            if (::mkdir(trace.c_str(), 0755) != 0)
                return Failed(SystemError("mkdir"));
            const int fd = ::open((trace + "/1").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return Failed(SystemError("create"));
            const bool whole = ::write(fd, attributes.data(), attributes.size()) ==
                               static_cast<ssize_t>(attributes.size());
            ::close(fd);
            if (!whole)
                return Failed(SystemError("write"));
            ++m.ops;
        }
        clock.stop(m);
        return m;
    }

    // Opening bare files means listing the trace folders.
    Measurement openCatalogue(const CatalogueJob& job, const Facts&) override
    {
        Measurement m;
        uint64_t entries = 0;
        Stopwatch clock;
        DIR* dir = ::opendir(path(job.dataset + ".files").c_str());
        if (dir == nullptr)
            return Failed(SystemError("opendir"));
        // Skips "." and "..", which readdir also returns; the trace folders begin with "trace-"
        // and add one each.
        while (const dirent* e = ::readdir(dir))
            entries += e->d_name[0] != '.';
        ::closedir(dir);
        clock.stop(m);
        m.ops = 1;
        if (entries != job.traces)
            return Failed("listed " + std::to_string(entries) + " traces");
        return m;
    }

    // About what the library stores per subtrace of the catalogue workload.
    static constexpr size_t kAttributeBytes = 512;
};

// Reaches preallocated files through a shared mapping and memcpy in place of write and read. For
// kinds other than log and read its label is null, and the bench passes it over. The .map ending
// keeps its files apart from PlainFileStore's .bin files under the same root.
class MappedFileStore : public Store {
public:
    using Store::Store;

    const char* label(const std::string& kind) const override
    {
        return kind == "log" || kind == "read" ? "mmap memcpy" : nullptr;
    }

    Measurement log(const LogJob& job, const Facts&) override
    {
        const uint32_t bps = job.format.bytesPerScan;
        const uint64_t total = job.scans * bps;
        // The file needs its full length before the copies start, because touching a mapped page
        // past the end of the file raises SIGBUS. A shared writable mapping also needs a
        // descriptor open for both reading and writing, hence O_RDWR.
        const int fd = CreatePreallocated(path(job.dataset + ".map"), total, O_RDWR);
        if (fd < 0)
            return Failed(SystemError("preallocate"));
        // The mapping keeps the file alive by itself, so the descriptor can be closed at once.
        // Setting up the mapping is outside the clock here, while read() times it.
        void* view = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view == MAP_FAILED)
            return Failed(SystemError("mmap"));
        auto* dst = static_cast<unsigned char*>(view);
        const ScanRing ring(job.format);
        Measurement m;
        // The clock starts before the view is first touched, so the page faults of the copies are
        // part of the time.
        Stopwatch clock;
        for (uint64_t done = 0; done < job.scans;) {
            const uint64_t n = std::min<uint64_t>(job.scansPerCall, job.scans - done);
            std::memcpy(dst + done * bps, ring.at(done), n * bps);
            done += n;
            ++m.ops;
        }
        // Unmapping is part of the cost: the kernel walks every entry.
        ::munmap(view, total);
        clock.stop(m);
        m.bytes = total;
        return m;
    }

    Measurement read(const ReadJob& job, const Facts&) override
    {
        const uint64_t total = job.scans * job.format.bytesPerScan;
        const int fd = ::open(path(job.dataset + ".map").c_str(), O_RDONLY);
        if (fd < 0)
            return Failed(SystemError("open"));
        std::vector<unsigned char> buffer(job.bufferBytes);
        Measurement m;
        unsigned sum = 0;
        Stopwatch clock;
        void* view = ::mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view == MAP_FAILED)
            return Failed(SystemError("mmap"));
        const auto* src = static_cast<const unsigned char*>(view);
        for (uint64_t at = 0; at < total;) {
            // The last piece is cut to what remains, so the copy stays inside the mapping: 100000
            // bytes through a 65536-byte buffer are 65536 and then 34464.
            const uint64_t n = std::min<uint64_t>(buffer.size(), total - at);
            std::memcpy(buffer.data(), src + at, n);
            sum += buffer[0];
            at += n;
            ++m.ops;
        }
        ::munmap(view, total);
        clock.stop(m);
        m.bytes = total;
        Consume(sum);
        return m;
    }
};

} // namespace

std::unique_ptr<Store> MakePlainFileStore(const std::string& root) { return std::make_unique<PlainFileStore>(root); }
std::unique_ptr<Store> MakeMappedFileStore(const std::string& root) { return std::make_unique<MappedFileStore>(root); }
