// A full disk is met where files grow: on a small file system of the test's
// own, making a database, traces, subtraces and pages answers
// STG_E_MEDIUMFULL once there is no room, and never ends the process with a
// fault in a store through a mapping. The database stays as it was: what it
// held reads back, its catalogue checks out, and it takes more once there is
// room again.
//
// Each case runs in a child process, which mounts a tmpfs of its own (as
// root) or, where it cannot, limits the size of every file it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "database/dbtest.h"
#include "database/pagemanager.h"
#include "foundation/vardata.h"
#include "platform/fileops.h"
#include "streams/daqrawreader.h"
#include "streams/daqwriter.h"
#include "daqwritertest.h"
#include "support/childprocess.h"
#include "support/processlimits.h"
#include "support/smallfs.h"

namespace {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// The child's code when it can neither mount nor limit.
constexpr int kNoSmallDisk = 77;

int Fault(int code, const char* what, HRESULT hr = S_OK)
{
    std::fprintf(stderr, "%s (0x%08X)\n", what, static_cast<unsigned>(hr));
    return code;
}

// The folder dir as a small disk: a tmpfs of `bytes`, or else every file
// limited to `perFile` bytes. room() gives room again: the file at `spare`
// goes (written now on the tmpfs), or the limit.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, uint64_t bytes, uint64_t perFile, uint64_t spareBytes)
        : spare_(dir + "/spare")
    {
        mounted_ = MountSmallFileSystem(dir, bytes);
        if (mounted_) {
            std::ofstream out(spare_, std::ios::binary);
            const std::vector<char> zeros(spareBytes, 0);
            out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            ready_ = out.good();
            return;
        }
        limit_.emplace(perFile);
        ready_ = limit_->applies();
    }
    bool ready() const { return ready_; }
    bool mounted() const { return mounted_; }
    void room()
    {
        if (mounted_)
            std::filesystem::remove(spare_);
        limit_.reset();
    }

private:
    std::string spare_;
    bool mounted_ = false;
    bool ready_ = false;
    std::optional<ScopedFileSizeLimit> limit_;
};

std::u16string TraceName(uint32_t i)
{
    const std::string text = "trace " + std::to_string(i);
    return std::u16string(text.begin(), text.end());
}

float Value(uint32_t trace, uint32_t scan, int channel)
{
    return static_cast<float>(trace * 1000 + scan * 3 + static_cast<uint32_t>(channel));
}

// A trace made, and the scans its subtrace acknowledged.
struct Made {
    uint32_t index;
    uint32_t scans;
};

// Trace i with one subtrace of `scans` scans; the code of the first call that
// failed. A trace that was made is recorded.
HRESULT MakeTrace(IQuorvelDatabase* db, uint32_t i, uint32_t scans, std::vector<Made>* made)
{
    ITrace* trace = nullptr;
    HRESULT hr = db->openTrace(TraceName(i).c_str(), kReadWriteCreate, nullptr, &trace);
    if (hr != S_OK)
        return hr;
    made->push_back({i, 0});
    ISubtrace* subtrace = nullptr;
    IDAQWriter* writer = nullptr;
    hr = trace->newSubtrace(&subtrace, nullptr);
    static char a[] = "a", b[] = "b", c[] = "c", unit[] = "V";
    static char* names[3] = {a, b, c};
    static char* units[3] = {unit, unit, unit};
    static const double times[3] = {1e-3, 1e-3, 1e-3};
    static const float mins[3] = {0, 0, 0}, maxs[3] = {1, 1, 1};
    if (hr == S_OK)
        hr = DAQWriter::create(
            ScaledWriterArguments(subtrace, 3, names, units, {3e9 + i, 0}, 1e-3, times, mins, maxs), &writer);
    if (hr == S_OK && scans > 0) {
        std::vector<float> values;
        for (uint32_t k = 0; k < scans; ++k)
            for (int ch = 0; ch < 3; ++ch)
                values.push_back(Value(i, k, ch));
        hr = writer->write(values.data(), scans * 12);
        if (hr == S_OK)
            made->back().scans = scans;
    }
    if (writer)
        writer->Release();
    if (subtrace)
        subtrace->Release();
    trace->Release();
    return hr;
}

