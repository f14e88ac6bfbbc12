/*
 * Times the measured part of a run and makes the bytes that runs write. A Stopwatch notes CPU and
 * wall time when it is built, and stop() puts the differences into a Measurement; a run that fails
 * or is not supported returns one with its error set. ScanRing computes its samples once, in its
 * constructor, so logging loops need only copy them.
 */
#include "harness.h"

#include <cstring>

#include <sys/resource.h>

namespace {

void CpuSeconds(double* user, double* system)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    *user = static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
    *system = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6;
}

} // namespace

Stopwatch::Stopwatch()
{
    CpuSeconds(&user_, &system_);
    start_ = std::chrono::steady_clock::now();
}

void Stopwatch::stop(Measurement& m) const
{
    // Wall time is read first here and last in the constructor, which keeps both getrusage calls
    // out of it.
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double user, system;
    CpuSeconds(&user, &system);
    m.userSeconds = user - user_;
    m.systemSeconds = system - system_;
}

Measurement Store::unsupported()
{
    Measurement m;
    m.error = "not supported";
    return m;
}

Measurement Failed(std::string what)
{
    Measurement m;
    m.error = std::move(what);
    return m;
}

ScanRing::ScanRing(const ScanFormat& format) : bytesPerScan_(format.bytesPerScan), bytes_(kScans * bytesPerScan_)
{
    for (uint32_t s = 0; s < kScans; ++s) {
        unsigned char* scan = bytes_.data() + s * bytesPerScan_;
        for (int c = 0; c < format.channels; ++c) {
            if (format.raw) {
                // The mask keeps samples from going negative: scan 2048, channel 0 gives 32768,
                // which becomes 0.
                const int16_t v = static_cast<int16_t>((s * 16 + c) & 0x7FFF);
                std::memcpy(scan + 2 * c, &v, 2);
            } else {
                const float v = static_cast<float>(s) + static_cast<float>(c) / 8.0f;
                std::memcpy(scan + 4 * c, &v, 4);
            }
        }
    }
}

void FillNumberedScans(unsigned char* dst, uint64_t first, uint64_t count, uint32_t bytesPerScan)
{
    for (uint64_t i = 0; i < count; ++i) {
        const auto n = static_cast<uint32_t>(first + i);
        std::memcpy(dst + i * bytesPerScan, &n, 4);
        // bytesPerScan must be at least 4, or this unsigned subtraction wraps.
        std::memset(dst + i * bytesPerScan + 4, 0x5A, bytesPerScan - 4);
    }
}

uint32_t ScanNumberAt(const unsigned char* scan)
{
    uint32_t n;
    std::memcpy(&n, scan, 4);
    return n;
}
