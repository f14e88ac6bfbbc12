// quorvel_crash [--seed N] [--rounds N]: writers killed with SIGKILL, and
// what the next process finds.
//
// Each round forks a writer process that opens one database, creates a trace
// of its own, and logs scaled scans whose values follow from their index,
// telling the parent every count the library acknowledged (a write call that
// returned S_OK). The parent kills it at a random moment, or at a fixed one:
// as soon as the trace is made, as soon as the subtrace is initialised, at a
// random moment within the creation of the trace, or (the writer kills
// itself) between PageWriter::newPage and the first commit into that page,
// or once it has made the next data file and before the catalogue counts it
// (a process that had the database open before then logs on after it, and
// must be acknowledged every call); some rounds end normally. Writers with a
// lifespan log through pages whose times jump now and then, so that one new
// page frees several old ones; they are killed at a random moment once pages
// have been purged, or kill themselves right after a new page that purged
// some. Such a subtrace must come back as a run of scans that starts no
// earlier than the pages the purge freed and no later than the pages it may
// have freed. Further rounds kill processes that are creating a
// new database. After each round a fresh process opens the database, which
// runs the consistency check and the rebuild, and reads every subtrace back:
// each acknowledged scan must be there with its values, nothing beyond what
// was handed to the writer may be, and once it has closed the database the
// directory must pass the library's own consistency check.
//
// The parent never opens a database, so each checking process is its first
// opener. The seed is printed first; the same seed replays the same rounds
// (the moments of the random kills vary with the machine's speed).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/pagewriter.h"
#include "database/session.h"
#include "foundation/vardata.h"
#include "streams/daqrawreader.h"
#include "streams/daqwriter.h"
#include "streams/daqwriterarguments.h"
#include "support/tempdir.h"

