// Every name the shared library exports, found through dlopen as a host
// finds it, with one call through each: the writers log, the readers read
// back what they logged, the services answer on the same database.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/bitvector.h"
#include "quorvel/daqwriter.h"
#include "quorvel/edit.h"
#include "quorvel/events.h"
#include "quorvel/quorvel.h"
#include "quorvel/rawreader.h"
#include "quorvel/subtrace.h"
#include "quorvel/vexaltrace.h"
#include "quorvel/vqtreader.h"
#include "scaling/ravorev.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

using Quorvel::BitVector;
using EventWriter = ILoggableWritable<BitVector>;
using EventReader = ILoggableReadable<BitVector>;

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// This is the start time of all five writers' data. The readers' expected times are derived from
// it.
constexpr QorTime kT0{3786825600.0, 0.0};

// Counts the reports by status.
class CountingSink : public IProgressSink {
public:
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on the test's stack, so the count is a constant 1 and Release never deletes
    // anything. Whoever is handed the sink must be done with it before the test function returns.
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL progress(int32_t status, VarTable*) override
    {
        // Masking keeps the index within the four counters for any status, negative ones included:
        // 3 and 7 both count in reports[3], and so does -1.
        ++reports[status & 3];
        return S_OK;
    }
    int reports[4] = {};
};

// The module hooks, as the component library declares them.
using GetModuleInfoFn = HRESULT(int32_t kind, int32_t* out);
using SetClassCreatorFn = HRESULT(void* creator);

// Owns the handle from load to destruction. A failed load leaves it null, in which case get
// reports every name as missing and the destructor closes nothing.
class Library {
public:
    Library() : handle_(LoadSharedLibrary(QUORVEL_LIBRARY)) {}
    ~Library()
    {
        if (handle_)
            CloseSharedLibrary(handle_);
    }
    bool loaded() const { return handle_ != nullptr; }
    // F is a plain function type, such as decltype(OpenQuorvel), and the result is a pointer to
    // it. The cast checks nothing, so F has to match the exported signature exactly.
    template <class F>
    F* get(const char* name)
    {
        void* p = handle_ ? FindSymbol(handle_, name) : nullptr;
        // A non-fatal check, because a fatal one can't be used in a function that returns a value.
        // It also lets one run list every missing name before the test stops at the loop over all
        // the pointers.
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F*>(p);
    }

private:
    void* handle_;
};

ISubtrace* NewSubtrace(ITrace* trace, uint64_t* id)
{
    ISubtrace* s = nullptr;
    EXPECT_EQ(trace->newSubtrace(&s, id), S_OK);
    return s;
}

