// quorvel_demo [folder]: logs a simulated acquisition into a database (made
// in folder, ./demo-db by default), as scaled and as raw scans, reads both
// back through the raw reader and checks that they match what was written,
// then exports the scaled subtrace to folder/scaled.txt through the edit
// service and prints the file's first lines. It uses only the public headers
// and the installed libraries.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "quorvel/daqwriter.h"
#include "quorvel/edit.h"
#include "quorvel/flexdata.h"
#include "quorvel/quorvel.h"
#include "quorvel/rawreader.h"
#include "quorvel/requestformats.h"
#include "quorvel/subtrace.h"

namespace {

// Passed both to the database and to openTrace by name, which creates a missing trace only when
// the create and the write flag are both set; with either one absent it answers
// QUORVEL_E_NOTFOUND.
constexpr int32_t kOpen = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// Must stay a multiple of both 100 and 250, since the write loops below hand over full blocks of
// those sizes and never shorten the last one. It must also exceed 1234, the scan that the seek
// check expects.
constexpr int kScans = 5000;
constexpr double kDeltaT = 0.001;
// The name, unit and range tables below, the cases of Signal and the printed triples are all laid
// out for three channels, so a change here means changing them too.
constexpr int kChannels = 3;

// Wide text in the interfaces' unit: char16_t, or wchar_t on Windows.
using WideString = std::basic_string<WCHAR16>;

// UTF-8 (the usual encoding of a command line here) to UTF-16.
WideString Utf16(const std::string& text)
{
    // The lead byte gives the number of continuation bytes, and each of those adds six bits. For
    // E2 82 AC the lead leaves 0x02, then 0x82, then 0x20AC, which goes out as one unit.
    WideString out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        int extra = 0;
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        // Steps past the lead byte first, so the outer loop advances even when no continuation
        // follows. The size test in the inner loop ends a sequence cut off by the end of the text,
        // and the bits gathered so far are emitted.
        ++i;
        for (int k = 0; k < extra && i < text.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (cp >= 0x10000) {
            // Code points above 0xFFFF need a surrogate pair, ten bits in each half. U+1F600
            // becomes 0xF600, whose high bits 0x3D give 0xD83D and whose low bits 0x200 give
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<WCHAR16>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<WCHAR16>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<WCHAR16>(cp));
        }
    }
    return out;
}

// Now, as seconds since 1904-01-01 UTC split into whole seconds and fraction.
QorTime Now()
{
    const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double whole = std::floor(since1970);
    // The 1904 epoch lies 24107 days of 86400 s before 1970. The shift is added to the whole
    // seconds only, so the fraction, from 0 up to but not including 1, loses no precision to the
    // larger number.
    return QorTime{whole + 2082844800.0, since1970 - whole};
}

// Channel c of scan i of the simulated acquisition, in volts.
double Signal(int c, int i)
{
    // At 1 ms per scan the 7 Hz sine, the 3 Hz cosine and the 100-scan ramp all come round
    // together after 1000 scans, so scan 1234 has the same values as scans 234 and 2234, rounding
    // aside. ReadBack has to allow for this.
    const double t = i * kDeltaT;
    switch (c) {
    case 0:
        return 5.0 * std::sin(2 * std::numbers::pi * 7.0 * t);
    case 1:
        return 2.5 * std::cos(2 * std::numbers::pi * 3.0 * t) + 1.0;
    default:
        return (i % 100) * 0.05 - 2.5; // a ramp
    }
}

