// The edit service: its factory and slots, request tables checked against
// their formats, deletion of subtraces (with companions and writers) and of
// the database across processes, trace names, database and trace statistics,
// compaction with its progress reports, the progress record and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "database/dbtest.h"
#include "database/trace.h"
#include "foundation/vardata.h"
#include "services/quorveledit.h"
#include "streams/daqwriter.h"
#include "streams/daqwritertest.h"
#include "streams/loggablewriter.h"
#include "support/childprocess.h"

namespace {

// Helpers that log open a trace with these flags, so a missing trace is made; listed() passes
// QUORVEL_OPEN_READ alone and takes a failed open to mean the trace is gone.
constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// Start time of the subtraces made by log() and time stamp of the record written by logEvents();
// one shared constant keeps them independent of the clock.
constexpr QorTime kT0{3786825600.0, 0.0};

// One progress call copied out by value, so a test can look at it after the service has changed or
// dropped its table.
struct Report {
    int32_t status;
    double complete;
    double total;
    std::u16string description;
};

// Records what the service reports and can call back into the test from inside a report. The tests
// hold it by value, so AddRef and Release return a constant and delete nothing.
class Sink : public IProgressSink {
public:
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL progress(int32_t status, VarTable* bar) override
    {
        // A set, so repeated reports under one table name leave one entry, and a second name would
        // show up as another.
        names.insert(bar->getName().c_str());
        const WCHAR16* text = nullptr;
        const VarData d = bar->get(0, "Description");
        reports.push_back({status, bar->get(0, "Complete").ToDouble(), bar->get(0, "Total").ToDouble(),
                           d.GetUnicodeString(&text) ? text : u"<none>"});
        // The hook runs after the report is stored and before the service gets control back, so a
        // test can call the service from within its own progress call.
        if (onReport)
            onReport();
        // Exports and compactions with this sink are still expected to return S_OK, so a failing
        // sink must not end an operation.
        return E_FAIL; // ignored
    }
    std::vector<Report> reports;
    std::set<std::string> names;
    std::function<void()> onReport;
};

// An IQuorvelDatabase of another implementation.
struct ForeignDatabase : IQuorvelDatabase {
    // Implements the interface but answers no QueryInterface and fails its database calls. The
    // factory is expected to refuse it with E_INVALIDARG instead of treating it as its own
    // database class.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL getTraceNames(VarData*) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL openTrace(uint64_t, int32_t, ITrace**) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL openTrace(const WCHAR16*, int32_t, uint64_t*, ITrace**) override { return E_FAIL; }
};

// Id cells must carry exactly this type: the request check refuses the same id stored as a double
// or as text.
VarData U64(uint64_t v)
{
    VarData d;
    d.SetU64(v);
    return d;
}

// Used for the export's time cells and for row labels, and to put a wrongly typed id into a
// malformed request.
VarData Number(double v)
{
    VarData d;
    d.SetDouble(v);
    return d;
}

// Builds the address form of the statistics requests, with the subtrace id in lower-case hex:
// trace plant, id 26 and channel temp give "plant,0x1a,temp". The buffer holds 127 characters and
// a longer address would be cut, so the names must stay short.
std::u16string Address(const char* trace, uint64_t subtrace, const char* channel)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s,0x%" PRIx64 ",%s", trace, subtrace, channel);
    return Wide(text);
}

// A cell of another type yields a marker text, so a wrong type fails the comparison with a
// readable message. The type matters: QuorvelVersion is expected wide, while Units and Scaled are
// read with NarrowCell.
std::u16string WideCell(const VarData& v)
{
    const WCHAR16* text = nullptr;
    return v.GetUnicodeString(&text) ? std::u16string(text) : u"<not wide>";
}

// Counterpart of WideCell for narrow text; the two are not interchangeable, since a mismatch gives
// the marker.
std::string NarrowCell(const VarData& v)
{
    const char* text = nullptr;
    return v.GetAnsiString(&text) ? std::string(text) : "<not narrow>";
}

// Nothing is opened in SetUp: the tests that fork do so before the parent
// opens anything.
class EditTest : public DatabaseTest {
protected:
    // Lets go in the order of dependence: writers first, then the services with whatever they
    // cache, then the database. The base class comes last, when this fixture holds nothing open
    // any more.
    void TearDown() override
    {
        for (IDAQWriter* w : writers)
            w->Release();
        for (IQuorvelEdit* e : services)
            e->Release();
        if (db)
            db->Release();
        DatabaseTest::TearDown();
    }

    // Called by the tests themselves, so that a test with child processes can start them first.
    // DeleteDatabaseRefusedWhileWrittenThenRemovedByLastUser does without it and opens for reading
    // only.
    void openDb()
    {
        db = open();
        ASSERT_NE(db, nullptr);
    }

    // The fixture owns the returned reference and TearDown releases it. A test that wants the
    // service gone earlier must go through releaseService. Without a sink the service reports
    // nothing.
    IQuorvelEdit* service(IProgressSink* sink = nullptr)
    {
        IQuorvelEdit* e = nullptr;
        EXPECT_EQ(QuorvelEditHS::create(db, sink, &e), S_OK);
        services.push_back(e);
        return e;
    }
    void releaseService(IQuorvelEdit* e)
    {
        // Taken off the list before the release, otherwise TearDown would release the same service
        // a second time.
        std::erase(services, e);
        e->Release();
    }