// Every trace made is there, its scans with their values, and no other.
int ReadBack(IQuorvelDatabase* db, const std::vector<Made>& made)
{
    VarData names;
    if (db->getTraceNames(&names) != S_OK || names.Size() != made.size())
        return Fault(40, "the traces listed are not those made");
    for (const Made& m : made) {
        ITrace* trace = nullptr;
        if (db->openTrace(TraceName(m.index).c_str(), QUORVEL_OPEN_READ, nullptr, &trace) != S_OK)
            return Fault(41, "a trace made does not open");
        VarData ids;
        trace->getSubtraceIds(&ids);
        uint32_t scans = 0;
        bool sound = true;
        for (uint32_t s = 0; s < ids.Size(); ++s) {
            uint64_t id = 0;
            ids.GetElement(static_cast<int32_t>(s)).GetU64(&id);
            ISubtrace* subtrace = nullptr;
            IRawReadable* reader = nullptr;
            if (trace->openSubtrace(id, &subtrace) == S_OK && DaqRawReader::create(subtrace, &reader) == S_OK) {
                std::vector<float> buffer(3 * 512);
                uint32_t got = 0;
                while (reader->read(buffer.data(), static_cast<uint32_t>(buffer.size() * 4), 0, &got) == S_OK &&
                       got > 0) {
                    for (uint32_t k = 0; k < got / 4; ++k)
                        sound = sound && buffer[k] == Value(m.index, scans + k / 3, static_cast<int>(k % 3));
                    scans += got / 12;
                }
                reader->Release();
            }
            if (subtrace)
                subtrace->Release();
        }
        trace->Release();
        if (scans != m.scans || !sound)
            return Fault(42, "a trace does not read back what it was given");
    }
    return 0;
}

// Every page of the data files the catalogue counts is in it once, free or a
// subtrace's.
bool PagesAddUp(IQuorvelDatabase* opened)
{
    Database* db = static_cast<Database*>(opened);
    MutexLock lock(db);
    const uint32_t pages = db->pageById().totalSize();
    const uint32_t free = db->pageById().size(kFormatTree);
    return pages == kPagesPerDataFile * *db->pageManager().lastFileNumber() &&
           db->pageByTime().totalSize() == pages - free;
}

bool Consistent(const std::string& path)
{
    const std::u16string wide(path.begin(), path.end());
    Database* bare = new Database(wide.c_str(), 0, nullptr);
    bare->AddRef();
    const bool sound = bare->isConsistent();
    bare->Release();
    return sound;
}

// The database folder in the small disk at args[0]; args[1]: the scans each
// subtrace gets. Traces are made until one is refused, which must be for
// want of room; then all of it reads back, and once there is room again the
// database takes another trace and checks out.
CHILD_MAIN(MakeTracesUntilTheDiskIsFull)
{
    const uint32_t scans = static_cast<uint32_t>(std::stoul(args.at(1)));
    // With scans, room for two data files and the catalogue; without, for a
    // catalogue of some hundred traces. A data file must fit in a file of
    // the size limit.
    SmallDisk disk(args.at(0), scans > 0 ? 2560 * 1024 : 256 * 1024, kDataFileSize,
                   scans > 0 ? kDataFileSize + 64 * 1024 : 64 * 1024);
    if (!disk.ready())
        return kNoSmallDisk;
    const std::string path = args.at(0) + "/db";
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* db = OpenDatabase(&owner, path, kReadWriteCreate, &hr);
    if (!db)
        return Fault(10, "the database does not open", hr);
    std::vector<Made> made;
    uint32_t i = 0;
    for (hr = S_OK; hr == S_OK && i < 100000; ++i)
        hr = MakeTrace(db, i, scans, &made);
    if (hr != STG_E_MEDIUMFULL)
        return Fault(11, "the full disk was not told", hr);
    if (made.size() < 10)
        return Fault(12, "too few traces were made before the disk was full");
    if (const int code = ReadBack(db, made))
        return code;
    if (!PagesAddUp(db))
        return Fault(13, "the pages do not add up on the full disk");

    disk.room();
    hr = MakeTrace(db, i, scans, &made);
    if (hr != S_OK)
        return Fault(14, "no trace is made once there is room again", hr);
    if (const int code = ReadBack(db, made))
        return code;
    db->Release();
    if (!Consistent(path))
        return Fault(15, "the closed database fails the consistency check");

    // The next first opener finds it all.
    TestOwner again;
    db = OpenDatabase(&again, path, QUORVEL_OPEN_READ, &hr);
    if (!db)
        return Fault(16, "the database does not open again", hr);
    const int code = ReadBack(db, made);
    const bool addsUp = PagesAddUp(db);
    db->Release();
    if (code != 0)
        return code;
    return addsUp ? 0 : Fault(17, "the pages do not add up once opened again");
}