// The scaling library's saved-scales blob, version 1: "RVSC", version,
// channel count, then slope and offset (f64 each) per channel, little-endian.
std::vector<unsigned char> ScalingBlob(const double* slopes, const double* offsets, int channels)
{
    // 12 bytes of header and 16 per channel, 60 for three channels. Channel 2 has its slope at
    // byte 44 and its offset at byte 52.
    std::vector<unsigned char> blob(12 + 16 * size_t(channels));
    // The first word spells "RVSC" when its low byte is stored first. The memcpy calls keep the
    // machine's own byte order, so the layout described above relies on a little-endian machine.
    const uint32_t head[3] = {0x43535652u, 1u, static_cast<uint32_t>(channels)};
    std::memcpy(blob.data(), head, sizeof head);
    for (int c = 0; c < channels; ++c) {
        std::memcpy(blob.data() + 12 + 16 * c, &slopes[c], 8);
        std::memcpy(blob.data() + 20 + 16 * c, &offsets[c], 8);
    }
    return blob;
}

// Any non-negative HRESULT passes, not just S_OK. Where another success code means something
// different, as in the read loop of ReadBack, the caller compares with S_OK itself.
bool Check(HRESULT hr, const char* what)
{
    if (hr >= 0)
        return true;
    std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
    return false;
}

// Gives -1 when the attribute cannot be had, so the count printed by ReadBack shows its absence
// without failing the run.
int32_t IntAttribute(IRawReadable* reader, const char* name)
{
    IFlexData* value = nullptr;
    int32_t n = -1;
    if (reader->getAttribute(name, &value) == S_OK) {
        value->GetI32(&n);
        value->Release();
    }
    return n;
}

// Reads every byte of the subtrace through NewRawReader; prints the counts.
bool ReadBack(ISubtrace* subtrace, std::vector<unsigned char>* out, uint32_t scanBytes, QorTime t0,
              int* seekScan)
{
    // False means only that no reader could be made. A failed seek or an unmatched scan still
    // returns true with *seekScan at -1, and the callers turn that into a mismatch.
    IRawReadable* reader = nullptr;
    if (!Check(NewRawReader(subtrace, &reader), "NewRawReader"))
        return false;
    std::printf("  reader: nScans %d, nPages %d\n", IntAttribute(reader, "nScans"), IntAttribute(reader, "nPages"));
    // 4096 is a multiple of neither the 12-byte scaled scan nor the 6-byte raw one, so a block may
    // end inside a scan. The blocks are therefore joined as bytes and turned into samples only by
    // the caller. The buffer must also hold one whole scan for the read after the seek.
    std::vector<unsigned char> buf(4096);
    uint32_t n = 0;
    // Any result but S_OK ends the loop, an error as well as the end of the data. A run cut short
    // this way shows up later, when the caller compares it with what was written.
    while (reader->read(buf.data(), static_cast<uint32_t>(buf.size()), 0, &n) == S_OK)
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    // The scan at or before a time in the middle of the run.
    *seekScan = -1;
    // Half a scan past 1234 keeps rounding of the time from tipping the result to a neighbour: the
    // scan at or before it is 1234. The search covers scans 1200 to 1299 only, one period of the
    // ramp, so an identical scan 1000 earlier or later cannot be taken for it.
    if (Check(reader->seek(t0 + 1234.5 * kDeltaT), "seek") &&
        reader->read(buf.data(), scanBytes, 0, &n) == S_OK && n == scanBytes) {
        // The values repeat with the signals' periods: look near the time.
        for (size_t i = 1200 * size_t(scanBytes); i + scanBytes <= out->size() && i < 1300 * size_t(scanBytes);
             i += scanBytes)
            if (std::memcmp(out->data() + i, buf.data(), scanBytes) == 0) {
                *seekScan = static_cast<int>(i / scanBytes);
                break;
            }
    }
    reader->Release();
    return true;
}

