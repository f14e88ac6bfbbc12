// host DATABASE EXPORTFILE: a host program built against the installed tree
// alone (its headers and pkg-config's libraries). It logs a database through
// every writer factory, reads it back through every reader factory and the
// trace service, then runs each edit-service request on it: trace names,
// database and trace statistics, an export to a file whose bytes it checks,
// and deletions by name and by id. Exit status 0 when every check holds; each failed
// check is printed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorvel/daqwriter.h"
#include "quorvel/edit.h"
#include "quorvel/events.h"
#include "quorvel/quorvel.h"
#include "quorvel/rawreader.h"
#include "quorvel/requestformats.h"
#include "quorvel/vexaltrace.h"
#include "quorvel/vqtreader.h"

namespace {

namespace T = QuorvelTables;

// Number of failed checks so far. Expect and Ok add to it and the run goes on, so one run can
// report several failures; main turns any count above zero into exit status 1.
int failures = 0;

void Expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Reports a failed HRESULT with its code and returns whether the call succeeded, so that callers
// can skip what needs the object the call was to deliver. Every success code passes, S_FALSE too;
// the read loops, where the exact code matters, compare with S_OK themselves.
bool Ok(HRESULT hr, const char* what)
{
    if (SUCCEEDED(hr))
        return true;
    std::fprintf(stderr, "FAILED: %s: 0x%08X\n", what, static_cast<unsigned>(hr));
    ++failures;
    return false;
}

// Each byte becomes one UTF-16 unit with no decoding, so the text has to be ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Takes the ANSI string if the value gives one, else cuts each UTF-16 unit to a byte, which keeps
// ASCII only. A value with neither gives an empty string, so a comparison fails instead of reading
// through a null pointer.
std::string Narrow(const VarData& v)
{
    const char* text = nullptr;
    if (v.GetAnsiString(&text))
        return text;
    std::string out;
    if (const WCHAR16* w = v.UnicodeText())
        for (; *w; ++w)
            out.push_back(static_cast<char>(*w));
    return out;
}

VarData U64(uint64_t value)
{
    VarData v;
    v.SetU64(value);
    return v;
}

VarData Number(double value)
{
    VarData v;
    v.SetDouble(value);
    return v;
}

// Keeps what the latest progress report said, so that EditRequests can look at it after
// exportToFile has returned; each report overwrites the one before.
struct Sink : IProgressSink {
    int reports = 0;
    int32_t lastStatus = 0;
    std::string lastDescription;