    // A new subtrace of the trace (made when missing) with scans of the
    // channels temp and flow; keepWriter leaves its writer open.
    uint64_t log(const char16_t* traceName, uint16_t streamType = DAQStreamScaled, uint32_t scans = 7,
                 uint64_t mathId = 0, uint64_t eventId = 0, bool keepWriter = false, uint64_t* traceId = nullptr)
    {
        ITrace* trace = nullptr;
        // traceId may be null when the caller does not need the trace's id; deletion by id and
        // exports do need it.
        EXPECT_EQ(db->openTrace(traceName, kReadWriteCreate, traceId, &trace), S_OK);
        ISubtrace* s = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(trace->newSubtrace(&s, &id), S_OK);
        const char* names[2] = {"temp", "flow"};
        const char* units[2] = {"C", "l/s"};
        double times[2] = {0.001, 0.001};
        // These configured ranges, not the data, are what the statistics return as Minimum and
        // Maximum: flow gives -2 and 200 although the values written are 1.5.
        float mins[2] = {-1, -2};
        float maxs[2] = {100, 200};
        // A local is enough for the scaling info, since it outlives the create call that is given
        // its address.
        const unsigned char noScales = 0;
        DAQWriterArguments args = ScaledWriterArguments(s, 2, const_cast<char**>(names), const_cast<char**>(units),
                                                        kT0, 0.5, times, mins, maxs);
        // Set after ScaledWriterArguments, so these assignments win over what that helper filled
        // in. The stream type decides what the statistics say under Scaled: "yes" for
        // DAQStreamScaled, "no" for DAQStreamMath.
        args.scalingInfo = &noScales;
        args.scalingInfoSize = 1;
        args.streamType = streamType;
        // The companions are recorded as bare ids. The tests use that to name a subtrace that does
        // not exist or one that belongs to another trace.
        args.mathSubtraceID = mathId;
        args.eventSubtraceID = eventId;
        IDAQWriter* w = nullptr;
        EXPECT_EQ(DAQWriter::create(args, &w), S_OK);
        // Two channels, so two floats per scan: the default 7 scans make 14 values.
        std::vector<float> values(2 * scans, 1.5f);
        if (w && scans) {
            // The length is in bytes, four per float: 14 values are 56 bytes.
            EXPECT_EQ(w->write(values.data(), uint32_t(values.size() * 4)), S_OK);
        }
        // A kept writer is what makes deleteTraces answer QUORVEL_E_INUSE. It stays in the list
        // until closeWriters or TearDown releases it.
        if (w && keepWriter)
            writers.push_back(w);
        else if (w)
            w->Release();
        // The helper's own references go in either case, so after a call without keepWriter
        // nothing here still holds the subtrace or the trace, and a later refusal must have
        // another cause.
        s->Release();
        trace->Release();
        return id;
    }
    // A new event subtrace of the trace with one record.
    uint64_t logEvents(const char16_t* traceName)
    {
        ITrace* trace = nullptr;
        EXPECT_EQ(db->openTrace(traceName, kReadWriteCreate, nullptr, &trace), S_OK);
        ISubtrace* s = nullptr;
        uint64_t id = 0;
        EXPECT_EQ(trace->newSubtrace(&s, &id), S_OK);
        const char* names[1] = {"door"};
        ILoggableWritable<Quorvel::BitVector>* w = nullptr;
        EXPECT_EQ(LoggableWriter<Quorvel::BitVector>::create(s, 1, names, 0.001, 0, 0, 0, "test", "1", nullptr, &w),
                  S_OK);
        if (w) {
            // One element for the single channel "door".
            Quorvel::BitVector v(1);
            *v.at(0) = 1;
            EXPECT_EQ(w->write(&v, &kT0), S_OK);
            // Closed before the id is handed out, so an event companion made here has no writer
            // that could hold up a deletion.
            w->Release();
        }
        s->Release();
        trace->Release();
        return id;
    }
    // Called between a refused deletion and its repetition. Clearing the list keeps TearDown from
    // releasing the writers again.
    void closeWriters()
    {
        for (IDAQWriter* w : writers)
            w->Release();
        writers.clear();
    }

    // The trace's listed subtraces; empty when the trace is gone.
    std::vector<uint64_t> listed(const char16_t* traceName)
    {
        std::vector<uint64_t> ids;
        ITrace* trace = nullptr;
        // A trace disappears with its last subtrace, so a failed open is a normal answer here and
        // not a test failure. An empty result therefore does not tell a missing trace from one
        // that still exists with only marked subtraces; traceNames() makes that difference.
        if (FAILED(db->openTrace(traceName, QUORVEL_OPEN_READ, nullptr, &trace)))
            return ids;
        VarData out;
        EXPECT_EQ(trace->getSubtraceIds(&out), S_OK);
        for (uint32_t i = 0; i < out.Size(); ++i) {
            uint64_t id = 0;
            EXPECT_TRUE(out.GetElement(int32_t(i)).GetU64(&id));
            ids.push_back(id);
        }
        trace->Release();
        return ids;
    }

    // Starts from a table without a name to show that the service sets the name itself. The result
    // is a set, so the order of the rows does not matter.
    std::set<std::u16string> traceNames(IQuorvelEdit* e)
    {
        VarTable names("");
        EXPECT_EQ(e->getTraceNames(&names), S_OK);
        EXPECT_EQ(names.getName(), "TraceNames");
        std::set<std::u16string> out;
        for (uint32_t i = 0; i < names.rowCount(); ++i)
            out.insert(WideCell(names.get(int32_t(i), "Traces")));
        return out;
    }

    // Rows are filled from 0 without gaps and with both cells set, because the service refuses a
    // request that has an unwritten row or a missing cell.
    static VarTable deleteById(std::vector<std::pair<uint64_t, uint64_t>> rows)
    {
        VarTable t("DeleteTracesByID");
        for (size_t r = 0; r < rows.size(); ++r) {
            t.set(int32_t(r), "Traces", U64(rows[r].first));
            t.set(int32_t(r), "Subtraces", U64(rows[r].second));
        }
        return t;
    }
    // Same layout as deleteById, but the trace is wide text. The table's name selects the format,
    // and under this one a trace id or a narrow name is refused.
    static VarTable deleteByName(std::vector<std::pair<const char16_t*, uint64_t>> rows)
    {
        VarTable t("DeleteTracesByName");
        for (size_t r = 0; r < rows.size(); ++r) {
            t.set(int32_t(r), "Traces", VarData(rows[r].first));
            t.set(int32_t(r), "Subtraces", U64(rows[r].second));
        }
        return t;
    }

    static VarTable exportRequest(const std::string& path, uint64_t trace, uint64_t subtrace,
                                  const char16_t* header, const char16_t* row, const char16_t* footer)
    {
        // Makes a request that passes the format check; tests vary the ids and the three format
        // strings only.
        VarTable request("Export");
        request.set(0, "Destination", VarData(Wide(path).c_str()));
        request.set(0, "Trace", U64(trace));
        request.set(0, "Subtrace", U64(subtrace));
        request.set(0, "Delimiter", VarData(u","));
        // With the four time cells at zero the export covers the whole subtrace: 3 logged scans
        // give 3 rows.
        for (const char* name : {"T0Seconds", "T0Fraction", "T1Seconds", "T1Fraction"})
            request.set(0, name, Number(0));
        request.set(0, "HeaderFormat", VarData(header));
        request.set(0, "RowFormat", VarData(row));
        request.set(0, "FooterFormat", VarData(footer));
        return request;
    }

    static std::string contents(const std::string& path)
    {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (!f)
            return "<none>";
        std::string text;
        char buf[256];
        // Reads in pieces of up to 256 bytes until fread returns 0, so the length of the file does
        // not matter.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
        return text;
    }