// Writes the run as floats, then reads it back through the same subtrace. The id left in *idOut is
// what Export later uses to find the data.
bool Scaled(ITrace* trace, uint64_t* idOut)
{
    ISubtrace* subtrace = nullptr;
    uint64_t& id = *idOut;
    if (!Check(trace->newSubtrace(&subtrace, &id), "newSubtrace"))
        return false;
    // Arrays rather than literals, because the tables below hold char*, to which a string literal
    // does not convert.
    char n0[] = "sine", n1[] = "cosine", n2[] = "ramp", volt[] = "V";
    char* names[kChannels] = {n0, n1, n2};
    char* units[kChannels] = {volt, volt, volt};
    double times[kChannels] = {kDeltaT / 3, kDeltaT / 3, kDeltaT / 3};
    // These are the extremes of Signal: the cosine of 2.5 V raised by 1 V runs from -1.5 to 3.5,
    // and the ramp from -2.5 to 2.45.
    float mins[kChannels] = {-5, -1.5f, -2.5f}, maxs[kChannels] = {5, 3.5f, 2.5f};
    char writerName[] = "quorvel_demo", version[] = "1.0";
    // Kept for ReadBack as well, whose seek time counts from the same start that the writer was
    // given.
    const QorTime t0 = Now();
    IDAQWriter* writer = nullptr;
    if (!Check(NewDAQScaledWriter(subtrace, kChannels, names, units, t0, kDeltaT, times, mins, maxs, 0, 0, 0,
                                  QorTime{0, 0}, writerName, version, nullptr, &writer),
               "NewDAQScaledWriter")) {
        subtrace->Release();
        return false;
    }
    // Scan by scan, channels side by side: channel 1 of scan 2 is element 7. Values are narrowed
    // to float here, before writing, so the later comparison can be exact.
    std::vector<float> written(size_t(kScans) * kChannels);
    for (int i = 0; i < kScans; ++i)
        for (int c = 0; c < kChannels; ++c)
            written[size_t(i) * kChannels + c] = static_cast<float>(Signal(c, i));
    // A failed write ends the loop but does not return, so the writer and the subtrace are still
    // released below.
    bool ok = true;
    // Blocks of 100 scans, as an acquisition loop would hand them over.
    for (int i = 0; i < kScans && ok; i += 100)
        ok = Check(writer->write(&written[size_t(i) * kChannels], 100 * kChannels * sizeof(float)), "write");
    // Released before ReadBack makes its reader, so the run is read after the writing has ended.
    writer->Release();
    std::printf("scaled subtrace 0x%llx: wrote %d scans of %d channels\n", static_cast<unsigned long long>(id),
                kScans, kChannels);
    std::printf("  first scan %.4f %.4f %.4f, last scan %.4f %.4f %.4f\n", written[0], written[1], written[2],
                written[written.size() - 3], written[written.size() - 2], written[written.size() - 1]);

    std::vector<unsigned char> bytes;
    int seekScan = -1;
    ok = ok && ReadBack(subtrace, &bytes, kChannels * sizeof(float), t0, &seekScan);
    subtrace->Release();
    if (!ok)
        return false;
    std::vector<float> read(bytes.size() / sizeof(float));
    std::memcpy(read.data(), bytes.data(), read.size() * sizeof(float));
    // Vector equality compares lengths too, so missing or surplus scans count as a mismatch just
    // as altered values do.
    const bool same = read == written;
    std::printf("  read %zu scans", read.size() / kChannels);
    if (!read.empty())
        std::printf(": first %.4f %.4f %.4f, last %.4f %.4f %.4f", read[0], read[1], read[2],
                    read[read.size() - 3], read[read.size() - 2], read[read.size() - 1]);
    std::printf("\n  seek to t0 + 1234.5 deltaT starts at scan %d\n  %s\n", seekScan,
                same && seekScan == 1234 ? "match" : "MISMATCH");
    return same && seekScan == 1234;
}

