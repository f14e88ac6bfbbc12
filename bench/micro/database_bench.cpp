// Cost of a MutexLock on an open database: the named mutex's pair plus the
// test for pools grown elsewhere (one comparison of the generation bytes and
// of each pair's capacities). About 35 ns on the development machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "database/database.h"
#include "database/session.h"

namespace {

void BM_MutexLock(benchmark::State& state)
{
    const std::string root = "/tmp/quorvel-bench-db-" + std::to_string(getpid());
    std::filesystem::create_directories(root + "/db");
    setenv("QUORVEL_RUNTIME_DIR", (root + "/rt").c_str(), 1);
    IQuorvel* session = nullptr;
    QuorvelSession::open(nullptr, &session);
    const std::string dir = root + "/db";
    const std::u16string path(dir.begin(), dir.end());
    IQuorvelDatabase* db = nullptr;
    if (session->openQuorvelDatabase(u"", path.c_str(), 0, QUORVEL_OPEN_CREATE, &db) != S_OK) {
        state.SkipWithError("cannot open a database");
        session->Release();
        return;
    }
    auto* database = static_cast<Database*>(db);
    for (auto _ : state) {
        MutexLock lock(database);
        benchmark::DoNotOptimize(database->chronicle());
    }
    db->Release();
    session->Release();
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_MutexLock);

} // namespace
