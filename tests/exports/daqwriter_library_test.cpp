// Logging as a host does it: only the shared library's exported factories and
// the interfaces of the public headers, the pages checked in the data file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quorvel/daqwriter.h"
#include "quorvel/quorvel.h"
#include "quorvel/subtrace.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

// Reads one attribute as a double and gives back the value object that getAttribute hands out. If
// the attribute is missing, the failure is recorded under its name and 0 is returned, so the test
// goes on.
double F64Attribute(ISubtrace* subtrace, const char* name)
{
    IFlexData* value = nullptr;
    double out = 0;
    EXPECT_EQ(subtrace->getAttribute(name, &value), S_OK) << name;
    if (value) {
        EXPECT_EQ(value->GetF64(&out), S_OK);
        value->Release();
    }
    return out;
}

TEST(SharedLibrary, LogsScansThroughTheExportedFactories)
{
    TempDir temp;
    // Set before the library is loaded and reset only after it is closed, so the library sees one
    // value the whole time.
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str());
    void* library = LoadSharedLibrary(QUORVEL_LIBRARY);
    ASSERT_NE(library, nullptr) << SharedLibraryError();
    // decltype takes just the signature from the header. The call itself goes through the symbol
    // found in the loaded library.
    auto open = reinterpret_cast<decltype(&OpenQuorvel)>(FindSymbol(library, "OpenQuorvel"));
    auto newScaled = reinterpret_cast<decltype(&NewDAQScaledWriter)>(FindSymbol(library, "NewDAQScaledWriter"));
    ASSERT_NE(open, nullptr);
    ASSERT_NE(newScaled, nullptr);
    EXPECT_NE(FindSymbol(library, "NewDAQRawWriter"), nullptr);
    EXPECT_NE(FindSymbol(library, "NewDAQMathWriter"), nullptr);

    IQuorvel* session = nullptr;
    ASSERT_EQ(open(nullptr, &session), S_OK);
    const std::string dir = temp.file("db");
    // Copies each byte into one 16-bit unit, which needs an ASCII path.
    const std::u16string path(dir.begin(), dir.end());
    IQuorvelDatabase* db = nullptr;
    ASSERT_EQ(session->openQuorvelDatabase(u"host", path.c_str(), 0,
                                           QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &db),
              S_OK);
    ITrace* trace = nullptr;
    uint64_t traceId = 0;
    ASSERT_EQ(db->openTrace(u"plant/line 1",
                            QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, &traceId, &trace),
              S_OK);
    ISubtrace* subtrace = nullptr;
    uint64_t subtraceId = 0;
    ASSERT_EQ(trace->newSubtrace(&subtrace, &subtraceId), S_OK);

    // Writable arrays rather than literals, because the factory takes its names and units as
    // char**.
    char a[] = "pressure", b[] = "flow", bar[] = "bar", lps[] = "l/s";
    char* names[] = {a, b};
    char* units[] = {bar, lps};
    double times[] = {2e-6, 3e-6};
    float mins[] = {0, 0};
    float maxs[] = {16, 100};
    char writerName[] = "host test";
    const QorTime t0{3700000000.0, 0.5};
    IDAQWriter* writer = nullptr;
    ASSERT_EQ(newScaled(subtrace, 2, names, units, t0, 0.01, times, mins, maxs, 0, 0, 0, QorTime{0, 0}, writerName,
                        nullptr, nullptr, &writer),
              S_OK);
    EXPECT_EQ(newScaled(subtrace, 2, names, units, t0, 0.01, times, mins, maxs, 0, 0, 0, QorTime{0, 0}, nullptr,
                        nullptr, nullptr, nullptr),
              E_POINTER);

    // Two pages: 502 scans of 8 bytes fill the first to 4092.
    std::vector<float> scans;
    // Scan i is the pair (i, -i), two floats or 8 bytes. The first page has 4096 - 76 = 4020 bytes
    // for data, room for 502 whole scans, so scan 502 is the one that opens the second page.
    for (int i = 0; i < 503; ++i) {
        scans.push_back(static_cast<float>(i));
        scans.push_back(static_cast<float>(-i));
    }
    for (int i = 0; i < 503; ++i)
        ASSERT_EQ(writer->write(&scans[2 * i], 8), S_OK) << i;
    // Four bytes are half a scan. The write is refused, and the page checks below show that it
    // added nothing.
    EXPECT_EQ(writer->write(scans.data(), 4), QUORVEL_E_PARTIALSCAN);

    // The QorTime arguments arrived by value.
    EXPECT_EQ(F64Attribute(subtrace, "t0Seconds"), 3700000000.0);
    EXPECT_EQ(F64Attribute(subtrace, "t0Fraction"), 0.5);
    EXPECT_EQ(F64Attribute(subtrace, "deltaT"), 0.01);
    uint16_t streamType = 0;
    EXPECT_EQ(subtrace->getStreamType(&streamType), S_OK);
    EXPECT_EQ(streamType, 3);

    // The writer is still held at this point, so the scans must be readable from the file before
    // it is released.
    std::ifstream file(dir + "/qvd00001.qvd", std::ios::binary);
    std::vector<char> bytes(2 * 4096);
    ASSERT_TRUE(file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    uint32_t first[2], second[2];
    // Two 32-bit values sit at offset 60 of each page. The first is where the page's data ends: 76
    // + 502 * 8 = 4092, then 76 + 8 = 84. The second counts scans from the start of the stream, so
    // page two says 503 and not 1.
    std::memcpy(first, &bytes[60], sizeof first);
    std::memcpy(second, &bytes[4096 + 60], sizeof second);
    EXPECT_EQ(first[0], 76u + 502 * 8);
    EXPECT_EQ(first[1], 502u);
    EXPECT_EQ(second[0], 76u + 8);
    EXPECT_EQ(second[1], 503u);
    EXPECT_EQ(std::memcmp(&bytes[76], scans.data(), 502 * 8), 0);
    EXPECT_EQ(std::memcmp(&bytes[4096 + 76], &scans[2 * 502], 8), 0);

    // Objects go before the ones they were opened from, and all of them before the library is
    // closed, since their code lives in it. Each 0 shows that no reference is left over.
    EXPECT_EQ(writer->Release(), 0u);
    EXPECT_EQ(subtrace->Release(), 0u);
    EXPECT_EQ(trace->Release(), 0u);
    EXPECT_EQ(db->Release(), 0u);
    EXPECT_EQ(session->Release(), 0u);
    CloseSharedLibrary(library);
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", nullptr);
}

} // namespace
