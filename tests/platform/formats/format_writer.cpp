// format_writer <folder>: writes one small database into folder with nothing
// left to chance (ids from a counter, a fixed start time, fixed scans), so
// that the Linux and the Windows build can be held to the same bytes in every
// file of it (./run windows compares them).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com.h"
#include "quorvel/daqwriter.h"
#include "quorvel/quorvel.h"
#include "quorvel/subtrace.h"

namespace {

// Goes through unsigned char so that a byte above 0x7F becomes U+0080 to U+00FF and is not
// sign-extended where char is signed.
std::u16string Wide(const char* text)
{
    std::u16string out;
    while (*text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
    return out;
}

// True means failure, so that main can chain calls with ||: the first that fails is printed and
// the later ones, which need its result, are not made.
bool Failed(HRESULT hr, const char* what)
{
    if (SUCCEEDED(hr))
        return false;
    std::fprintf(stderr, "format_writer: %s failed with 0x%08x\n", what, static_cast<unsigned>(hr));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: format_writer <folder>\n");
        return 2;
    }
    // Static, so that the lambda can count without a capture. The first GUID gets Data1 = 1, the
    // next 2 and so on, with the other bytes fixed. The source has to be in place before
    // OpenQuorvel, so that no id is drawn from the system.
    static uint32_t counter = 0;
    SetGuidSource([](GUID* guid) {
        std::memset(guid, 0, sizeof *guid);
        guid->Data1 = ++counter;
        guid->Data4[7] = 0x5A;
        return S_OK;
    });
    constexpr int32_t kOpen = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
    IQuorvel* session = nullptr;
    IQuorvelDatabase* db = nullptr;
    ITrace* trace = nullptr;
    ISubtrace* subtrace = nullptr;
    IDAQWriter* writer = nullptr;
    uint64_t traceId = 0;
    uint64_t subtraceId = 0;
    if (Failed(OpenQuorvel(nullptr, &session), "OpenQuorvel") ||
        Failed(session->openQuorvelDatabase(u"", Wide(argv[1]).c_str(), 0, kOpen, &db), "openQuorvelDatabase") ||
        Failed(db->openTrace(u"formats", kOpen, &traceId, &trace), "openTrace") ||
        Failed(trace->newSubtrace(&subtrace, &subtraceId), "newSubtrace"))
        return 1;
    char n0[] = "a", n1[] = "b", volt[] = "V", writerName[] = "format_writer", version[] = "1";
    char* names[2] = {n0, n1};
    char* units[2] = {volt, volt};
    double times[2] = {0, 0};
    float mins[2] = {-1, -1}, maxs[2] = {1, 1};
    if (Failed(NewDAQScaledWriter(subtrace, 2, names, units, QorTime{3000000000.0, 0.25}, 0.001, times, mins, maxs, 0, 0,
                                  0, QorTime{0, 0}, writerName, version, nullptr, &writer),
               "NewDAQScaledWriter"))
        return 1;
    // 2000 floats for two channels are 1000 scans. The values repeat every 17 and run from 0 to
    // 16/17, inside the declared range of -1 to 1.
    std::vector<float> scans(2000);
    for (size_t i = 0; i < scans.size(); ++i)
        scans[i] = static_cast<float>(i % 17) / 17.0f;
    // The result is looked at only after the releases, so that everything is let go in order even
    // when the write failed.
    const HRESULT written = writer->write(scans.data(), static_cast<uint32_t>(scans.size() * sizeof(float)));
    writer->Release();
    subtrace->Release();
    trace->Release();
    db->Release();
    session->Release();
    return Failed(written, "write") ? 1 : 0;
}