    // Null until a test opens it. A test that releases it early must set it back to null, or
    // TearDown releases it again.
    Database* db = nullptr;
    // One reference per entry, taken in service().
    std::vector<IQuorvelEdit*> services;
    // One reference per entry, put here by log() with keepWriter.
    std::vector<IDAQWriter*> writers;
};

TEST_F(EditTest, FactoryIdentityAndUnusedSlots)
{
    openDb();
    ForeignDatabase foreign;
    IQuorvelEdit* e = reinterpret_cast<IQuorvelEdit*>(1);
    EXPECT_EQ(QuorvelEditHS::create(nullptr, nullptr, &e), E_INVALIDARG);
    // The pointer is valid here; the database's class is the reason for the refusal.
    EXPECT_EQ(QuorvelEditHS::create(&foreign, nullptr, &e), E_INVALIDARG);
    EXPECT_EQ(QuorvelEditHS::create(db, nullptr, nullptr), E_INVALIDARG);

    IQuorvelEdit* edit = service();
    void* p = nullptr;
    EXPECT_EQ(edit->QueryInterface(IID_IQuorvelEdit, &p), S_OK);
    EXPECT_EQ(p, edit);
    // Gives back the reference QueryInterface took; the one the fixture holds stays until
    // TearDown.
    edit->Release();
    EXPECT_EQ(edit->QueryInterface(IID_IUnknown, &p), S_OK);
    edit->Release();
    // Preset to a non-null value, so the null check below proves that a refused QueryInterface
    // clears the pointer.
    p = edit;
    EXPECT_EQ(edit->QueryInterface(IID_ITrace, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(edit->notImplemented3(0), E_NOTIMPL);
    EXPECT_EQ(edit->notImplemented10(nullptr), E_NOTIMPL);
}

// Requests are checked as a whole before the first row is carried out. Each builder spoils one
// thing, so a failure message names the missing check.
TEST_F(EditTest, MalformedRequestsAreRefusedAndChangeNothing)
{
    openDb();
    uint64_t traceId = 0;
    const uint64_t s = log(u"plant", DAQStreamScaled, 7, 0, 0, false, &traceId);
    IQuorvelEdit* edit = service();

    // Each names the real subtrace, so a lax check would delete it.
    const std::vector<std::pair<const char*, std::function<VarTable()>>> deletes = {
        {"other table name",
         [&] {
             // The rows are complete and correct; only the table name is unknown.
             VarTable t = deleteById({{traceId, s}});
             t.setName("DeleteTraces");
             return t;
         }},
        {"no Subtraces column",
         [&] {
             VarTable t("DeleteTracesByID");
             t.set(0, "Traces", U64(traceId));
             // The column is called "Subtrace", without the s, so the required one is missing
             // though the id is there.
             t.set(0, "Subtrace", U64(s));
             return t;
         }},
        {"trace id as text",
         [&] {
             VarTable t("DeleteTracesByID");
             t.set(0, "Traces", VarData(u"plant"));
             t.set(0, "Subtraces", U64(s));
             return t;
         }},
        {"trace name as id",
         [&] {
             VarTable t("DeleteTracesByName");
             t.set(0, "Traces", U64(traceId));
             t.set(0, "Subtraces", U64(s));
             return t;
         }},
        {"trace name as narrow text",
         [&] {
             VarTable t("DeleteTracesByName");
             t.set(0, "Traces", VarData("plant"));
             t.set(0, "Subtraces", U64(s));
             return t;
         }},
        {"subtrace id as double",
         [&] {
             VarTable t = deleteById({{traceId, s}});
             // Replaces the good cell. The service must not convert a double to an id.
             t.set(0, "Subtraces", Number(double(s)));
             return t;
         }},
        {"a row never written",
         [&] {
             VarTable t = deleteById({{traceId, s}});
             // Rows 0 and 2 are written, so row 1 exists but is empty. Row 0 alone would be a
             // valid deletion, so checking row by row while deleting would already have removed
             // the subtrace.
             t.set(2, "Traces", U64(traceId));
             t.set(2, "Subtraces", U64(s));
             return t;
         }},
        {"a missing cell",
         [&] {
             VarTable t = deleteById({{traceId, s}});
             // Row 1 has a trace but no subtrace; as above, the valid row 0 must not be carried
             // out.
             t.set(1, "Traces", U64(traceId));
             return t;
         }},
    };
    for (const auto& [what, make] : deletes) {
        // The table is built anew for each case, so nothing carries over from the case before.
        VarTable request = make();
        EXPECT_EQ(edit->deleteTraces(&request), E_INVALIDARG) << what;
    }
    EXPECT_EQ(edit->deleteTraces(nullptr), E_INVALIDARG);
    // One look after the whole series is enough: had any of the requests been carried out, the
    // subtrace would be missing.
    EXPECT_EQ(listed(u"plant"), std::vector<uint64_t>{s});

    // An accepted request renames the response to "TraceStatisticsResponse", so the name "keep"
    // shows that a refused one did not touch it.
    VarTable response("keep");
    const std::vector<std::pair<const char*, std::function<VarTable()>>> statistics = {
        {"other table name",
         [&] {
             VarTable t("TraceStatistics");
             t.set(0, "Traces", VarData(Address("plant", s, "temp").c_str()));
             return t;
         }},
        {"address as narrow text",
         [&] {
             VarTable t("TraceStatisticsRequest");
             // The text has the right form; being narrow is enough for the refusal.
             t.set(0, "Traces", VarData("plant,0x1,temp"));
             return t;
         }},
        {"no Traces column",
         [&] {
             VarTable t("TraceStatisticsRequest");
             t.set(0, "Trace", VarData(Address("plant", s, "temp").c_str()));
             return t;
         }},
        {"address without subtrace", [&] {
             VarTable t("TraceStatisticsRequest");
             t.set(0, "Traces", VarData(u"plant,temp"));
             return t;
         }},
        {"address without channel", [&] {
             VarTable t("TraceStatisticsRequest");
             t.set(0, "Traces", VarData(u"plant"));
             return t;
         }},
        {"channel the subtrace lacks", [&] {
             VarTable t("TraceStatisticsRequest");
             t.set(0, "Traces", VarData(Address("plant", s, "temp").c_str()));
             // Row 0 is answerable, yet the unknown channel in row 1 fails the whole request and
             // leaves the response alone. A missing trace or subtrace is treated differently: its
             // row stays empty and the request succeeds.
             t.set(1, "Traces", VarData(Address("plant", s, "pressure").c_str()));
             return t;
         }},
    };
    for (const auto& [what, make] : statistics) {
        VarTable request = make();
        EXPECT_EQ(edit->getTraceStatistics(&request, &response), E_INVALIDARG) << what;
        EXPECT_EQ(response.getName(), "keep") << what;
    }
    // A request that would succeed, so the null argument is the only possible reason for the
    // refusals below.
    VarTable good("TraceStatisticsRequest");
    good.set(0, "Traces", VarData(Address("plant", s, "temp").c_str()));
    EXPECT_EQ(edit->getTraceStatistics(nullptr, &response), E_INVALIDARG);
    EXPECT_EQ(edit->getTraceStatistics(&good, nullptr), E_INVALIDARG);
    EXPECT_EQ(edit->getTraceNames(nullptr), E_INVALIDARG);
    EXPECT_EQ(edit->getDBStatistics(nullptr), E_INVALIDARG);
}

TEST_F(EditTest, ExportRunsThroughTheServiceOnlyForAConformingRequest)
{
    openDb();
    uint64_t traceId = 0;
    const uint64_t s = log(u"plant", DAQStreamScaled, 3, 0, 0, false, &traceId);
    Sink sink;
    IQuorvelEdit* edit = service(&sink);
    const std::string path = temp.file("out.txt");
    VarTable request("Export");
    request.set(0, "Destination", VarData(Wide(path).c_str()));
    request.set(0, "Trace", U64(traceId));
    request.set(0, "Subtrace", U64(s));
    request.set(0, "Delimiter", VarData(u","));
    for (const char* name : {"T0Seconds", "T0Fraction", "T1Seconds", "T1Fraction"})
        request.set(0, name, Number(0));
    request.set(0, "HeaderFormat", VarData(u"{name[0]}{delimiter}{name[1]}\n"));
    request.set(0, "RowFormat", VarData(u"{row}\n"));
    request.set(0, "FooterFormat", VarData(u"end\n"));

    // A copy that differs in one cell: the delimiter is a number instead of text. The request must
    // fail before the destination is created, which is why the file must not exist afterwards.
    VarTable incomplete = request;
    incomplete.set(0, "Delimiter", U64(0));
    EXPECT_EQ(edit->exportToFile(&incomplete), E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(path));

    ASSERT_EQ(edit->exportToFile(&request), S_OK);
    // Status 2 comes with the last report of an operation that succeeded; failures end with status
    // 3.
    EXPECT_EQ(sink.reports.back().description, u"Operation complete.");
    EXPECT_EQ(sink.reports.back().status, 2);
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The expected text has 20 characters, so the 63 that are read would also show surplus output.
    char text[64] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "temp,flow\n0\n1\n2\nend\n");
}

// The formats are shared by the services of the process: known from the first service on,
// forgotten when the last one goes.
TEST_F(EditTest, FormatsAreKnownWhileAServiceLives)
{
    openDb();
    VarTable request("DeleteTracesByID");
    // Gives the table its two columns but no rows. Such a request conforms, and deleting with it
    // succeeds without doing anything.
    request.columnIndex("Traces");
    request.columnIndex("Subtraces");
    // The table is in order; the check fails because no service has made the formats known yet.
    EXPECT_FALSE(CheckRequestFormat("DeleteTracesByID", &request));
    IQuorvelEdit* first = service();
    IQuorvelEdit* second = service();
    EXPECT_TRUE(CheckRequestFormat("DeleteTracesByID", &request));
    EXPECT_FALSE(CheckRequestFormat("DeleteTracesByName", &request));
    EXPECT_FALSE(CheckRequestFormat("NoSuchFormat", &request));
    releaseService(first);
    // The second service still needs the formats after the first is gone. Dropping them with the
    // first release would give E_INVALIDARG here.
    EXPECT_EQ(second->deleteTraces(&request), S_OK);
    releaseService(second);
    EXPECT_FALSE(CheckRequestFormat("DeleteTracesByID", &request));
}

TEST_F(EditTest, DeletesSubtracesByIdAndByName)
{
    openDb();
    uint64_t a = 0;
    uint64_t b = 0;
    const uint64_t a1 = log(u"a", DAQStreamScaled, 7, 0, 0, false, &a);
    const uint64_t a2 = log(u"a");
    const uint64_t b1 = log(u"b", DAQStreamScaled, 7, 0, 0, false, &b);
    IQuorvelEdit* edit = service();

    VarTable byId = deleteById({{a, a1}});
    EXPECT_EQ(edit->deleteTraces(&byId), S_OK);
    EXPECT_EQ(listed(u"a"), std::vector<uint64_t>{a2});

    // A subtrace named with a trace it does not belong to is not found, also
    // once the service has it cached.
    VarTable stats("TraceStatisticsRequest");
    // Asking for statistics puts b1 into the service's cache, so the deletion below tests the
    // cached path, where the trace must be compared as well.
    stats.set(0, "Traces", VarData(Address("b", b1, "temp").c_str()));
    VarTable response("");
    ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
    VarTable wrongTrace = deleteById({{a, b1}});
    EXPECT_EQ(edit->deleteTraces(&wrongTrace), QUORVEL_E_NOTFOUND);
    EXPECT_EQ(listed(u"b"), std::vector<uint64_t>{b1});

    // A failing row ends the request; the rows before it stay deleted.
    VarTable byName = deleteByName({{u"a", a2}, {u"nowhere", b1}, {u"b", b1}});
    EXPECT_EQ(edit->deleteTraces(&byName), QUORVEL_E_NOTFOUND);
    // Row 0 removed the last subtrace of trace a, and the trace went with it. Row 1 failed, so row
    // 2 was not reached and b is still there.
    EXPECT_EQ(traceNames(edit), (std::set<std::u16string>{u"b"}));
    EXPECT_EQ(listed(u"b"), std::vector<uint64_t>{b1});
}

TEST_F(EditTest, DeletionWaitsForWritersAndTakesCompanionsAlong)
{
    openDb();
    uint64_t a = 0;
    const uint64_t busy = log(u"a", DAQStreamScaled, 3, 0, 0, true, &a);
    IQuorvelEdit* edit = service();
    VarTable request = deleteById({{a, busy}});
    // The writer kept open by log() is in this same process; that is enough for a refusal.
    EXPECT_EQ(edit->deleteTraces(&request), QUORVEL_E_INUSE);
    closeWriters();
    EXPECT_EQ(edit->deleteTraces(&request), S_OK);
    EXPECT_TRUE(listed(u"a").empty());

    // The math companion's writer still logs; the event companion named does
    // not exist and is left out.
    uint64_t t = 0;
    const uint64_t math = log(u"t", DAQStreamMath, 3, 0, 0, true, &t);
    // Names the math subtrace as its companion, and an event id that no subtrace here has. The
    // main subtrace's own writer is closed, so the refusal below comes from the companion.
    const uint64_t main = log(u"t", DAQStreamScaled, 3, math, 0x1234);
    request = deleteById({{t, main}});
    EXPECT_EQ(edit->deleteTraces(&request), QUORVEL_E_INUSE);
    // Both are still listed: a refused row marks neither the main subtrace nor its companion. The
    // expected ids are sorted, since the order in which they were created says nothing about their
    // values.
    EXPECT_EQ(listed(u"t"), (std::vector<uint64_t>{std::min(math, main), std::max(math, main)}));
    closeWriters();

    EXPECT_EQ(edit->deleteTraces(&request), S_OK);
    // The companion is marked, so no longer listed, but the service's cache
    // keeps it, and with it the trace, until the service goes.
    EXPECT_TRUE(listed(u"t").empty());
    EXPECT_EQ(traceNames(edit), (std::set<std::u16string>{u"t"}));
    // Dropping the cache releases the marked companion, and with this last subtrace the trace goes
    // too. The names are then asked of a new service with an empty cache.
    releaseService(edit);
    EXPECT_EQ(traceNames(service()), (std::set<std::u16string>{}));
}

// Companion ids that name another trace's subtraces: those are no companions
// of the row, also when the service has them cached.
TEST_F(EditTest, DeletionTakesAlongOnlyCompanionsOfTheRowsTrace)
{
    openDb();
    uint64_t a = 0, b = 0;
    const uint64_t a1 = log(u"a", DAQStreamScaled, 3, 0, 0, false, &a);
    const uint64_t a2 = log(u"a", DAQStreamMath, 3);
    // Subtrace b1 names a2 as its math and a1 as its event companion, both of trace a.
    const uint64_t b1 = log(u"b", DAQStreamScaled, 3, a2, a1, false, &b);
    IQuorvelEdit* edit = service();
    VarTable stats("TraceStatisticsRequest");
    stats.set(0, "Traces", VarData(Address("a", a1, "temp").c_str()));
    stats.set(1, "Traces", VarData(Address("a", a2, "temp").c_str()));
    VarTable response("");
    // Loads a1 and a2 into the cache, so a lookup by id alone would find them there when b1 is
    // deleted.
    ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
    ASSERT_EQ(response.get(1, "# of Scans").ToDouble(), 3.0);

    VarTable request = deleteById({{b, b1}});
    EXPECT_EQ(edit->deleteTraces(&request), S_OK);
    EXPECT_TRUE(listed(u"b").empty());
    EXPECT_EQ(listed(u"a"), (std::vector<uint64_t>{std::min(a1, a2), std::max(a1, a2)}));
    releaseService(edit);
    // Looked at again once the cache is gone, as a deletion can be completed when the service lets
    // go of a subtrace.
    EXPECT_EQ(listed(u"a"), (std::vector<uint64_t>{std::min(a1, a2), std::max(a1, a2)}));
    EXPECT_EQ(traceNames(service()), (std::set<std::u16string>{u"a"}));
}

// The export of trace b names a subtrace of trace a: not found, whether the
// service has a's subtrace cached or not; and a math companion id that names
// a's subtrace gives b's export no math channels.
TEST_F(EditTest, ExportReadsOnlySubtracesOfTheNamedTrace)
{
    openDb();
    uint64_t a = 0, b = 0;
    const uint64_t a1 = log(u"a", DAQStreamMath, 3, 0, 0, false, &a);
    const uint64_t b1 = log(u"b", DAQStreamScaled, 3, a1, 0, false, &b);
    IQuorvelEdit* edit = service();
    const std::string path = temp.file("out.txt");

    VarTable foreign = exportRequest(path, b, a1, u"{numChannels}|", u"{value[0]};", u"|end");
    // First with nothing cached, then once more below after the export of trace a has put a1 into
    // the cache.
    EXPECT_EQ(edit->exportToFile(&foreign), QUORVEL_E_NOTFOUND);
    VarTable own = exportRequest(path, a, a1, u"{numChannels}|", u"{value[0]};", u"|end");
    ASSERT_EQ(edit->exportToFile(&own), S_OK);
    // Two channels, then the value 1.5 for each of the three scans. The formats hold no line
    // breaks, so the output is one line.
    EXPECT_EQ(contents(path), "2|1.5;1.5;1.5;|end");
    EXPECT_EQ(edit->exportToFile(&foreign), QUORVEL_E_NOTFOUND);
    // The refused export names the same destination; it must not have emptied or rewritten the
    // file.
    EXPECT_EQ(contents(path), "2|1.5;1.5;1.5;|end");

    // The row format is empty, so only the header "0|" and the footer "|end" remain. A companion
    // wrongly taken from trace a would change the 0.
    VarTable withCompanion = exportRequest(path, b, b1, u"{numCalcChannels}|", u"", u"|end");
    ASSERT_EQ(edit->exportToFile(&withCompanion), S_OK);
    EXPECT_EQ(contents(path), "0||end");

    // The cache serves the service's own database only: a trace of a copy of
    // it, whose trace and subtrace ids are the same, finds nothing there.
    const std::string copy = temp.file("copy");
    std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
    // A second database object with its own directory. Opening the trace there by the id from the
    // first one works because the copy keeps the ids.
    Database* other = open(nullptr, copy, kReadWriteCreate);
    ASSERT_NE(other, nullptr);
    ITrace* copied = nullptr;
    ASSERT_EQ(other->openTrace(a, QUORVEL_OPEN_READ, &copied), S_OK);
    ISubtrace* found = nullptr;
    // Called on the class itself, as the test hands over an open trace. The refusal leaves that
    // trace with the caller, which still releases it below.
    EXPECT_EQ(static_cast<QuorvelEditHS*>(edit)->openSubtrace(a1, &copied, &found), E_INVALIDARG);
    EXPECT_EQ(found, nullptr);
    copied->Release();
    other->Release();
}

// The database in args[0] with a trace open for writing ('a'), the trace
// closed ('b'), the database closed, each when told.
CHILD_MAIN(WriteATraceUntilTold)
{
    TestOwner owner;
    Database* d = OpenDatabase(&owner, args.at(0), kReadWriteCreate);
    ITrace* trace = nullptr;
    // A non-zero exit code is how a child reports a failure; the parent compares the result of
    // wait() with 0.
    if (!d || d->openTrace(u"w", kReadWriteCreate, nullptr, &trace) != S_OK)
        return 1;
    self.tell('a');
    // Blocks until the parent says to go on, so each stage lasts exactly as long as the parent
    // needs to look at it.
    self.hear();
    trace->Release();
    self.tell('b');
    self.hear();
    d->Release();
    return 0;
}

// When told: opening the database in args[0] fails with QUORVEL_E_CANNOTOPEN.
CHILD_MAIN(OpenAfterTheDeletion)
{
    // Waits before it opens anything, so that it starts early but meets the database only after
    // the deletion.
    self.hear();
    TestOwner owner;
    HRESULT hr = S_OK;
    Database* d = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ, &hr);
    // An open that succeeds is released properly and then reported as a failure, because the
    // result is not the expected code.
    if (d)
        d->Release();
    return hr == QUORVEL_E_CANNOTOPEN ? 0 : 1;
}