namespace {

constexpr int32_t kCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
constexpr int kChannels = 3;
constexpr uint32_t kScanBytes = kChannels * sizeof(float);
constexpr double kDeltaT = 0.001;

// Channel c of scan i of the subtrace with seed s: whole numbers a float
// holds exactly.
float Value(uint32_t seed, uint32_t scan, int channel)
{
    return static_cast<float>((seed * 7919u + scan * kChannels + static_cast<uint32_t>(channel)) & 0xFFFFFFu);
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// What a writer tells its parent, one whole message per pipe write.
struct Message {
    char kind;      // 'O' database open, 'T' trace made, 'S' subtrace ready,
                    // 'P' scans handed to a write, 'A' scans acknowledged,
                    // 'M' scans below value may be purged from now on,
                    // 'G' scans below value are purged, 'D' done
    uint32_t seed;  // 'S': the subtrace's seed
    uint64_t value; // 'S': its id; 'P', 'A': a count of scans of it
};

// What a subtrace must hold: at least the acknowledged scans, at most those
// handed to the writer.
struct Expected {
    uint32_t seed;
    uint64_t acknowledged;
    uint64_t handedOver;
    // With a lifespan: the first scan left lies in [gone, mayBeGone].
    uint64_t gone = 0;
    uint64_t mayBeGone = 0;
};

enum class Kill {
    None,                // the writer finishes and closes everything
    Random,              // at a random moment of its run
    DuringTraceCreation, // at a random moment after the open, within the trace's creation
    AfterTrace,          // when the trace is made, before its subtrace
    AfterInitialize,     // when the subtrace is initialised, before a scan
    BeforeCommit,        // the writer itself, between newPage and the page's first commit
    DuringPurges,        // a writer with a lifespan, at a random moment after its first purge
    AfterPurge,          // a writer with a lifespan, itself, right after a newPage that purged pages
    AfterDataFile,       // the writer itself, the next data file made and not yet counted
};
const char* Name(Kill k)
{
    switch (k) {
    case Kill::None: return "none";
    case Kill::Random: return "random";
    case Kill::DuringTraceCreation: return "during trace creation";
    case Kill::AfterTrace: return "after trace creation";
    case Kill::AfterInitialize: return "after initialize";
    case Kill::BeforeCommit: return "between newPage and commit";
    case Kill::DuringPurges: return "while purging for the lifespan";
    case Kill::AfterPurge: return "right after a purge";
    case Kill::AfterDataFile: return "once the next data file was made, before it was counted";
    }
    return "?";
}

class Writer {
public:
    // go >= 0: once the database is open, the writer waits for a byte
    // there before it makes its trace.
    Writer(int fd, std::mt19937_64& rng, int go = -1) : fd_(fd), go_(go), rng_(rng) {}

    void tell(char kind, uint64_t value = 0, uint32_t seed = 0)
    {
        const Message m{kind, seed, value};
        [[maybe_unused]] auto n = ::write(fd_, &m, sizeof m);
    }

    // One round's writer: never returns.
    [[noreturn]] void run(const std::string& dir, const std::string& name, Kill kill, uint32_t seed)
    {
        IQuorvel* session = nullptr;
        IQuorvelDatabase* db = nullptr;
        if (QuorvelSession::open(nullptr, &session) != S_OK ||
            session->openQuorvelDatabase(u"", Wide(dir).c_str(), 0, kCreate, &db) != S_OK)
            _exit(10);
        tell('O');
        char go = 0;
        if (go_ >= 0 && ::read(go_, &go, 1) != 1)
            _exit(16);
        ITrace* trace = nullptr;
        uint64_t traceId = 0;
        if (db->openTrace(Wide(name).c_str(), kCreate, &traceId, &trace) != S_OK)
            _exit(11);
        tell('T');
        ISubtrace* subtrace = nullptr;
        uint64_t id = 0;
        if (trace->newSubtrace(&subtrace, &id) != S_OK)
            _exit(12);
        // Every fifth subtrace starts at time {0, 0}, where its first page
        // may end as well.
        const QorTime t0 = seed % 5 == 0 ? QorTime{0, 0} : QorTime{3.5e9 + seed, 0.25};
        const bool lifespan = kill == Kill::DuringPurges || kill == Kill::AfterPurge;
        const uint32_t target = (lifespan ? 3000 : 200) + static_cast<uint32_t>(rng_() % 6000);
        int code = 0;
        if (kill == Kill::BeforeCommit || kill == Kill::AfterDataFile || lifespan)
            code = logThroughPages(subtrace, id, seed, t0, target, kill, static_cast<Database*>(db));
        else
            code = logThroughWriter(subtrace, id, seed, t0, target);
        subtrace->Release();
        trace->Release();
        db->Release();
        session->Release();
        tell('D');
        _exit(code);
    }

private:
    DAQWriterArguments arguments(ISubtrace* subtrace, QorTime t0)
    {
        static char a[] = "a", b[] = "b", c[] = "c", unit[] = "V", name[] = "quorvel_crash", version[] = "1";
        static char* names[kChannels] = {a, b, c};
        static char* units[kChannels] = {unit, unit, unit};
        static double times[kChannels] = {kDeltaT, kDeltaT, kDeltaT};
        static float mins[kChannels] = {0, 0, 0}, maxs[kChannels] = {1, 1, 1};
        static const unsigned char noScales[1] = {0};
        return DAQWriterArguments{.subtrace = subtrace,
                                  .totalNumChannels = kChannels,
                                  .numChannels = kChannels,
                                  .channelNames = names,
                                  .channelUnits = units,
                                  .t0 = t0,
                                  .deltaT = kDeltaT,
                                  .totalMeasurementTimes = times,
                                  .bytesPerScan = static_cast<int32_t>(kScanBytes),
                                  .scalingInfo = noScales,
                                  .scalingInfoSize = 0,
                                  .scaledMin = mins,
                                  .scaledMax = maxs,
                                  .streamType = DAQStreamScaled,
                                  .mathSubtraceID = 0,
                                  .eventSubtraceID = 0,
                                  .temporary = 0,
                                  .lifespan = QorTime{0, 0},
                                  .writerName = name,
                                  .writerVersion = version,
                                  .extra = nullptr};
    }

    static std::vector<float> Scans(uint32_t seed, uint32_t first, uint32_t count)
    {
        std::vector<float> v(size_t(count) * kChannels);
        for (uint32_t i = 0; i < count; ++i)
            for (int c = 0; c < kChannels; ++c)
                v[size_t(i) * kChannels + c] = Value(seed, first + i, c);
        return v;
    }

    int logThroughWriter(ISubtrace* subtrace, uint64_t id, uint32_t seed, QorTime t0, uint32_t target)
    {
        IDAQWriter* writer = nullptr;
        if (DAQWriter::create(arguments(subtrace, t0), &writer) != S_OK)
            return 13;
        tell('S', id, seed);
        uint32_t done = 0;
        while (done < target) {
            // Every third call spans several fresh pages, so that kills land
            // within those too.
            const uint32_t most = rng_() % 3 == 0 ? 3000 : 400;
            const uint32_t n = std::min<uint32_t>(target - done, 1 + static_cast<uint32_t>(rng_() % most));
            const std::vector<float> scans = Scans(seed, done, n);
            tell('P', done + n);
            if (writer->write(scans.data(), n * kScanBytes) != S_OK)
                return 14;
            done += n;
            tell('A', done);
        }
        writer->Release();
        return 0;
    }

    // The page layout of the DAQ writer, through the page writer itself, so
    // that the process can die between taking a page and its first commit,
    // or right after a purge, or when a new page needs a new data file:
    // there it does what the page manager does up to the moment that file is
    // made (one scan to a page, to come there soon) and dies with the mutex
    // held. With a lifespan (kill DuringPurges or AfterPurge) the time jumps
    // by 5 s at about every fourth page, and the writer follows which pages
    // the purge of each new page frees: oldest first, while older than the
    // lifespan against the current page's end, never the current page.
    int logThroughPages(ISubtrace* subtrace, uint64_t id, uint32_t seed, QorTime t0, uint32_t target, Kill kill,
                        Database* db)
    {
        const bool dataFileMoment = kill == Kill::AfterDataFile;
        if (dataFileMoment)
            target = 100000;
        const DAQWriterArguments args = arguments(subtrace, t0);
        const IFlexDataPtr set = BuildDAQAttributeSet(args);
        const QorTime start = DAQStartTimeKey(set);
        const bool purging = kill == Kill::DuringPurges || kill == Kill::AfterPurge;
        const QorTime lifespan = purging ? QorTime{1, 0} : QorTime{0, 0};
        PageWriter pages;
        try {
            pages.initialize(subtrace, &start, DAQStreamScaled, &lifespan, set.Get());
        } catch (...) {
            return 15;
        }
        tell('S', id, seed);
        struct Page {
            QorTime start, end;
            uint32_t firstScan;
        };
        std::vector<Page> live; // oldest first; the last one is current
        size_t oldest = 0;
        double jumped = 0;
        const uint32_t killAtPage = static_cast<uint32_t>(rng_() % 4);
        uint32_t offset = 0, end = 0, page = 0, purgeCount = 0, done = 0;
        auto timeOf = [&](uint32_t scan) { return t0 + (static_cast<double>(scan) * kDeltaT + jumped); };
        while (done < target) {
            if (offset + kScanBytes >= end || (dataFileMoment && offset > kPageHeaderSize)) {
                if (dataFileMoment) {
                    MutexLock lock(db);
                    if (db->pageById().size(kFormatTree) == 0) {
                        db->pageManager().readyNextDataFile();
                        ::kill(getpid(), SIGKILL);
                    }
                }
                if (purging && page > 0 && rng_() % 4 == 0)
                    jumped += 5;
                size_t left = oldest;
                while (purging && left + 1 < live.size()) {
                    QorTime age = live.back().end - live[left].start;
                    age.normalize();
                    if (!(lifespan < age))
                        break;
                    ++left;
                }
                const bool purges = left != oldest;
                if (purges)
                    tell('M', live[left].firstScan);
                const QorTime pageStart = timeOf(done);
                pages.newPage(pageStart, &offset, &end);
                live.push_back({pageStart, pageStart, done});
                if (purges) {
                    oldest = left;
                    tell('G', live[left].firstScan);
                }
                const bool killNow = kill == Kill::AfterPurge     ? purges && purgeCount++ == killAtPage
                                     : kill == Kill::BeforeCommit ? page == killAtPage
                                                                  : false;
                if (killNow)
                    ::kill(getpid(), SIGKILL);
                ++page;
            }
            const uint32_t n = dataFileMoment ? 1
                                              : std::min({target - done, (end - offset) / kScanBytes,
                                                          1 + static_cast<uint32_t>(rng_() % 400)});
            const std::vector<float> scans = Scans(seed, done, n);
            tell('P', done + n);
            const CommitItem item{offset, n * kScanBytes, scans.data()};
            const uint32_t state[4] = {offset + item.length, done + n, 0, 0};
            const QorTime last = purging ? timeOf(done + n - 1) : t0 + static_cast<double>(done + n - 1) * kDeltaT;
            pages.commit(state, 1, &item, last);
            if (!live.empty())
                live.back().end = last;
            offset += item.length;
            done += n;
            tell('A', done);
        }
        return 0;
    }

    int fd_;
    int go_;
    std::mt19937_64& rng_;
};

// The checking process: first opener of the database, reads everything.
class Checker {
public:
    Checker(const std::string& dir, const std::map<uint64_t, Expected>& expected) : dir_(dir), expected_(expected)
    {
    }

    // Problems found, printed; 0 when none.
    int run(bool mayBeNoDatabase)
    {
        IQuorvel* session = nullptr;
        IQuorvelDatabase* db = nullptr;
        if (QuorvelSession::open(nullptr, &session) != S_OK)
            return fail("no session");
        HRESULT hr = session->openQuorvelDatabase(u"", Wide(dir_).c_str(), 0, QUORVEL_OPEN_READ, &db);
        if (hr == QUORVEL_E_CANNOTOPEN && mayBeNoDatabase && !AnyPoolFile(dir_))
            hr = session->openQuorvelDatabase(u"", Wide(dir_).c_str(), 0, kCreate, &db);
        if (hr != S_OK) {
            session->Release();
            return fail("the database does not open: 0x%08X", static_cast<unsigned>(hr));
        }
        checkEverySubtrace(db);
        // A database that was being created must take a trace now.
        ITrace* made = nullptr;
        if (mayBeNoDatabase && db->openTrace(u"after", kCreate, nullptr, &made) != S_OK)
            fail("no trace can be made");
        if (made)
            made->Release();
        db->Release();
        session->Release();
        for (const auto& [id, want] : expected_)
            if (want.acknowledged > 0 && !seen_.count(id))
                fail("subtrace 0x%llx with %llu acknowledged scans is gone", static_cast<unsigned long long>(id),
                     static_cast<unsigned long long>(want.acknowledged));
        Database* bare = new Database(Wide(dir_).c_str(), 0, nullptr);
        bare->AddRef();
        if (!bare->isConsistent())
            fail("the closed database fails the consistency check");
        bare->Release();
        return problems_;
    }

    static bool AnyPoolFile(const std::string& dir)
    {
        for (const char* name : kPoolFileNames)
            if (std::filesystem::exists(dir + "/" + name))
                return true;
        return false;
    }

private:
    template <class... Args>
    int fail(const char* format, Args... args)
    {
        std::fprintf(stderr, "  FAILED: ");
        std::fprintf(stderr, format, args...);
        std::fprintf(stderr, "\n");
        return ++problems_;
    }

    void checkEverySubtrace(IQuorvelDatabase* db)
    {
        VarData names;
        if (db->getTraceNames(&names) != S_OK) {
            fail("no trace names");
            return;
        }
        for (uint32_t t = 0; t < names.Size(); ++t) {
            ITrace* trace = nullptr;
            if (db->openTrace(names.GetElement(static_cast<int32_t>(t)).UnicodeText(), QUORVEL_OPEN_READ, nullptr,
                              &trace) != S_OK) {
                fail("a listed trace does not open");
                continue;
            }
            VarData ids;
            trace->getSubtraceIds(&ids);
            for (uint32_t s = 0; s < ids.Size(); ++s) {
                uint64_t id = 0;
                ids.GetElement(static_cast<int32_t>(s)).GetU64(&id);
                checkSubtrace(trace, id);
            }
            trace->Release();
        }
    }

    void checkSubtrace(ITrace* trace, uint64_t id)
    {
        ISubtrace* subtrace = nullptr;
        if (trace->openSubtrace(id, &subtrace) != S_OK) {
            fail("listed subtrace 0x%llx does not open", static_cast<unsigned long long>(id));
            return;
        }
        std::vector<float> values;
        IRawReadable* reader = nullptr;
        if (DaqRawReader::create(subtrace, &reader) == S_OK) {
            std::vector<float> buffer(4096 * kChannels);
            uint32_t n = 0;
            while (reader->read(buffer.data(), static_cast<uint32_t>(buffer.size() * sizeof(float)), 0, &n) == S_OK &&
                   n > 0)
                values.insert(values.end(), buffer.begin(), buffer.begin() + n / sizeof(float));
            reader->Release();
        }
        subtrace->Release();
        const uint64_t scans = values.size() / kChannels;
        const auto want = expected_.find(id);
        if (want == expected_.end()) {
            // Killed before it told of the subtrace: it wrote nothing.
            if (scans != 0)
                fail("subtrace 0x%llx that no writer announced holds %llu scans",
                     static_cast<unsigned long long>(id), static_cast<unsigned long long>(scans));
            return;
        }
        seen_.insert(id);
        const Expected& e = want->second;
        // The index of the first scan left, from its first value; 0 but
        // where pages were purged.
        uint64_t first = 0;
        if (scans > 0 && e.mayBeGone > 0)
            first = ((static_cast<uint32_t>(values[0]) - e.seed * 7919u) & 0xFFFFFFu) / kChannels;
        if (first < e.gone || first > e.mayBeGone)
            fail("subtrace 0x%llx starts at scan %llu: purged below %llu, perhaps below %llu",
                 static_cast<unsigned long long>(id), static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(e.gone), static_cast<unsigned long long>(e.mayBeGone));
        if (first + scans < e.acknowledged || first + scans > e.handedOver)
            fail("subtrace 0x%llx holds scans %llu to %llu: %llu acknowledged, %llu handed over",
                 static_cast<unsigned long long>(id), static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(first + scans), static_cast<unsigned long long>(e.acknowledged),
                 static_cast<unsigned long long>(e.handedOver));
        for (uint64_t i = 0; i < scans; ++i)
            for (int c = 0; c < kChannels; ++c)
                if (values[i * kChannels + c] != Value(e.seed, static_cast<uint32_t>(first + i), c)) {
                    fail("subtrace 0x%llx scan %llu channel %d is %g", static_cast<unsigned long long>(id),
                         static_cast<unsigned long long>(i), c, values[i * kChannels + c]);
                    return;
                }
    }

    std::string dir_;
    const std::map<uint64_t, Expected>& expected_;
    std::set<uint64_t> seen_;
    int problems_ = 0;
};

using Clock = std::chrono::steady_clock;

int64_t MicrosSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// Runs body in a fresh process; its exit code, or 128 + the signal.
template <class Body>
int InProcess(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A writer in a process of its own that opens the database, waits for its
// word, then logs as the writers do; its messages come through `messages`.
struct Neighbour {
    pid_t pid = -1;
    int messages = -1;
    int go = -1;

    bool start(const std::string& dir, const std::string& name, uint32_t seed, uint64_t childSeed)
    {
        int fds[2], word[2];
        if (pipe(fds) != 0)
            return false;
        if (pipe(word) != 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(word[1]);
            std::mt19937_64 rng(childSeed);
            Writer(fds[1], rng, word[0]).run(dir, name, Kill::None, seed);
        }
        close(fds[1]);
        close(word[0]);
        messages = fds[0];
        go = word[1];
        return pid > 0;
    }
    // In the round's writer, which must not keep the neighbour's pipes.
    void closeInOtherChild()
    {
        if (messages >= 0)
            close(messages);
        if (go >= 0)
            close(go);
    }
    // Gives the word, reads its messages to their end; its exit code, or
    // 128 + the signal that ended it.
    template <class Pump>
    int goOn(Pump pump)
    {
        const char word = 'g';
        [[maybe_unused]] auto n = ::write(go, &word, 1);
        close(go);
        go = -1;
        pump();
        close(messages);
        messages = -1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Neighbour()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
            }
        }
        if (messages >= 0)
            close(messages);
        if (go >= 0)
            close(go);
    }
};

class Rounds {
public:
    Rounds(uint64_t seed, const std::string& dir) : rng_(seed), dir_(dir) {}

