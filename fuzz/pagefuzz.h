// What the page fuzz targets share: a database made once in a folder of its
// own, a copy of each page of one subtrace as written, the damage an input
// does to a page's record, header and body, and the restore that undoes it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "database/subtrace.h"
#include "fuzzcheck.h"

namespace pagefuzz {

struct Page {
    uint32_t slot;
    SMPage record;
    std::string file;
    off_t offset;
    std::vector<unsigned char> bytes; // the page as written
};

struct PageWorld {
    std::string dir;
    Database* db = nullptr;
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    std::vector<Page> pages;
};

// Makes a folder /tmp/quorvel-fuzz-<name>-XXXXXX with its own kernel-object
// runtime folder, a database in it, and one subtrace of a new trace.
inline void OpenWorld(PageWorld& w, const char* name, const char16_t* traceName)
{
    std::string pattern = std::string("/tmp/quorvel-fuzz-") + name + "-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()));
    w.dir = pattern;
    // The folder goes when the run ends; a crash leaves it for a look.
    static std::string folder;
    folder = w.dir;
    std::atexit([] { std::filesystem::remove_all(folder); });
    setenv("QUORVEL_RUNTIME_DIR", (w.dir + "/rt").c_str(), 1);
    IQuorvel* session = nullptr;
    FUZZ_CHECK(QuorvelSession::open(nullptr, &session) == S_OK);
    const std::string path = w.dir + "/db";
    const std::u16string wide(path.begin(), path.end());
    IQuorvelDatabase* db = nullptr;
    constexpr int32_t kFlags = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
    FUZZ_CHECK(session->openQuorvelDatabase(u"", wide.c_str(), 0, kFlags, &db) == S_OK);
    session->Release();
    w.db = static_cast<Database*>(db);
    uint64_t id = 0;
    FUZZ_CHECK(w.db->openTrace(traceName, kFlags, &id, &w.trace) == S_OK);
    FUZZ_CHECK(w.trace->newSubtrace(&w.subtrace, &id) == S_OK);
}

// Keeps the record and the bytes of every page of the subtrace, in time order.
inline void CopyPages(PageWorld& w)
{
    MutexLock lock(w.db);
    const SMSubtrace* r = static_cast<Subtrace*>(w.subtrace)->record();
    auto& byTime = w.db->pageByTime();
    for (auto it = byTime.begin(r->pageByTimeTree); !(it == byTime.end(r->pageByTimeTree)); ++it) {
        Page p;
        p.slot = it->slot;
        p.record = w.db->pageById().valueAt(p.slot);
        p.file = w.db->pageManager().dataFilePath(p.record.dataFileNumber);
        p.offset = off_t(p.record.pageIndex) * kPageSize;
        p.bytes.resize(kPageSize);
        const int fd = open(p.file.c_str(), O_RDONLY);
        FUZZ_CHECK(fd >= 0 && pread(fd, p.bytes.data(), kPageSize, p.offset) == ssize_t(kPageSize));
        close(fd);
        w.pages.push_back(p);
    }
}

// The input, read from the front; past its end it reads zeros.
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

inline void WritePage(const Page& p, size_t at, const void* bytes, size_t n)
{
    const int fd = open(p.file.c_str(), O_WRONLY);
    FUZZ_CHECK(fd >= 0 && pwrite(fd, bytes, n, p.offset + off_t(at)) == ssize_t(n));
    close(fd);
}

struct Damaged {
    uint8_t what; // the byte that said what to damage
    bool body;    // a body byte changed
};

// Damages one page as the input says: one byte of what, then the values in
// the order of its bits: 0 the used end (4 bytes), 1 the rest of the page
// state (12), 2 the data-file number and page index (4), 3 the start and end
// times (32), 4 the header's data start (4), 5 the header's page state (16),
// 6 a run of body bytes (offset 2, count 1, the bytes). The caller holds the
// database's mutex.
inline Damaged DamagePage(PageWorld& w, const Page& p, Bytes& in)
{
    const uint8_t what = in.u8();
    bool body = false;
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
        const uint16_t at = kPageHeaderSize + in.u16() % kPageBodySize; // the prologue included
        const size_t n = std::min<size_t>(in.u8(), kPageSize - at);
        std::vector<unsigned char> run(n);
        in.take(run.data(), n);
        WritePage(p, at, run.data(), n);
        body = n > 0;
    }
    return Damaged{what, body};
}

// Puts every page's record and bytes back as they were written.
inline void Restore(PageWorld& w)
{
    MutexLock lock(w.db);
    for (const Page& p : w.pages) {
        SMPage& r = w.db->pageById().valueAt(p.slot);
        FUZZ_CHECK(r.holders == p.record.holders); // no hold was kept or lost
        r = p.record;
        WritePage(p, 0, p.bytes.data(), p.bytes.size());
    }
}

} // namespace pagefuzz
