// A DAQ writer in another process ended at once while it logs (SIGKILL on
// Linux, TerminateProcess on Windows), and what the next process finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/dbtest.h"
#include "streams/daqrawreader.h"
#include "streams/daqwriter.h"
#include "daqwritertest.h"

namespace {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
constexpr int kChannels = 3;
constexpr QorTime kT0{3000000000.0, 0.25};
constexpr double kDeltaT = 0.001;
// Acknowledged writes the parent waits for before the kill.
constexpr int kWritesBeforeTheKill = 40;
// More writes than the writer can make before the parent has killed it; the
// values stay whole numbers a float holds exactly.
constexpr int kMostWrites = 4000;

// The scans of write k: a single scan, some within a page, and calls that
// span several pages.
uint32_t ScansOfWrite(int k)
{
    static const uint32_t sizes[] = {1, 37, 250, 900};
    return sizes[k % 4];
}

uint32_t ScansOfWrites(int count)
{
    uint32_t n = 0;
    for (int k = 0; k < count; ++k)
        n += ScansOfWrite(k);
    return n;
}

float Value(uint32_t scan, int channel) { return static_cast<float>(scan * 10 + static_cast<uint32_t>(channel)); }

// Logs into a new subtrace of trace "killed" in the database args[0], after
// telling 'S' and the subtrace id's digits ended by a blank; then an 'A' for
// each write the writer acknowledged, until it is killed.
CHILD_MAIN(LogUntilKilled)
{
    TestOwner owner;
    Database* db = OpenDatabase(&owner, args.at(0), kReadWriteCreate);
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    uint64_t id = 0;
    if (!db || db->openTrace(u"killed", kReadWriteCreate, nullptr, &trace) != S_OK ||
        trace->newSubtrace(&subtrace, &id) != S_OK)
        return 1;
    static char a[] = "a", b[] = "b", c[] = "c", volt[] = "V";
    static char* names[kChannels] = {a, b, c};
    static char* units[kChannels] = {volt, volt, volt};
    static const double times[kChannels] = {kDeltaT, kDeltaT, kDeltaT};
    static const float mins[kChannels] = {0, 0, 0}, maxs[kChannels] = {1, 1, 1};
    IDAQWriter* writer = nullptr;
    if (DAQWriter::create(ScaledWriterArguments(subtrace, kChannels, names, units, kT0, kDeltaT, times, mins, maxs),
                          &writer) != S_OK)
        return 2;
    self.tell('S');
    for (char digit : std::to_string(id) + " ")
        self.tell(digit);
    uint32_t done = 0;
    for (int k = 0; k < kMostWrites; ++k) {
        const uint32_t n = ScansOfWrite(k);
        std::vector<float> scans(size_t(n) * kChannels);
        for (uint32_t i = 0; i < n; ++i)
            for (int ch = 0; ch < kChannels; ++ch)
                scans[size_t(i) * kChannels + ch] = Value(done + i, ch);
        if (writer->write(scans.data(), n * kChannels * sizeof(float)) != S_OK)
            return 3;
        done += n;
        self.tell('A');
    }
    return 4; // never killed
}

// The first opener after the kill: the subtrace args[1] of trace "killed" in
// the database args[0] holds scans 0, 1, 2 ... with their values, at least
// args[2] of them and at most args[3].
CHILD_MAIN(ReadBackAfterTheKill)
{
    TestOwner owner;
    Database* db = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    IRawReadable* reader = nullptr;
    if (!db || db->openTrace(u"killed", QUORVEL_OPEN_READ, nullptr, &trace) != S_OK ||
        trace->openSubtrace(std::stoull(args.at(1)), &subtrace) != S_OK ||
        DaqRawReader::create(subtrace, &reader) != S_OK)
        return 1;
    int code = 0;
    uint32_t scans = 0;
    std::vector<float> buffer(2000 * kChannels);
    const auto bytes = static_cast<uint32_t>(buffer.size() * sizeof(float));
    uint32_t got = 0;
    while (code == 0 && reader->read(buffer.data(), bytes, 0, &got) == S_OK) {
        const uint32_t values = got / sizeof(float);
        for (uint32_t v = 0; v < values; ++v)
            if (buffer[v] != Value(scans + v / kChannels, static_cast<int>(v % kChannels)))
                code = 2;
        scans += values / kChannels;
    }
    if (code == 0 && scans < std::stoul(args.at(2)))
        code = 3;
    if (code == 0 && scans > std::stoul(args.at(3)))
        code = 4;
    reader->Release();
    subtrace->Release();
    trace->Release();
    db->Release();
    return code;
}

using KilledWriter = DatabaseTest;

TEST_F(KilledWriter, EveryAcknowledgedScanComesBackAndTheDatabaseOpensAgain)
{
    ChildProcess writer(LogUntilKilled, {dir});
    ASSERT_EQ(writer.listen(), 'S');
    std::string id;
    for (char c = writer.listen(); c != ' '; c = writer.listen()) {
        ASSERT_TRUE(c >= '0' && c <= '9');
        id += c;
    }
    int acknowledged = 0;
    while (acknowledged < kWritesBeforeTheKill) {
        ASSERT_EQ(writer.listen(), 'A');
        ++acknowledged;
    }
    writer.kill9();
    // What the writer told before it died.
    for (char c = writer.listen(); c == 'A'; c = writer.listen())
        ++acknowledged;
    ASSERT_LT(acknowledged, kMostWrites) << "the writer ended before the kill";

    ChildProcess reader(ReadBackAfterTheKill, {dir, id, std::to_string(ScansOfWrites(acknowledged)),
                                               std::to_string(ScansOfWrites(acknowledged + 1))});
    EXPECT_EQ(reader.wait(), 0);

    // And it opens for writing in this process, whose trace takes a new
    // subtrace.
    Database* db = open();
    ASSERT_NE(db, nullptr);
    ITrace* trace = nullptr;
    ASSERT_EQ(db->openTrace(u"killed", kReadWriteCreate, nullptr, &trace), S_OK);
    ISubtrace* next = nullptr;
    EXPECT_EQ(trace->newSubtrace(&next, nullptr), S_OK);
    if (next)
        next->Release();
    trace->Release();
    db->Release();
}

} // namespace