// The same round trip as Scaled, but with 16-bit counts, and with the scales handed to the writer
// apart from the samples. The id is only printed, since this subtrace is not exported.
bool Raw(ITrace* trace)
{
    ISubtrace* subtrace = nullptr;
    uint64_t id = 0;
    if (!Check(trace->newSubtrace(&subtrace, &id), "newSubtrace"))
        return false;
    // A 16-bit converter over +-10 V: every channel has the same scale.
    const double slopes[kChannels] = {10.0 / 32768, 10.0 / 32768, 10.0 / 32768};
    const double offsets[kChannels] = {0, 0, 0};
    std::vector<unsigned char> blob = ScalingBlob(slopes, offsets, kChannels);
    char n0[] = "sine", n1[] = "cosine", n2[] = "ramp", volt[] = "V";
    char* names[kChannels] = {n0, n1, n2};
    char* units[kChannels] = {volt, volt, volt};
    double times[kChannels] = {kDeltaT / 3, kDeltaT / 3, kDeltaT / 3};
    float mins[kChannels] = {-10, -10, -10}, maxs[kChannels] = {10, 10, 10};
    char writerName[] = "quorvel_demo", version[] = "1.0";
    const QorTime t0 = Now();
    IDAQWriter* writer = nullptr;
    if (!Check(NewDAQRawWriter(subtrace, kChannels, kChannels, names, units, t0, kDeltaT, times, blob.data(),
                               static_cast<int32_t>(blob.size()), mins, maxs, 0, 0, 0, QorTime{0, 0}, writerName,
                               version, nullptr, &writer),
               "NewDAQRawWriter")) {
        subtrace->Release();
        return false;
    }
    // Each sample is its voltage divided by the slope and rounded: the cosine starts at 3.5 V,
    // which is 11468.8 counts and is stored as 11469. The largest signal, 5 V, gives 16384, well
    // inside 16 bits.
    std::vector<int16_t> written(size_t(kScans) * kChannels);
    for (int i = 0; i < kScans; ++i)
        for (int c = 0; c < kChannels; ++c)
            written[size_t(i) * kChannels + c] = static_cast<int16_t>(std::lround(Signal(c, i) / slopes[c]));
    // Here the blocks are 250 scans, 1500 bytes each, so 20 writes make up the run.
    bool ok = true;
    for (int i = 0; i < kScans && ok; i += 250)
        ok = Check(writer->write(&written[size_t(i) * kChannels], 250 * kChannels * sizeof(int16_t)), "write");
    writer->Release();
    std::printf("raw subtrace 0x%llx: wrote %d scans of %d samples (scaling blob of %zu bytes)\n",
                static_cast<unsigned long long>(id), kScans, kChannels, blob.size());
    std::printf("  first scan %d %d %d, last scan %d %d %d\n", written[0], written[1], written[2],
                written[written.size() - 3], written[written.size() - 2], written[written.size() - 1]);

    std::vector<unsigned char> bytes;
    int seekScan = -1;
    ok = ok && ReadBack(subtrace, &bytes, kChannels * sizeof(int16_t), t0, &seekScan);
    subtrace->Release();
    if (!ok)
        return false;
    std::vector<int16_t> read(bytes.size() / sizeof(int16_t));
    std::memcpy(read.data(), bytes.data(), read.size() * sizeof(int16_t));
    // The counts are compared, not volts, so no tolerance is needed. The voltage printed below is
    // count times slope alone because the offsets are 0.
    const bool same = read == written;
    std::printf("  read %zu scans", read.size() / kChannels);
    if (!read.empty())
        std::printf(": first %d %d %d (%.4f V ...), last %d %d %d", read[0], read[1], read[2], read[0] * slopes[0],
                    read[read.size() - 3], read[read.size() - 2], read[read.size() - 1]);
    std::printf("\n  seek to t0 + 1234.5 deltaT starts at scan %d\n  %s\n", seekScan,
                same && seekScan == 1234 ? "match" : "MISMATCH");
    return same && seekScan == 1234;
}