// A new database in the small disk at args[0], with no room for its pool
// files: STG_E_MEDIUMFULL, nothing half made left, and a database once there
// is room.
CHILD_MAIN(CreateADatabaseOnAFullDisk)
{
    // The smallest pool file is 536 bytes; the trace made at the end needs
    // a data file.
    SmallDisk disk(args.at(0), 2 * kDataFileSize, 512, 0);
    if (!disk.ready())
        return kNoSmallDisk;
    const std::string path = args.at(0) + "/db";
    std::filesystem::create_directory(path);
    if (disk.mounted() && !FillFileSystem(args.at(0) + "/spare", 0))
        return Fault(20, "the file system was not filled");
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* db = OpenDatabase(&owner, path, kReadWriteCreate, &hr);
    if (db || hr != STG_E_MEDIUMFULL)
        return Fault(21, "a database was made on a full disk, or the full disk was not told", hr);
    for (const char* name : kPoolFileNames)
        if (std::filesystem::exists(path + "/" + name))
            return Fault(22, "a pool file was left");
    if (std::filesystem::exists(path + "/" + kWriteLock))
        return Fault(23, "wlock was left");

    disk.room();
    db = OpenDatabase(&owner, path, kReadWriteCreate, &hr);
    if (!db)
        return Fault(24, "no database is made once there is room", hr);
    std::vector<Made> made;
    hr = MakeTrace(db, 0, 10, &made);
    const int code = hr == S_OK ? ReadBack(db, made) : Fault(25, "the new database takes no trace", hr);
    db->Release();
    if (code != 0)
        return code;
    return Consistent(path) ? 0 : Fault(26, "the new database fails the consistency check");
}

// The small disk at args[0] with room for the next data file and nothing
// more: the page pools cannot grow for its pages. The write answers
// STG_E_MEDIUMFULL with the catalogue as it was, the file made but not
// counted; once there is room the next write takes the file over.
CHILD_MAIN(NoRoomForThePagePoolsAfterTheDataFile)
{
    if (!MountSmallFileSystem(args.at(0), 2 * kDataFileSize))
        return kNoSmallDisk;
    const std::string path = args.at(0) + "/db";
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* db = OpenDatabase(&owner, path, kReadWriteCreate, &hr);
    if (!db)
        return Fault(30, "the database does not open", hr);
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    IDAQWriter* writer = nullptr;
    static char a[] = "a", unit[] = "V";
    static char* names[1] = {a};
    static char* units[1] = {unit};
    static const double times[1] = {1e-3};
    static const float mins[1] = {0}, maxs[1] = {1};
    if (db->openTrace(u"t", kReadWriteCreate, nullptr, &trace) != S_OK ||
        trace->newSubtrace(&subtrace, nullptr) != S_OK ||
        DAQWriter::create(ScaledWriterArguments(subtrace, 1, names, units, {3e9, 0}, 1e-3, times, mins, maxs),
                          &writer) != S_OK)
        return Fault(31, "no writer");
    // The growth of the page-by-id pool past its first 128 slots needs one
    // more page of the file system.
    if (!FillFileSystem(args.at(0) + "/spare", kDataFileSize))
        return Fault(32, "the file system was not filled");
    const float values[4] = {1, 2, 3, 4};
    hr = writer->write(values, sizeof values);
    if (hr != STG_E_MEDIUMFULL)
        return Fault(33, "the full disk was not told", hr);
    {
        MutexLock lock(db);
        if (*db->pageManager().lastFileNumber() != 0 || db->pageById().size(kFormatTree) != 0)
            return Fault(34, "the catalogue changed");
    }
    if (FileSize(path + "/qvd00001.qvd") != static_cast<int64_t>(kDataFileSize))
        return Fault(35, "the data file is not there");

    std::filesystem::remove(args.at(0) + "/spare");
    hr = writer->write(values, sizeof values);
    if (hr != S_OK)
        return Fault(36, "the write fails once there is room", hr);
    const bool addsUp = PagesAddUp(db);
    uint16_t last = 0;
    {
        MutexLock lock(db);
        last = *db->pageManager().lastFileNumber();
    }
    writer->Release();
    subtrace->Release();
    trace->Release();
    db->Release();
    if (!addsUp || last != 1)
        return Fault(37, "the file was not taken over");
    return Consistent(path) ? 0 : Fault(38, "the database fails the consistency check");
}