TEST_F(EditTest, DeleteDatabaseRefusedWhileWrittenThenRemovedByLastUser)
{
    // Both children start before this process opens anything.
    ChildProcess writer(WriteATraceUntilTold, {dir});
    ChildProcess latecomer(OpenAfterTheDeletion, {dir});
    // From here on the other process has a trace open for writing, so the first deletion must be
    // refused.
    ASSERT_EQ(writer.listen(), 'a');
    db = open(QUORVEL_OPEN_READ);
    ASSERT_NE(db, nullptr);
    IQuorvelEdit* edit = service();
    EXPECT_EQ(edit->deleteDatabase(), QUORVEL_E_INUSE);
    writer.say();
    ASSERT_EQ(writer.listen(), 'b');
    // Only the open trace stood in the way. The other process still has the database open, and the
    // deletion is accepted nevertheless; the files stay until the last user is gone.
    EXPECT_EQ(edit->deleteDatabase(), S_OK);
    latecomer.say();
    // The directory still exists at this point, so the failed open comes from the deletion mark
    // and not from missing files.
    EXPECT_EQ(latecomer.wait(), 0);

    releaseService(edit);
    db->Release();
    // Keeps TearDown from releasing the database again.
    db = nullptr;
    // This process has let go, but the writer has not; the directory disappears when that one
    // closes the database as well.
    EXPECT_TRUE(std::filesystem::exists(dir));
    writer.say();
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(EditTest, TraceNamesAndDatabaseStatistics)
{
    openDb();
    IQuorvelEdit* edit = service();
    VarTable names("");
    ASSERT_EQ(edit->getTraceNames(&names), S_OK);
    EXPECT_EQ(names.getName(), "TraceNames");
    // The column exists even without a single trace, so a reader of the table can rely on it.
    EXPECT_EQ(names.findColumn("Traces"), 0);
    EXPECT_EQ(names.rowCount(), 0u);

    VarTable stats("");
    ASSERT_EQ(edit->getDBStatistics(&stats), S_OK);
    EXPECT_EQ(stats.getName(), "DBStatistics");
    const char* columns[] = {"FreePages", "PageSize", "QuorvelVersion", "NumTraces", "Size"};
    // Checks the position as well as the name: the order of the columns is part of the result.
    for (int32_t c = 0; c < 5; ++c)
        EXPECT_EQ(stats.findColumn(columns[c]), c) << columns[c];
    EXPECT_EQ(stats.get(0, "PageSize").ToDouble(), 4096.0);
    EXPECT_EQ(WideCell(stats.get(0, "QuorvelVersion")), u"4.4");
    EXPECT_EQ(stats.get(0, "NumTraces").ToDouble(), 0.0);
    EXPECT_GT(stats.get(0, "Size").ToDouble(), 0.0);

    uint64_t a = 0;
    const uint64_t s = log(u"alpha", DAQStreamScaled, 7, 0, 0, false, &a);
    log(u"beta");
    EXPECT_EQ(traceNames(edit), (std::set<std::u16string>{u"alpha", u"beta"}));
    ASSERT_EQ(edit->getDBStatistics(&stats), S_OK);
    EXPECT_EQ(stats.get(0, "NumTraces").ToDouble(), 2.0);
    const double free = stats.get(0, "FreePages").ToDouble();
    const double size = stats.get(0, "Size").ToDouble();
    EXPECT_GE(size, 1048576.0);
    VarTable request = deleteById({{a, s}});
    ASSERT_EQ(edit->deleteTraces(&request), S_OK);
    ASSERT_EQ(edit->getDBStatistics(&stats), S_OK);
    // Compared with the count just before the deletion, so the test does not depend on how many
    // pages were free to begin with.
    EXPECT_EQ(stats.get(0, "FreePages").ToDouble(), free + 1);
    // Trace alpha had one subtrace and went with it; beta is left.
    EXPECT_EQ(stats.get(0, "NumTraces").ToDouble(), 1.0);

    // A database that was never opened has no statistics.
    auto* closed = new Database(u"/nonexistent", QUORVEL_OPEN_READ, nullptr);
    closed->AddRef();
    IQuorvelEdit* idle = nullptr;
    ASSERT_EQ(QuorvelEditHS::create(closed, nullptr, &idle), S_OK);
    // The service holds its own reference to the database, so the test can give up its own right
    // after create.
    closed->Release();
    VarTable untouched("keep");
    EXPECT_EQ(idle->getDBStatistics(&untouched), E_FAIL);
    // A failed call leaves the caller's table as it was.
    EXPECT_EQ(untouched.getName(), "keep");
    idle->Release();
}

TEST_F(EditTest, TraceStatisticsPerAddressWithReadersReused)
{
    openDb();
    const uint64_t s = log(u"plant", DAQStreamScaled, 7);
    const uint64_t m = log(u"plant", DAQStreamMath, 4);
    IQuorvelEdit* edit = service();

    VarTable request("TraceStatisticsRequest");
    // Row 1 names a trace that does not exist, row 2 the existing one in other case. Row 3 follows
    // them to show that empty rows do not end the request.
    const std::u16string addresses[] = {Address("plant", s, "flow"), Address("ghost", 1, "flow"),
                                        Address("PLANT", s, "FLOW"), Address("plant", m, "temp")};
    for (int32_t r = 0; r < 4; ++r) {
        request.set(r, "Traces", VarData(addresses[r].c_str()));
        // Labels 10 to 13 travel to the matching response rows, but only where the row is
        // answered: row 0 gets 10, rows 1 and 2 get none.
        request.setRowLabel(r, Number(10 + r));
    }
    VarTable response("");
    ASSERT_EQ(edit->getTraceStatistics(&request, &response), S_OK);
    EXPECT_EQ(response.getName(), "TraceStatisticsResponse");
    const char* columns[] = {"Units", "Minimum", "Maximum", "# of Scans", "Scaled"};
    for (int32_t c = 0; c < 5; ++c)
        EXPECT_EQ(response.findColumn(columns[c]), c) << columns[c];

    EXPECT_EQ(response.getRowLabel(0).ToDouble(), 10.0);
    EXPECT_EQ(NarrowCell(response.get(0, "Units")), "l/s");
    EXPECT_EQ(response.get(0, "Minimum").ToDouble(), -2.0);
    EXPECT_EQ(response.get(0, "Maximum").ToDouble(), 200.0);
    EXPECT_EQ(response.get(0, "# of Scans").ToDouble(), 7.0);
    EXPECT_EQ(NarrowCell(response.get(0, "Scaled")), "yes");
    // No such trace: the row stays empty.
    EXPECT_EQ(response.getRowLabel(1).TypeCode(), VD_NULL);
    EXPECT_EQ(response.get(1, "Units").TypeCode(), VD_NULL);
    // Names are case-sensitive: there is no trace "PLANT", and the reader
    // made for row 0 does not answer for it.
    EXPECT_EQ(response.getRowLabel(2).TypeCode(), VD_NULL);
    EXPECT_EQ(response.get(2, "Units").TypeCode(), VD_NULL);
    EXPECT_EQ(response.get(3, "# of Scans").ToDouble(), 4.0);
    EXPECT_EQ(NarrowCell(response.get(3, "Scaled")), "no");

    // The reader made for an address answers it again, whatever happened to
    // its subtrace since; another address of that subtrace opens it anew.
    uint64_t plant = 0;
    ITrace* trace = nullptr;
    // Opened only to learn the trace's id, which the deletion by id needs; it is closed at once so
    // that it does not count as a user.
    ASSERT_EQ(db->openTrace(u"plant", QUORVEL_OPEN_READ, &plant, &trace), S_OK);
    trace->Release();
    VarTable deletion = deleteById({{plant, s}});
    ASSERT_EQ(edit->deleteTraces(&deletion), S_OK);
    VarTable again("TraceStatisticsRequest");
    again.set(0, "Traces", VarData(addresses[0].c_str()));
    again.set(1, "Traces", VarData(Address("plant", s, "temp").c_str()));
    ASSERT_EQ(edit->getTraceStatistics(&again, &response), S_OK);
    // Answered from the reader cached for this exact address, although the subtrace is deleted.
    // The temp address in row 1 has no reader, has to open the subtrace, and stays empty.
    EXPECT_EQ(response.get(0, "# of Scans").ToDouble(), 7.0);
    EXPECT_EQ(response.get(1, "Units").TypeCode(), VD_NULL);
}

// Traces "Lab/x" and "lab/x": a cached reader of one never answers an
// address of the other, which asks for a subtrace it does not have.
TEST_F(EditTest, CachedStatisticsAnswerOnlyTheirOwnTrace)
{
    openDb();
    const uint64_t upper = log(u"Lab/x", DAQStreamScaled, 7);
    const uint64_t lower = log(u"lab/x", DAQStreamScaled, 4);
    // A new service for each pass, so the first starts with an empty cache and the second with
    // just the reader for "Lab/x".
    for (const bool upperFirst : {false, true}) {
        SCOPED_TRACE(upperFirst ? "after a request for Lab/x" : "alone");
        IQuorvelEdit* edit = service();
        VarTable request("TraceStatisticsRequest");
        VarTable response("");
        if (upperFirst) {
            request.set(0, "Traces", VarData(Address("Lab/x", upper, "flow").c_str()));
            ASSERT_EQ(edit->getTraceStatistics(&request, &response), S_OK);
            ASSERT_EQ(response.get(0, "# of Scans").ToDouble(), 7.0);
        }
        // The subtrace id belongs to "Lab/x" but the address says "lab/x". A cache that ignored
        // case would answer with the 7 scans of the other trace.
        request.set(0, "Traces", VarData(Address("lab/x", upper, "flow").c_str()));
        request.set(1, "Traces", VarData(Address("lab/x", lower, "flow").c_str()));
        ASSERT_EQ(edit->getTraceStatistics(&request, &response), S_OK);
        EXPECT_EQ(response.get(0, "Units").TypeCode(), VD_NULL);
        EXPECT_EQ(response.get(0, "# of Scans").TypeCode(), VD_NULL);
        // The correct address of the lower-case trace still gets its own 4 scans, not the cached
        // 7.
        EXPECT_EQ(response.get(1, "# of Scans").ToDouble(), 4.0);
        releaseService(edit);
    }
}

TEST_F(EditTest, OptimizeReportsItsOutcome)
{
    openDb();
    // A subtrace over more than one data file, deleted: the page pool is left
    // far larger than what remains, so the compaction rebuilds the catalogue.
    uint64_t plant = 0;
    // 130520 scans of two floats, 1044160 bytes, handed to the writer in one call.
    const uint64_t big = log(u"plant", DAQStreamScaled, 260 * 502, 0, 0, false, &plant);
    // A small second subtrace keeps the trace alive when the big one is deleted.
    log(u"plant");
    Sink sink;
    IQuorvelEdit* edit = service(&sink);
    VarTable request = deleteById({{plant, big}});
    ASSERT_EQ(edit->deleteTraces(&request), S_OK);
    // The compaction does not stop for cancel.
    sink.onReport = [&] { edit->cancel(); };
    ASSERT_EQ(edit->optimize(), S_OK);
    ASSERT_GE(sink.reports.size(), 2u);
    // Covers the reports before the last one, which is checked on its own below. The bound is
    // written with i + 1 so that it cannot wrap for an empty list.
    for (size_t i = 0; i + 1 < sink.reports.size(); ++i) {
        EXPECT_EQ(sink.reports[i].status, 1) << i;
        EXPECT_EQ(sink.reports[i].description, u"Building data index") << i;
    }
    const Report done = sink.reports.back();
    EXPECT_EQ(done.status, 2);
    EXPECT_EQ(done.complete, 100.0);
    EXPECT_EQ(done.total, 100.0);
    EXPECT_EQ(done.description, u"Operation complete.");
    // The cancel calls were taken note of, although the compaction did not act on them.
    EXPECT_TRUE(static_cast<QuorvelEditHS*>(edit)->exportAborted());
    EXPECT_EQ(sink.names, std::set<std::string>{"ProgressBar"});

    ITrace* open = nullptr;
    // An open trace of this very process is enough to make the compaction refuse.
    ASSERT_EQ(db->openTrace(u"plant", QUORVEL_OPEN_READ, nullptr, &open), S_OK);
    sink.reports.clear();
    EXPECT_EQ(edit->optimize(), QUORVEL_E_INUSE);
    // A refusal gives a single report, without any progress before it.
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].status, 3);
    EXPECT_EQ(sink.reports[0].complete, 0.0);
    EXPECT_EQ(sink.reports[0].total, 1.0);
    EXPECT_EQ(sink.reports[0].description, u"Operation failed: database in use.");
    open->Release();

    auto* closed = new Database(u"/nonexistent", QUORVEL_OPEN_READ, nullptr);
    closed->AddRef();
    IQuorvelEdit* idle = nullptr;
    ASSERT_EQ(QuorvelEditHS::create(closed, &sink, &idle), S_OK);
    closed->Release();
    sink.reports.clear();
    // A database that was not opened has its own error code, and its report carries the plain text
    // without a cause.
    EXPECT_EQ(idle->optimize(), QUORVEL_E_NOTINITIALIZED);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].status, 3);
    EXPECT_EQ(sink.reports[0].description, u"Operation failed.");
    idle->Release();
}