    // Clears the out pointer before refusing, as COM asks of a failing QueryInterface. No
    // interface is handed out, so callers have to use the pointer they were given.
    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the sink is a local variable of EditRequests: Release must
    // not delete it. It therefore has to outlive the edit object, which is released before the
    // function ends.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT progress(int32_t status, VarTable* bar) override
    {
        ++reports;
        lastStatus = status;
        lastDescription = Narrow(bar->get(0, T::Description));
        return S_OK;
    }
};

constexpr int32_t kCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
// Start time of the scaled, raw and math writers and time of the first event in both event
// subtraces.
const QorTime kT0{3786825600.0, 0.0};

// The ids the database gave to the trace and its five subtraces. Log fills them in; ReadBack and
// EditRequests use them to open, address and delete what was logged.
struct Ids {
    uint64_t trace = 0, scaled = 0, raw = 0, math = 0, events = 0, daqEvents = 0;
};

// Four scans of two channels, 0.5 s apart: p 1.5 .. 4.5 bar, q -1 .. -4 bar.
bool LogScaled(ISubtrace* subtrace)
{
    // The scan writer factories take names and units as char*, to which a string literal does not
    // convert in C++, so the texts are local arrays.
    char p[] = "p", q[] = "q", bar[] = "bar", writer[] = "host", version[] = "1";
    char* names[] = {p, q};
    char* units[] = {bar, bar};
    double times[] = {0.1, 0.1};
    // Declared ranges, one entry for each channel: p 0 to 10, q -10 to 0. They are not worked out
    // from the data: the statistics must later give 0 and 10 for p, although its scans only run
    // from 1.5 to 4.5.
    float mins[] = {0, -10}, maxs[] = {10, 0};
    IDAQWriter* w = nullptr;
    if (!Ok(NewDAQScaledWriter(subtrace, 2, names, units, kT0, 0.5, times, mins, maxs, 0, 0, 0, QorTime{0, 0},
                               writer, version, nullptr, &w),
            "NewDAQScaledWriter"))
        return false;
    // Scans are interleaved: p and q of the first scan, then p and q of the second. The eight
    // floats make four scans, and write takes their size in bytes, here 32.
    const float scans[] = {1.5f, -1, 2.5f, -2, 3.5f, -3, 4.5f, -4};
    const bool ok = Ok(w->write(scans, sizeof scans), "scaled write");
    // The result is kept in ok first, so that the writer is released whether the write succeeded
    // or not.
    w->Release();
    return ok;
}

// Three raw scans of one 16-bit channel, scaled by 0.5 V per count.
bool LogRaw(ISubtrace* subtrace)
{
    // The scaling library's blob: "RVSC", version 1, one channel, slope and
    // offset as f64, little-endian.
    unsigned char blob[12 + 16];
    // The number 0x43535652 lies in little-endian memory as the bytes 52 56 53 43, the letters
    // RVSC. The copies below take the host's own byte order, so this works on a little-endian
    // machine only.
    const uint32_t head[3] = {0x43535652u, 1u, 1u};
    const double slope = 0.5, offset = 0.0;
    std::memcpy(blob, head, sizeof head);
    // Slope goes to bytes 12 to 19 and offset to 20 to 27, which fills the 28 bytes exactly. Byte
    // 12 is no multiple of 8, so the doubles are copied in rather than stored through a double
    // pointer.
    std::memcpy(blob + 12, &slope, 8);
    std::memcpy(blob + 20, &offset, 8);
    char v[] = "v", volt[] = "V", writer[] = "host", version[] = "1";
    char* names[] = {v};
    char* units[] = {volt};
    double times[] = {0.1};
    float mins[] = {-100}, maxs[] = {100};
    IDAQWriter* w = nullptr;
    if (!Ok(NewDAQRawWriter(subtrace, 1, 1, names, units, kT0, 0.5, times, blob, sizeof blob, mins, maxs, 0, 0, 0,
                            QorTime{0, 0}, writer, version, nullptr, &w),
            "NewDAQRawWriter"))
        return false;
    // Counts, not volts: at 0.5 V per count, 10 stands for 5 V and -20 for -10 V. The raw reader
    // must give back these same counts, 6 bytes in all.
    const int16_t scans[] = {10, -20, 30};
    const bool ok = Ok(w->write(scans, sizeof scans), "raw write");
    w->Release();
    return ok;
}

bool LogMath(ISubtrace* subtrace)
{
    char m[] = "m", unit[] = "1", writer[] = "host", version[] = "1";
    char* names[] = {m};
    char* units[] = {unit};
    double times[] = {0.1};
    float mins[] = {0}, maxs[] = {1};
    IDAQWriter* w = nullptr;
    if (!Ok(NewDAQMathWriter(subtrace, 1, names, units, kT0, 0.5, times, mins, maxs, 0, QorTime{0, 0}, writer,
                             version, nullptr, &w),
            "NewDAQMathWriter"))
        return false;
    // With a single channel each float is a whole scan. Both values have exact binary forms, so
    // ReadBack may compare them as doubles with ==.
    const float scans[] = {0.25f, 0.75f};
    const bool ok = Ok(w->write(scans, sizeof scans), "math write");
    w->Release();
    return ok;
}

using EventWriterFactory = HRESULT (*)(ISubtrace*, int32_t, const char**, double, int32_t, double, double,
                                       const char*, const char*, IFlexData*, ILoggableWritable<Quorvel::BitVector>**);

// Two events of three channels: 010, then 111.
bool LogEvents(ISubtrace* subtrace, EventWriterFactory factory, const char* what)
{
    // A channel is known by its position: bit 0 is door, bit 1 pump, bit 2 fan. The count given to
    // the factory and the size of the BitVector below have to agree with this list.
    const char* names[] = {"door", "pump", "fan"};
    ILoggableWritable<Quorvel::BitVector>* w = nullptr;
    if (!Ok(factory(subtrace, 3, names, 0.001, 0, 0, 0, "host", "1", nullptr, &w), what))
        return false;
    // Only bit 1 is set for the first event; the expected 010 relies on a new vector starting with
    // its bits clear.
    Quorvel::BitVector v(3);
    *v.at(1) = 1;
    QorTime t = kT0;
    bool ok = Ok(w->write(&v, &t), "event write");
    *v.at(0) = *v.at(2) = 1;
    // The second event comes one second later and reuses the vector: bit 1 is still set, so adding
    // bits 0 and 2 makes 111.
    t = kT0 + 1.0;
    ok = ok && Ok(w->write(&v, &t), "event write");
    w->Release();
    return ok;
}

// Creates one trace with five subtraces, each filled through a different writer factory, and
// stores their ids. Returns true only if all of it was written, since reading and editing rely on
// every subtrace.
bool Log(IQuorvelDatabase* db, Ids* ids)
{
    ITrace* trace = nullptr;
    if (!Ok(db->openTrace(u"host/pressure", kCreate, &ids->trace, &trace), "openTrace create"))
        return false;
    struct Step {
        uint64_t* id;
        bool (*log)(ISubtrace*);
    };
    // The lambdas capture nothing, so they convert to the plain function pointer in Step. They tie
    // LogEvents to one of the two event factories, which share a signature.
    const Step steps[] = {
        {&ids->scaled, LogScaled},
        {&ids->raw, LogRaw},
        {&ids->math, LogMath},
        {&ids->events, [](ISubtrace* s) { return LogEvents(s, NewBitVectorWriter, "NewBitVectorWriter"); }},
        {&ids->daqEvents, [](ISubtrace* s) { return LogEvents(s, NewDAQEventWriter, "NewDAQEventWriter"); }},
    };
    bool ok = true;
    for (const Step& step : steps) {
        ISubtrace* subtrace = nullptr;
        // After a failure the && keeps newSubtrace from being called, subtrace stays null and the
        // remaining steps do nothing; the trace is still released after the loop.
        ok = ok && Ok(trace->newSubtrace(&subtrace, step.id), "newSubtrace");
        if (subtrace) {
            ok = step.log(subtrace) && ok;
            subtrace->Release();
        }
    }
    trace->Release();
    return ok;
}

using EventReaderFactory = HRESULT (*)(ISubtrace*, ILoggableReadable<Quorvel::BitVector>**);

// Joins the bits of all events in reading order, so 010 and 111 become 010111. This one string
// checks the number of events, their order and their bits; the times are read but not compared.
void ReadEvents(ISubtrace* subtrace, EventReaderFactory factory, const char* what)
{
    ILoggableReadable<Quorvel::BitVector>* r = nullptr;
    if (!Ok(factory(subtrace, &r), what))
        return;
    std::string bits;
    Quorvel::BitVector v;
    QorTime t{};
    // Any result but S_OK ends the loop, so a read that fails midway shows up as a string that is
    // too short.
    while (r->read(&v, &t) == S_OK)
        for (uint16_t i = 0; i < v.size(); ++i)
            bits.push_back(static_cast<char>('0' + *v.at(i)));
    Expect(bits == "010111", what);
    r->Release();
}

// Every reader factory and the trace service on what Log wrote.
void ReadBack(IQuorvelDatabase* db, const Ids& ids, const std::string& dbPath)
{
    ITrace* trace = nullptr;
    // Opens the trace by its id, where Log opened it by name. Without the trace there is nothing
    // to read, and Ok has already counted the failure.
    if (!Ok(db->openTrace(ids.trace, QUORVEL_OPEN_READ, &trace), "openTrace read"))
        return;
    ISubtrace* s = nullptr;
    if (Ok(trace->openSubtrace(ids.raw, &s), "open raw subtrace")) {
        IRawReadable* raw = nullptr;
        if (Ok(NewRawReader(s, &raw), "NewRawReader")) {
            int16_t scans[8] = {};
            uint32_t n = 0;
            // The reader reports bytes, not scans: three 16-bit values make 6, of the 16 the
            // buffer has room for.
            Expect(raw->read(scans, sizeof scans, 0, &n) == S_OK && n == 6 && scans[0] == 10 && scans[1] == -20 &&
                       scans[2] == 30,
                   "raw reader gives the raw scans");
            raw->Release();
        }
        s->Release();
    }
    if (Ok(trace->openSubtrace(ids.math, &s), "open math subtrace")) {
        IVqtReadable* vqt = nullptr;
        if (Ok(NewVqtReader(s, 0, &vqt), "NewVqtReader")) {
            std::vector<double> values;
            IFlexData* value = nullptr;
            int32_t quality = 0;
            QorTime t{};
            while (vqt->read(&value, &quality, &t, 0) == S_OK) {
                double d = 0;
                value->GetF64(&d);
                values.push_back(d);
            }
            Expect(values == std::vector<double>{0.25, 0.75}, "value reader gives the math scans");
            vqt->Release();
        }
        s->Release();
    }
    if (Ok(trace->openSubtrace(ids.events, &s), "open event subtrace")) {
        ReadEvents(s, NewBitVectorReader, "NewBitVectorReader");
        s->Release();
    }
    if (Ok(trace->openSubtrace(ids.daqEvents, &s), "open second event subtrace")) {
        ReadEvents(s, NewDaqEventReader, "NewDaqEventReader");
        s->Release();
    }
    trace->Release();

    char url[96];
    // An address is the trace name, the subtrace id in hexadecimal and the channel name, joined by
    // commas: id 42 would give host/pressure,0x2a,p. Even a full 64-bit id makes only 34
    // characters.
    std::snprintf(url, sizeof url, "host/pressure,0x%llx,p", static_cast<unsigned long long>(ids.scaled));
    IVexalTrace* vexal = nullptr;
    // This service is given the database's path instead of db, so it has to work while the program
    // still has the same database open.
    if (Ok(NewVexalTraceHS(0, Wide(url).c_str(), u"host", Wide(dbPath).c_str(), &vexal), "NewVexalTraceHS")) {
        IVexalTraceQuery* query = nullptr;
        // With zeros here the query must run over the whole channel, as the check below expects
        // all four scans.
        if (Ok(vexal->createQuery(0, 0, 0, &query), "createQuery")) {
            std::vector<double> values;
            VarData value;
            uint64_t time = 0;
            int32_t quality = 0;
            int16_t flags = 0;
            while (query->next(&value, &time, &quality, &flags) == S_OK)
                values.push_back(value.ToDouble());
            Expect(values == std::vector<double>{1.5, 2.5, 3.5, 4.5}, "trace query gives channel p");
            query->Release();
        }
        vexal->Release();
    }
}

// Sends the requests one after the other through a single edit object. The deletions come last, so
// the checks before them see the trace with all five subtraces.
void EditRequests(IQuorvelDatabase* db, const Ids& ids, const std::string& exportPath)
{
    Sink sink;
    IQuorvelEdit* edit = nullptr;
    if (!Ok(NewQuorvelEditHS(db, &sink, &edit), "NewQuorvelEditHS"))
        return;

    // The table starts without a name; the service has to fill in the name as well as the rows,
    // which the getName check tests.
    VarTable names("");
    if (Ok(edit->getTraceNames(&names), "getTraceNames")) {
        Expect(names.getName() == T::TraceNames && names.rowCount() == 1, "one trace in TraceNames");
        Expect(Narrow(names.get(0, T::Traces)) == "host/pressure", "the trace's name");
    }

    VarTable dbStats("");
    if (Ok(edit->getDBStatistics(&dbStats), "getDBStatistics")) {
        Expect(dbStats.getName() == T::DBStatistics, "DBStatistics");
        Expect(dbStats.get(0, T::NumTraces).ToDouble() == 1.0, "one trace counted");
        Expect(dbStats.get(0, T::PageSize).ToDouble() > 0, "a page size");
    }

    char address[96];
    std::snprintf(address, sizeof address, "host/pressure,0x%llx,p", static_cast<unsigned long long>(ids.scaled));
    VarTable statsRequest(T::TraceStatisticsRequest);
    statsRequest.set(0, T::Traces, VarData(Wide(address).c_str()));
    // The label is the caller's own tag for the row. It has to return with the answer, so that a
    // caller who asks for several channels can match them.
    statsRequest.setRowLabel(0, VarData("first"));
    VarTable stats("");
    if (Ok(edit->getTraceStatistics(&statsRequest, &stats), "getTraceStatistics")) {
        Expect(stats.getName() == T::TraceStatisticsResponse, "TraceStatisticsResponse");
        Expect(Narrow(stats.getRowLabel(0)) == "first", "the row label comes back");
        Expect(Narrow(stats.get(0, T::Units)) == "bar", "units of p");
        Expect(stats.get(0, T::NumberOfScans).ToDouble() == 4.0, "four scans of p");
        // The range the writer declared for the channel.
        Expect(stats.get(0, T::Minimum).ToDouble() == 0.0 && stats.get(0, T::Maximum).ToDouble() == 10.0,
               "range of p");
        std::printf("statistics of %s: %s, %G .. %G, scaled %s\n", address, Narrow(stats.get(0, T::Units)).c_str(),
                    stats.get(0, T::Minimum).ToDouble(), stats.get(0, T::Maximum).ToDouble(),
                    Narrow(stats.get(0, T::Scaled)).c_str());
    }

    VarTable request(T::Export);
    request.set(0, T::Destination, VarData(Wide(exportPath).c_str()));
    request.set(0, T::Trace, U64(ids.trace));
    request.set(0, T::Subtrace, U64(ids.scaled));
    // Feeds {delimiter} in the header format only; the row format below spells out its own
    // semicolons.
    request.set(0, T::Delimiter, VarData(u";"));
    for (const char* column : {T::T0Seconds, T::T0Fraction, T::T1Seconds, T::T1Fraction})
        request.set(0, column, Number(0)); // the whole subtrace
    // The repeat runs k over the channels 0 and 1 and writes the quoted piece for each: p[bar];
    // and then q[bar]; which is why the header line ends with a delimiter.
    request.set(0, T::HeaderFormat, VarData(u"{repeat(k,0,{numChannels},\"{name[k]}[{units[k]}]{delimiter}\")}\n"));
    // One line for each scan, with rows counted from 0: the second scan has row 1 and the values
    // 2.5 and -2, which gives 1;2.5;-2.
    request.set(0, T::RowFormat, VarData(u"{row};{value[0]};{value[1]}\n"));
    request.set(0, T::FooterFormat, VarData(u"end\n"));
    if (Ok(edit->exportToFile(&request), "exportToFile")) {
        // Binary mode keeps line ends as they are in the file; on Windows, text mode would hide a
        // carriage return from the comparison.
        std::ifstream in(exportPath, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Expect(bytes == "p[bar];q[bar];\n0;1.5;-1\n1;2.5;-2\n2;3.5;-3\n3;4.5;-4\nend\n", "the export's bytes");
        // The sink keeps only the latest report, so this holds only if the report with status 2
        // was the last one.
        Expect(sink.lastStatus == 2, "the export reported completion");
    }
    // A request that is not of its format is refused.
    VarTable wrong(T::Export);
    // Only the destination is set; the ids, delimiter, time window and formats of the full request
    // above are absent.
    wrong.set(0, T::Destination, VarData(Wide(exportPath).c_str()));
    Expect(edit->exportToFile(&wrong) == E_INVALIDARG, "an incomplete Export request is refused");

    VarTable byName(T::DeleteTracesByName);
    byName.set(0, T::Traces, VarData(u"host/pressure"));
    // Only the trace is addressed by name here; the subtrace is still given by its id.
    byName.set(0, T::Subtraces, U64(ids.raw));
    Ok(edit->deleteTraces(&byName), "deleteTraces by name");
    VarTable byId(T::DeleteTracesByID);
    byId.set(0, T::Traces, U64(ids.trace));
    byId.set(0, T::Subtraces, U64(ids.math));
    // A failed deletion is counted but stops nothing; the list of remaining ids below then shows
    // what is left.
    Ok(edit->deleteTraces(&byId), "deleteTraces by id");
    edit->Release();

    ITrace* trace = nullptr;
    if (Ok(db->openTrace(ids.trace, QUORVEL_OPEN_READ, &trace), "openTrace after deletion")) {
        VarData list;
        if (Ok(trace->getSubtraceIds(&list), "getSubtraceIds")) {
            std::vector<uint64_t> left;
            for (uint32_t i = 0; i < list.Size(); ++i) {
                uint64_t id = 0;
                // An element that holds no 64-bit id is left out, and the comparison below then
                // fails for want of an entry.
                if (list.GetElement(static_cast<int32_t>(i)).GetU64(&id))
                    left.push_back(id);
            }
            std::vector<uint64_t> expected = {ids.scaled, ids.events, ids.daqEvents};
            std::sort(expected.begin(), expected.end()); // the list is in ascending order
            Expect(left == expected, "the raw and math subtraces are gone, the others stay");
        }
        trace->Release();
    }
}

} // namespace

// Exit status 2 means wrong usage; 1 means a failed check, a session that did not open or an
// exception.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: host DATABASE EXPORTFILE\n");
        return 2;
    }
    try {
        IQuorvel* session = nullptr;
        if (!Ok(OpenQuorvel(nullptr, &session), "OpenQuorvel"))
            return 1;
        IQuorvelDatabase* db = nullptr;
        if (Ok(session->openQuorvelDatabase(u"", Wide(argv[1]).c_str(), 0, kCreate, &db), "openQuorvelDatabase")) {
            Ids ids;
            // Log has counted its own failure, so skipping the rest here still ends in exit status
            // 1.
            if (Log(db, &ids)) {
                ReadBack(db, ids, argv[1]);
                EditRequests(db, ids, argv[2]);
            }
            db->Release();
        }
        session->Release();
    } catch (const Exception& e) {
        // Exceptions are reported in the same form as failed HRESULTs. This way out skips the
        // summary line and returns 1 whatever the failure count is.
        std::fprintf(stderr, "FAILED: %s: 0x%08X\n", e.what(), static_cast<unsigned>(e.code()));
        return 1;
    }
    // Both texts get the count as an argument; the second has no place for it, and printf ignores
    // surplus arguments.
    std::printf(failures ? "host: %d checks FAILED\n" : "host: all checks passed\n", failures);
    return failures ? 1 : 0;
}
