// Cost of one PageWriter::commit of a small run (one MutexLock, the copy into
// the shared mapping, the mask, end time and state), and of a page change.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "database/database.h"
#include "database/pagewriter.h"
#include "database/session.h"
#include "database/subtrace.h"
#include "zkcom/pqflex.h"

namespace {

// The fixture owns a scratch folder, named by process id so that parallel runs stay apart, and one
// reference to each object opened in it.
struct Bench {
    std::string root = "/tmp/quorvel-bench-pw-" + std::to_string(getpid());
    IQuorvel* session = nullptr;
    IQuorvelDatabase* db = nullptr;
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;

    // The && chain stops at the first failure and leaves the later pointers null, which the
    // destructor tests for, so a half-opened fixture still cleans up.
    bool open()
    {
        std::filesystem::create_directories(root + "/db");
        setenv("QUORVEL_RUNTIME_DIR", (root + "/rt").c_str(), 1);
        QuorvelSession::open(nullptr, &session);
        const std::string dir = root + "/db";
        const std::u16string path(dir.begin(), dir.end());
        const int32_t flags = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
        return session->openQuorvelDatabase(u"", path.c_str(), 0, flags, &db) == S_OK &&
               db->openTrace(u"bench", flags, nullptr, &trace) == S_OK && trace->newSubtrace(&subtrace, nullptr) == S_OK;
    }
    // References go back in the reverse order of opening, and the folder is removed only once they
    // are all released.
    ~Bench()
    {
        if (subtrace)
            subtrace->Release();
        if (trace)
            trace->Release();
        if (db)
            db->Release();
        if (session)
            session->Release();
        std::filesystem::remove_all(root);
    }
};

void BM_Commit(benchmark::State& state)
{
    const uint32_t bytes = static_cast<uint32_t>(state.range(0));
    Bench b;
    if (!b.open()) {
        state.SkipWithError("cannot open a database");
        return;
    }
    CPqFlex set(1);
    // Pages older than a second go back to the free list: the run reuses a few.
    const QorTime t0{0, 0}, lifespan{1, 0};
    // Declared after b, so the writer is destroyed before the subtrace it was initialised with is
    // released.
    PageWriter writer;
    writer.initialize(b.subtrace, &t0, 3, &lifespan, &set);
    std::string data(bytes, 'x');
    uint32_t offset = 0, end = 0;
    writer.newPage(t0, &offset, &end);
    double t = 0;
    for (auto _ : state) {
        // A page change happens inside the timed loop, so its cost is spread over the commits that
        // fit in one page.
        if (offset + bytes > end)
            writer.newPage({t, 0}, &offset, &end);
        const CommitItem item{offset, bytes, data.data()};
        // The offset moves on before the page state is built, so the state holds the end of the
        // new bytes: a 64-byte item at offset 128 commits a state of 192.
        offset += bytes;
        const uint32_t pageState[4] = {offset, 0, 0, 0};
        // Each commit ends 1 ms after the one before, so the one-second lifespan covers about 1000
        // commits.
        writer.commit(pageState, 1, &item, {t += 0.001, 0});
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Commit)->Arg(8)->Arg(64)->Arg(1024);

} // namespace