// The small disk at args[0] full just when the trace pools must grow: the
// next trace is refused with STG_E_MEDIUMFULL and the pools stay as they
// were, mapped and whole; with room again they grow.
CHILD_MAIN(GrowTheTracePoolsOnAFullDisk)
{
    if (!MountSmallFileSystem(args.at(0), 2 * kDataFileSize))
        return kNoSmallDisk;
    const std::string path = args.at(0) + "/db";
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* db = OpenDatabase(&owner, path, kReadWriteCreate, &hr);
    if (!db)
        return Fault(50, "the database does not open", hr);
    // Full: the next trace grows the pools, by a page of the file system
    // (the file system's pages are what a full one refuses).
    auto traceSlots = [&](bool* full) {
        MutexLock lock(db);
        const uint32_t n = db->traceById().capacity();
        const uint32_t grown = static_cast<uint32_t>(n * 1.4142136);
        auto pages = [](uint64_t bytes) { return (bytes + 4095) / 4096; };
        *full = db->traceByName().empty() && (pages(SMTraceByName::segmentSize(grown)) >
                                                  pages(SMTraceByName::segmentSize(n)) ||
                                              pages(SMTraceByID::segmentSize(grown)) >
                                                  pages(SMTraceByID::segmentSize(n)));
        return n;
    };
    std::vector<Made> made;
    bool full = false;
    traceSlots(&full);
    for (uint32_t i = 0; !full && i < 1000; ++i) {
        if ((hr = MakeTrace(db, i, 0, &made)) != S_OK)
            return Fault(51, "a trace is refused", hr);
        traceSlots(&full);
    }
    const uint32_t slots = traceSlots(&full);
    if (!FillFileSystem(args.at(0) + "/spare", 0))
        return Fault(52, "the file system was not filled");
    hr = MakeTrace(db, static_cast<uint32_t>(made.size()), 0, &made);
    if (hr != STG_E_MEDIUMFULL)
        return Fault(53, "the full disk was not told", hr);
    if (traceSlots(&full) != slots)
        return Fault(54, "the trace pools changed");
    if (const int code = ReadBack(db, made))
        return code;

    std::filesystem::remove(args.at(0) + "/spare");
    hr = MakeTrace(db, static_cast<uint32_t>(made.size()), 0, &made);
    if (hr != S_OK)
        return Fault(55, "no trace is made once there is room again", hr);
    if (traceSlots(&full) <= slots)
        return Fault(56, "the trace pools did not grow");
    const int code = ReadBack(db, made);
    db->Release();
    if (code != 0)
        return code;
    return Consistent(path) ? 0 : Fault(57, "the database fails the consistency check");
}

class FullDisk : public DatabaseTest {
protected:
    void run(const ChildMain& main, const std::string& scans = "0")
    {
        const std::string disk = temp.file("disk");
        std::filesystem::create_directory(disk);
        ChildProcess child(main, {disk, scans});
        const int code = child.wait();
        if (code == kNoSmallDisk)
            GTEST_SKIP() << "neither a file system of the test's own nor a file-size limit";
        EXPECT_EQ(code, 0);
    }
};

TEST_F(FullDisk, ManySmallTracesWithoutData) { run(MakeTracesUntilTheDiskIsFull, "0"); }

TEST_F(FullDisk, ManySmallTracesWithAFewScansEach) { run(MakeTracesUntilTheDiskIsFull, "20"); }

TEST_F(FullDisk, TracePoolsThatMustGrow) { run(GrowTheTracePoolsOnAFullDisk); }

TEST_F(FullDisk, NewDatabase) { run(CreateADatabaseOnAFullDisk); }

TEST_F(FullDisk, PagePoolsAfterTheDataFile) { run(NoRoomForThePagePoolsAfterTheDataFile); }

} // namespace