    // One writer round on the shared database; false on a problem.
    bool writerRound(int round, Kill kill)
    {
        const uint32_t seed = static_cast<uint32_t>(round);
        const std::string name = "round " + std::to_string(round);
        // The live process of the data-file moment: open before the writer
        // dies, logging after.
        Neighbour neighbour;
        if (kill == Kill::AfterDataFile && !neighbour.start(dir_, name + " neighbour", seed + 1000000, rng_()))
            return false;
        if (neighbour.pid > 0) {
            reader_ = neighbour.messages;
            pump('O');
        }
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        const uint64_t childSeed = rng_();
        const Clock::time_point start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            neighbour.closeInOtherChild();
            std::mt19937_64 rng(childSeed);
            Writer(fds[1], rng).run(dir_, name, kill, seed);
        }
        close(fds[1]);
        reader_ = fds[0];
        switch (kill) {
        case Kill::None:
        case Kill::BeforeCommit:
        case Kill::AfterPurge:
        case Kill::AfterDataFile:
            pump(0);
            break;
        case Kill::DuringPurges:
            pump('G');
            std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (roundMicros_ + 1)));
            break;
        case Kill::Random:
            std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (roundMicros_ + 1)));
            break;
        case Kill::DuringTraceCreation:
            pump('O');
            std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (traceMicros_ + 1)));
            break;
        case Kill::AfterTrace:
            pump('T');
            break;
        case Kill::AfterInitialize:
            pump('S');
            break;
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        pump(0);
        close(reader_);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            std::fprintf(stderr, "round %d (%s): the writer failed with %d\n", round, Name(kill),
                         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return false;
        }
        if (neighbour.pid > 0) {
            reader_ = neighbour.messages;
            const int code = neighbour.goOn([&] { pump(0); });
            if (code != 0) {
                std::fprintf(stderr, "round %d (%s): the live process could not log on (%d)\n", round, Name(kill),
                             code);
                return false;
            }
        }
        if (kill == Kill::None && round == 0) {
            roundMicros_ = static_cast<uint64_t>(MicrosSince(start));
            traceMicros_ = static_cast<uint64_t>(traceMade_ - opened_);
        }
        const int problems = InProcess([&] { return Checker(dir_, expected_).run(false); });
        if (problems != 0)
            std::fprintf(stderr, "round %d (%s, writer %s): %d problems\n", round, Name(kill),
                         killed ? "killed" : "finished", problems);
        return problems == 0;
    }

    // A process killed while it creates a new database in a directory of
    // its own; false on a problem.
    bool creationRound(int round, bool* halfMade)
    {
        const std::string fresh = dir_ + "-new-" + std::to_string(round);
        std::filesystem::create_directory(fresh);
        const pid_t pid = fork();
        if (pid == 0) {
            IQuorvel* session = nullptr;
            IQuorvelDatabase* db = nullptr;
            QuorvelSession::open(nullptr, &session);
            session->openQuorvelDatabase(u"", Wide(fresh).c_str(), 0, kCreate, &db);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (openMicros_ + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        *halfMade = false;
        for (const char* name : kPoolFileNames) {
            const std::string path = fresh + "/" + name;
            std::error_code error;
            if (std::filesystem::exists(path) && std::filesystem::file_size(path, error) == 0)
                *halfMade = true;
        }
        *halfMade = *halfMade || std::filesystem::exists(fresh + "/wlock");
        const std::map<uint64_t, Expected> none;
        const int problems = InProcess([&] { return Checker(fresh, none).run(true); });
        if (problems != 0)
            std::fprintf(stderr, "creation round %d: %d problems\n", round, problems);
        std::filesystem::remove_all(fresh);
        return problems == 0;
    }

    void measureOpen()
    {
        const std::string fresh = dir_ + "-probe";
        std::filesystem::create_directory(fresh);
        const Clock::time_point start = Clock::now();
        InProcess([&] {
            IQuorvel* session = nullptr;
            IQuorvelDatabase* db = nullptr;
            QuorvelSession::open(nullptr, &session);
            session->openQuorvelDatabase(u"", Wide(fresh).c_str(), 0, kCreate, &db);
            return 0;
        });
        openMicros_ = static_cast<uint64_t>(MicrosSince(start));
        std::filesystem::remove_all(fresh);
    }

    uint64_t acknowledged() const
    {
        uint64_t n = 0;
        for (const auto& [id, e] : expected_)
            n += e.acknowledged;
        return n;
    }
    size_t subtraces() const { return expected_.size(); }

private:
    // Reads the writer's messages until one of kind `until` (0: until the
    // pipe ends), keeping the counts of its subtrace.
    void pump(char until)
    {
        Message m;
        while (::read(reader_, &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
            const int64_t now = MicrosSince(epoch_);
            switch (m.kind) {
            case 'O':
                opened_ = now;
                break;
            case 'T':
                traceMade_ = now;
                break;
            case 'S':
                current_ = m.value;
                expected_[current_] = Expected{m.seed, 0, 0};
                break;
            case 'P':
                expected_[current_].handedOver = m.value;
                break;
            case 'A':
                expected_[current_].acknowledged = m.value;
                break;
            case 'M':
                expected_[current_].mayBeGone = m.value;
                break;
            case 'G':
                expected_[current_].gone = m.value;
                break;
            }
            if (until != 0 && m.kind == until)
                return;
        }
    }

    std::mt19937_64 rng_;
    std::string dir_;
    std::map<uint64_t, Expected> expected_;
    uint64_t current_ = 0;
    int reader_ = -1;
    Clock::time_point epoch_ = Clock::now();
    int64_t opened_ = 0, traceMade_ = 0;
    uint64_t roundMicros_ = 20000, traceMicros_ = 500, openMicros_ = 2000;
};

} // namespace

int main(int argc, char** argv)
{
    uint64_t seed = std::random_device()();
    int rounds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seed") == 0)
            seed = std::strtoull(argv[i + 1], nullptr, 0);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    std::printf("quorvel_crash: seed %llu, %d rounds (replay: quorvel_crash --seed %llu --rounds %d)\n",
                static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(seed), rounds);
    std::fflush(stdout);

    TempDir temp;
    setenv("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str(), 1);
    const std::string dir = temp.file("db");
    std::filesystem::create_directory(dir);
    Rounds run(seed, dir);

    const Kill fixed[] = {Kill::DuringTraceCreation, Kill::AfterTrace,   Kill::AfterInitialize,
                          Kill::BeforeCommit,        Kill::DuringPurges, Kill::AfterPurge,
                          Kill::AfterDataFile,       Kill::None};
    std::map<Kill, int> counts;
    bool ok = run.writerRound(0, Kill::None);
    ++counts[Kill::None];
    for (int r = 1; r < rounds && ok; ++r) {
        // Half the rounds at random moments, the others at the fixed ones in turn.
        const Kill kill = r % 2 == 1 ? Kill::Random : fixed[(r / 2) % std::size(fixed)];
        ++counts[kill];
        ok = run.writerRound(r, kill);
    }
    run.measureOpen();
    int halfMade = 0;
    const int creations = std::max(1, rounds / 3);
    for (int r = 0; r < creations && ok; ++r) {
        bool half = false;
        ok = run.creationRound(r, &half);
        halfMade += half ? 1 : 0;
    }
    std::filesystem::remove_all(dir);
    for (const auto& [kill, n] : counts)
        std::printf("  %d writer rounds killed %s\n", n, Name(kill));
    std::printf("  %zu subtraces, %llu acknowledged scans checked after every round\n", run.subtraces(),
                static_cast<unsigned long long>(run.acknowledged()));
    std::printf("  %d creations killed, %d of them leaving half-made pool files or wlock\n", creations, halfMade);
    std::printf("%s\n", ok ? "every acknowledged scan came back" : "FAILED");
    return ok ? 0 : 1;
}
