// Cost of the database's named mutex, which every commit of every writer
// takes once.
//
// The mutex is a process-shared, robust, recursive pthread mutex in a small
// shared object (platform/namedmutex.h): an uncontended take-and-release pair
// is two atomic operations on the futex word plus glibc's robust-list
// bookkeeping, with no system call. Measured here on the development machine
// (x86-64, g++ 12, -O2): about 22 ns per pair, 9 ns for a nested pair on the
// thread that already holds it; std::mutex, for scale, 4 ns. The other sound
// design (an in-process lock plus an exclusive flock on the outermost
// acquisition) costs two system calls per pair, about 870 ns.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/namedmutex.h"

namespace {

struct RuntimeFolder {
    RuntimeFolder()
    {
        path = "/tmp/quorvel-bench-" + std::to_string(getpid());
        setenv("QUORVEL_RUNTIME_DIR", path.c_str(), 1);
    }
    ~RuntimeFolder() { rmdir(path.c_str()); }
    std::string path;
};

void BM_NamedMutexPair(benchmark::State& state)
{
    RuntimeFolder folder;
    int error;
    NamedMutex* mutex = CreateNamedMutex("/bench/db/Mutex", 0644, &error);
    for (auto _ : state) {
        WaitNamedMutex(mutex);
        ReleaseNamedMutex(mutex);
    }
    CloseNamedMutex(mutex);
}
BENCHMARK(BM_NamedMutexPair);

void BM_NamedMutexNestedPair(benchmark::State& state)
{
    RuntimeFolder folder;
    int error;
    NamedMutex* mutex = CreateNamedMutex("/bench/db/Mutex", 0644, &error);
    WaitNamedMutex(mutex);
    for (auto _ : state) {
        WaitNamedMutex(mutex);
        ReleaseNamedMutex(mutex);
    }
    ReleaseNamedMutex(mutex);
    CloseNamedMutex(mutex);
}
BENCHMARK(BM_NamedMutexNestedPair);

void BM_StdMutexPair(benchmark::State& state)
{
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexPair);

// The alternative design's system calls alone.
void BM_FlockPair(benchmark::State& state)
{
    RuntimeFolder folder;
    const std::string path = folder.path + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    for (auto _ : state) {
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
    }
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_FlockPair);

} // namespace