// The edit service's text export of the scaled subtrace: a header naming the
// channels, a row per scan with its time offset, a footer with the count.
bool Export(IQuorvelDatabase* db, uint64_t traceId, uint64_t subtraceId, const std::string& folder)
{
    namespace T = QuorvelTables;
    IQuorvelEdit* edit = nullptr;
    if (!Check(NewQuorvelEditHS(db, nullptr, &edit), "NewQuorvelEditHS"))
        return false;
    // Made absolute so that the destination does not hang on the current folder of whoever opens
    // it.
    const std::string file = std::filesystem::absolute(folder + "/scaled.txt").string();
    // One request is one row, so every cell is set in row 0, with its column picked by name.
    VarTable request(T::Export);
    VarData id;
    request.set(0, T::Destination, VarData(Utf16(file).c_str()));
    id.SetU64(traceId);
    request.set(0, T::Trace, id);
    id.SetU64(subtraceId);
    request.set(0, T::Subtrace, id);
    request.set(0, T::Delimiter, VarData(Utf16("\t").c_str()));
    VarData zero;
    zero.SetDouble(0.0); // all four 0: the whole subtrace
    for (const char* column : {T::T0Seconds, T::T0Fraction, T::T1Seconds, T::T1Fraction})
        request.set(0, column, zero);
    request.set(0, T::HeaderFormat,
                VarData(Utf16("# {startDate} {startTime}, {rows} scans, dt {deltaT} s\n"
                              "t/s{repeat(k,0,{numChannels},\"{delimiter}{name[k]}/{units[k]}\")}\n")
                            .c_str()));
    request.set(0, T::RowFormat,
                VarData(Utf16("{timeOffset}{repeat(k,0,{numChannels},\"{delimiter}{value[k]}\")}\n").c_str()));
    request.set(0, T::FooterFormat, VarData(Utf16("# end, {rows} scans\n").c_str()));
    const bool ok = Check(edit->exportToFile(&request), "exportToFile");
    // Released before the result is looked at, so that a failed export gives the service back too.
    edit->Release();
    if (!ok)
        return false;
    std::printf("exported subtrace 0x%llx to %s; its first lines:\n", static_cast<unsigned long long>(subtraceId),
                file.c_str());
    std::ifstream in(file);
    std::string line;
    // Six lines take in the two header lines and the first four scans.
    for (int n = 0; n < 6 && std::getline(in, line); ++n)
        std::printf("  %s\n", line.c_str());
    return true;
}

} // namespace

// Session, database and trace are opened in that order and released in reverse, on the early
// failures too. The exit code is 0 only if both round trips and the export succeed.
int main(int argc, char** argv)
{
    const std::string folder = argc > 1 ? argv[1] : "demo-db";
    IQuorvel* session = nullptr;
    if (!Check(OpenQuorvel(nullptr, &session), "OpenQuorvel"))
        return 1;
    IQuorvelDatabase* db = nullptr;
    const WideString path = Utf16(folder);
    if (!Check(session->openQuorvelDatabase(Utf16("").c_str(), path.c_str(), 0, kOpen, &db), "openQuorvelDatabase")) {
        session->Release();
        return 1;
    }
    std::printf("database %s\n", folder.c_str());
    bool ok = true;
    // A second run on the same folder finds these traces by name and adds new subtraces to them.
    const WideString names[2] = {Utf16("demo/scaled"), Utf16("demo/raw")};
    uint64_t scaledTrace = 0, scaledSubtrace = 0;
    for (int k = 0; k < 2 && ok; ++k) {
        ITrace* trace = nullptr;
        uint64_t id = 0;
        ok = Check(db->openTrace(names[k].c_str(), kOpen, &id, &trace), "openTrace");
        if (!ok)
            break;
        if (k == 0)
            scaledTrace = id;
        // The trace is released whatever the outcome; a failure then ends the loop through ok.
        ok = k == 0 ? Scaled(trace, &scaledSubtrace) : Raw(trace);
        trace->Release();
    }
    // Runs only after both round trips have matched, and needs the database still open, as it
    // names the trace and the subtrace by id alone.
    ok = ok && Export(db, scaledTrace, scaledSubtrace, folder);
    db->Release();
    session->Release();
    std::printf(ok ? "all scans read back as written and exported\n" : "the demo FAILED\n");
    return ok ? 0 : 1;
}