// What the service itself keeps open (the event companion that deleteTraces
// leaves in its cache, the readers and subtraces of statistics and exports)
// it lets go before the compaction looks for users; only other users make
// the compaction refuse.
TEST_F(EditTest, OptimizeLetsGoOfWhatTheServiceHoldsAndRefusesOnlyForOthers)
{
    openDb();
    uint64_t t = 0;
    const uint64_t events = logEvents(u"t");
    // The event subtrace becomes the companion of main; deleting main marks it and leaves it in
    // the service's cache.
    const uint64_t main = log(u"t", DAQStreamScaled, 3, 0, events, false, &t);
    uint64_t p = 0;
    const uint64_t kept = log(u"plant", DAQStreamScaled, 7, 0, 0, false, &p);
    Sink sink;
    IQuorvelEdit* edit = service(&sink);

    VarTable request = deleteById({{t, main}});
    ASSERT_EQ(edit->deleteTraces(&request), S_OK);
    // Works only if the service empties its cache first, as the cached companion would otherwise
    // count as a user.
    EXPECT_EQ(edit->optimize(), S_OK);
    ASSERT_FALSE(sink.reports.empty());
    EXPECT_EQ(sink.reports.back().description, u"Operation complete.");
    // The companion went with the cache, and the trace with its last subtrace.
    EXPECT_EQ(traceNames(edit), (std::set<std::u16string>{u"plant"}));

    VarTable stats("TraceStatisticsRequest");
    stats.set(0, "Traces", VarData(Address("plant", kept, "flow").c_str()));
    VarTable response("");
    // Makes the service hold a reader, and the export below a subtrace, so the next compaction has
    // both to let go of.
    ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
    ASSERT_EQ(response.get(0, "# of Scans").ToDouble(), 7.0);
    const std::string path = temp.file("out.txt");
    VarTable exported = exportRequest(path, p, kept, u"", u"{value[0]};", u"");
    ASSERT_EQ(edit->exportToFile(&exported), S_OK);
    EXPECT_EQ(edit->optimize(), S_OK);
    // What the service needs afterwards it opens anew.
    response = VarTable("");
    ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
    EXPECT_EQ(response.get(0, "# of Scans").ToDouble(), 7.0);
    ASSERT_EQ(edit->exportToFile(&exported), S_OK);
    EXPECT_EQ(contents(path), "1.5;1.5;1.5;1.5;1.5;1.5;1.5;");

    // Other users: a trace of this process, another database object of this
    // process, another process.
    ITrace* held = nullptr;
    ASSERT_EQ(db->openTrace(u"plant", QUORVEL_OPEN_READ, nullptr, &held), S_OK);
    EXPECT_EQ(edit->optimize(), QUORVEL_E_INUSE);
    held->Release();
    TestOwner other;
    // A second database object of the same process counts as another user, even though it is open
    // for reading only.
    Database* second = open(&other, dir, QUORVEL_OPEN_READ);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(edit->optimize(), QUORVEL_E_INUSE);
    second->Release();
    {
        ChildProcess child(KeepOpenUntilTold, {dir});
        ASSERT_EQ(child.listen(), 'x');
        // Fills the cache again, so the refusal is tested while the service holds something
        // itself.
        ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
        sink.reports.clear();
        EXPECT_EQ(edit->optimize(), QUORVEL_E_INUSE);
        ASSERT_EQ(sink.reports.size(), 1u);
        EXPECT_EQ(sink.reports[0].description, u"Operation failed: database in use.");
        child.say();
        EXPECT_EQ(child.wait(), 0);
    }
    // With the other users gone, the service's own cache alone must not stand in the way.
    ASSERT_EQ(edit->getTraceStatistics(&stats, &response), S_OK);
    EXPECT_EQ(edit->optimize(), S_OK);
    EXPECT_EQ(traceNames(edit), (std::set<std::u16string>{u"plant"}));
}

TEST_F(EditTest, ProgressRecordKeepsItsDescription)
{
    openDb();
    Sink sink;
    auto* edit = static_cast<QuorvelEditHS*>(service(&sink));
    edit->reportProgress(1, 4, u"first", 1);
    // A null description keeps the text of the report before, while the numbers are replaced: the
    // second report reads 2 of 4, "first".
    edit->reportProgress(2, 4, nullptr, 1);
    ASSERT_EQ(sink.reports.size(), 2u);
    EXPECT_EQ(sink.reports[1].complete, 2.0);
    EXPECT_EQ(sink.reports[1].total, 4.0);
    EXPECT_EQ(sink.reports[1].description, u"first");

    // Without a sink nothing is reported and the operations run alike.
    auto* quiet = static_cast<QuorvelEditHS*>(service());
    quiet->reportProgress(1, 1, u"x", 2);
    // The service made first is still alive on the same database and holds nothing open there, so
    // it does not make this compaction refuse.
    EXPECT_EQ(quiet->optimize(), S_OK);
    EXPECT_EQ(quiet->cancel(), S_OK);
    EXPECT_TRUE(quiet->exportAborted());
}

} // namespace