TEST(SharedLibrary, EveryExportedFactoryAnswersAHost)
{
    TempDir temp;
    // Set before the library is loaded, so that whatever reads the variable from then on sees the
    // temporary directory.
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str());
    Library library;
    ASSERT_TRUE(library.loaded()) << SharedLibraryError();
    auto open = library.get<decltype(OpenQuorvel)>("OpenQuorvel");
    auto moduleInfo = library.get<GetModuleInfoFn>("ZkGetModuleInfo");
    auto setCreator = library.get<SetClassCreatorFn>("ZkSetQmClassCreator");
    auto newRaw = library.get<decltype(NewDAQRawWriter)>("NewDAQRawWriter");
    auto newScaled = library.get<decltype(NewDAQScaledWriter)>("NewDAQScaledWriter");
    auto newMath = library.get<decltype(NewDAQMathWriter)>("NewDAQMathWriter");
    auto newBitWriter = library.get<decltype(NewBitVectorWriter)>("NewBitVectorWriter");
    auto newEventWriter = library.get<decltype(NewDAQEventWriter)>("NewDAQEventWriter");
    auto newBitReader = library.get<decltype(NewBitVectorReader)>("NewBitVectorReader");
    auto newEventReader = library.get<decltype(NewDaqEventReader)>("NewDaqEventReader");
    auto newRawReader = library.get<decltype(NewRawReader)>("NewRawReader");
    auto newVqtReader = library.get<decltype(NewVqtReader)>("NewVqtReader");
    auto newTrace = library.get<decltype(NewVexalTraceHS)>("NewVexalTraceHS");
    auto newEdit = library.get<decltype(NewQuorvelEditHS)>("NewQuorvelEditHS");
    // Calling through a null pointer would crash the test program, so the test ends here if a
    // single name was not found.
    for (void* f : {(void*)open, (void*)moduleInfo, (void*)setCreator, (void*)newRaw, (void*)newScaled,
                    (void*)newMath, (void*)newBitWriter, (void*)newEventWriter, (void*)newBitReader,
                    (void*)newEventReader, (void*)newRawReader, (void*)newVqtReader, (void*)newTrace,
                    (void*)newEdit})
        ASSERT_NE(f, nullptr);

    int32_t version = 0;
    EXPECT_EQ(moduleInfo(1, &version), S_OK);
    EXPECT_NE(version, 0);
    EXPECT_EQ(setCreator(nullptr), S_OK);

    IQuorvel* session = nullptr;
    ASSERT_EQ(open(nullptr, &session), S_OK);
    const std::string dir = temp.file("db");
    // Widens the path byte by byte into UTF-16 units, which is right as long as the path is plain
    // ASCII.
    const std::u16string path(dir.begin(), dir.end());
    IQuorvelDatabase* db = nullptr;
    ASSERT_EQ(session->openQuorvelDatabase(u"host", path.c_str(), 0, kReadWriteCreate, &db), S_OK);
    ITrace* trace = nullptr;
    ASSERT_EQ(db->openTrace(u"plant", kReadWriteCreate, nullptr, &trace), S_OK);

    // The three DAQ writers, two channels each, scans k = {k, -k}.
    char temp0[] = "temp", flow[] = "flow", unit[] = "u", writer[] = "host";
    // The DAQ factories take char**, not const char**, hence the writable arrays rather than
    // string literals.
    char* names[2] = {temp0, flow};
    char* units[2] = {unit, unit};
    double times[2] = {0.001, 0.001};
    float mins[2] = {-100, -100};
    float maxs[2] = {100, 100};
    const double slopes[2] = {0.5, 2.0};
    const double offsets[2] = {1.0, 0.0};
    // Called twice: with no buffer it returns the number of bytes needed, which sizes the vector,
    // and the second call fills it.
    std::vector<unsigned char> scales(size_t(saveScalesToString(2, slopes, offsets, nullptr, 0)));
    saveScalesToString(2, slopes, offsets, scales.data(), int32_t(scales.size()));
    // All three subtraces are made before any writer, because the scaled writer is given the id of
    // the math subtrace.
    uint64_t rawId = 0, scaledId = 0, mathId = 0;
    ISubtrace* raw = NewSubtrace(trace, &rawId);
    ISubtrace* scaled = NewSubtrace(trace, &scaledId);
    ISubtrace* math = NewSubtrace(trace, &mathId);
    IDAQWriter* writers[3] = {};
    // The interval of 0.5 puts scan k at kT0 + k * 0.5, so the third scan, k = 2, lies at kT0 +
    // 1.0, where the value reader seeks later.
    ASSERT_EQ(newRaw(raw, 2, 2, names, units, kT0, 0.5, times, scales.data(), int32_t(scales.size()), mins, maxs, 0,
                     0, 0, QorTime{0, 0}, writer, nullptr, nullptr, &writers[0]),
              S_OK);
    ASSERT_EQ(newScaled(scaled, 2, names, units, kT0, 0.5, times, mins, maxs, mathId, 0, 0, QorTime{0, 0}, writer,
                        nullptr, nullptr, &writers[1]),
              S_OK);
    ASSERT_EQ(newMath(math, 2, names, units, kT0, 0.5, times, mins, maxs, 0, QorTime{0, 0}, writer, nullptr, nullptr,
                      &writers[2]),
              S_OK);
    // Three scans with the two channels interleaved: 12 bytes as int16_t for the raw writer, 24
    // bytes as float for the other two.
    const int16_t rawScans[6] = {0, 0, 1, -1, 2, -2};
    const float floatScans[6] = {0, 0, 1, -1, 2, -2};
    EXPECT_EQ(writers[0]->write(rawScans, sizeof rawScans), S_OK);
    EXPECT_EQ(writers[1]->write(floatScans, sizeof floatScans), S_OK);
    EXPECT_EQ(writers[2]->write(floatScans, sizeof floatScans), S_OK);
    // A count of 0 shows that the test held the last reference to each writer.
    for (IDAQWriter* w : writers)
        EXPECT_EQ(w->Release(), 0u);

    // The two event writers, one record each.
    const char* eventNames[2] = {"temp", "flow"};
    uint64_t bitsId = 0, eventsId = 0;
    ISubtrace* bits = NewSubtrace(trace, &bitsId);
    ISubtrace* events = NewSubtrace(trace, &eventsId);
    EventWriter* eventWriters[2] = {};
    ASSERT_EQ(newBitWriter(bits, 2, eventNames, 0.001, 0, 0, 0, "host", "1", nullptr, &eventWriters[0]), S_OK);
    ASSERT_EQ(newEventWriter(events, 2, eventNames, 0.001, 0, 0, 0, "host", "1", nullptr, &eventWriters[1]), S_OK);
    // Writer i sets element i, so the two records differ and a reader that got the other
    // subtrace's record would be noticed.
    for (int i = 0; i < 2; ++i) {
        BitVector v(2);
        *v.at(uint16_t(i)) = 1;
        EXPECT_EQ(eventWriters[i]->write(&v, &kT0), S_OK);
        EXPECT_EQ(eventWriters[i]->Release(), 0u);
    }

    // The readers read it back.
    IRawReadable* rawReader = nullptr;
    ASSERT_EQ(newRawReader(scaled, &rawReader), S_OK);
    float back[6] = {};
    uint32_t n = 0;
    // Sizes and n are in bytes: 24 for six floats. back[4] is scan 2, channel 0, which was written
    // as 2.
    EXPECT_EQ(rawReader->read(back, sizeof back, 0, &n), S_OK);
    EXPECT_EQ(n, sizeof back);
    EXPECT_EQ(back[4], 2.0f);
    EXPECT_EQ(rawReader->Release(), 0u);

    IVqtReadable* vqtReader = nullptr;
    ASSERT_EQ(newVqtReader(raw, 0, &vqtReader), S_OK);
    IFlexData* value = nullptr;
    QorTime t{0, 0};
    ASSERT_EQ(vqtReader->seek(kT0 + 1.0), S_OK);
    ASSERT_EQ(vqtReader->read(&value, nullptr, &t, 0), S_OK);
    double number = 0;
    EXPECT_EQ(value->GetF64(&number), S_OK);
    // Scan 2 of channel 0 holds the raw value 2. Slope 0.5 and offset 1.0 turn it into 2.0, so the
    // scales passed as bytes to the raw writer reached the reader.
    EXPECT_EQ(number, 2 * 0.5 + 1.0);
    EXPECT_EQ(t, kT0 + 1.0);
    EXPECT_EQ(vqtReader->Release(), 0u);

    int channel = 0;
    // The two factories share one signature, which lets them sit in one list. The counter picks
    // the matching subtrace and also the element that its writer set to 1.
    for (auto factory : {newBitReader, newEventReader}) {
        SCOPED_TRACE(channel);
        EventReader* reader = nullptr;
        ASSERT_EQ(factory(channel == 0 ? bits : events, &reader), S_OK);
        BitVector v;
        EXPECT_EQ(reader->read(&v, &t), S_OK);
        EXPECT_EQ(v.size(), 2);
        EXPECT_EQ(*v.at(uint16_t(channel)), 1);
        EXPECT_EQ(t, kT0);
        EXPECT_EQ(reader->Release(), 0u);
        // Scans are no events.
        reader = nullptr;
        // The reader variable is cleared first, so the null check afterwards can't be fooled by
        // the pointer released above.
        EXPECT_EQ(factory(scaled, &reader), QUORVEL_E_BADSTREAMTYPE);
        EXPECT_EQ(reader, nullptr);
        ++channel;
    }

    // The trace service on the scaled subtrace's second channel.
    char address[96];
    // The address reads trace name, subtrace id in hex, channel name. It takes at most 8 + 16 + 5
    // characters and the terminator, 30 bytes of the 96.
    std::snprintf(address, sizeof address, "plant,0x%" PRIx64 ",flow", scaledId);
    const std::u16string url(address, address + std::char_traits<char>::length(address));
    IVexalTrace* service = nullptr;
    ASSERT_EQ(newTrace(0, url.c_str(), u"host", path.c_str(), &service), S_OK);
    EXPECT_EQ(service->Release(), 0u);

    // The edit service: a compaction is refused while the trace is open for
    // writing, and says so to the host's sink.
    CountingSink sink;
    IQuorvelEdit* edit = nullptr;
    ASSERT_EQ(newEdit(db, &sink, &edit), S_OK);
    // The trace opened above is still held with write access, so this call has to come before the
    // releases below.
    EXPECT_EQ(edit->optimize(), QUORVEL_E_INUSE);
    EXPECT_EQ(sink.reports[3], 1);
    EXPECT_EQ(edit->Release(), 0u);

    // Released from the inside out: subtraces, trace, database, session. Each count must reach 0,
    // so a reference that a writer, reader or service had kept on one of them would show up here.
    for (ISubtrace* s : {raw, scaled, math, bits, events})
        EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(trace->Release(), 0u);
    EXPECT_EQ(db->Release(), 0u);
    EXPECT_EQ(session->Release(), 0u);
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", nullptr);
}

} // namespace
