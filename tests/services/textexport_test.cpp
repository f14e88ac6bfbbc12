// The text export over subtraces logged by the DAQ writer (scaled) with a
// math and an event companion: templates filled with channel lists, values,
// event states and times, ranges, progress and cancel, and the failures that
// stop it with what the file holds at that moment.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "database/dbtest.h"
#include "foundation/format.h"
#include "foundation/vardata.h"
#include "database/pagewriter.h"
#include "dyndata/requestformats.h"
#include "quorvel/edit.h"
#include "services/quorveledit.h"
#include "zkcom/pqflex.h"
#include "services/textexport.h"
#include "streams/daqwriter.h"
#include "streams/daqwriterarguments.h"
#include "streams/loggablewriter.h"
#include "support/textmode.h"

namespace {

using Quorvel::BitVector;

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
constexpr QorTime kT0{3786825600.0, 0.0};
constexpr double kDeltaT = 0.5;
// Every channel's measurement time is 1 ms; a row's time is its scan's plus
// the first channel's.
constexpr double kShift = 0.001;

// Expected dates and times go through the same local-time formatter that the export's text is
// compared with, so the tests hold in whichever time zone they run.
std::string DateOf(QorTime t)
{
    AString out;
    FormatLocalTime(&out, &t, nullptr, "", 0, false);
    return out.c_str();
}

std::string TimeOf(QorTime t)
{
    AString out;
    FormatLocalTime(&out, &t, "", nullptr, 3, false);
    return out.c_str();
}

// Reads the bytes as stored, with no line-end translation, so a test sees exactly what reached the
// disk. A file that cannot be opened gives an empty string, just like an empty file.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One reportProgress call as the host saw it. The description is never null here: a call without
// one is stored with the text of the last call that had one.
struct Report {
    int32_t complete, total, status;
    std::u16string description;
};

// The fixture is itself the export's host, so a test can look at the opened subtraces and the
// progress after a run and can raise a cancel during it. It owns one reference to each subtrace
// made by newSubtrace and one to each entry in the cache.
class TextExportTest : public DatabaseTest, public ExportHost {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        // The request formats must be registered before a run, because checkRequestFormat looks
        // the format up by name. TearDown takes the registration back.
        VDTRegisterQuorvelFormats();
        db = open();
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(db->openTrace(u"plant", kReadWriteCreate, &traceId, &trace), S_OK);
    }
    void TearDown() override
    {
        // The cache's references and the fixture's own are separate counts on what may be the same
        // subtrace, so both loops are needed. Subtraces go before their trace, and the trace
        // before the database.
        for (auto& [id, s] : cache)
            s->Release();
        for (ISubtrace* s : subtraces)
            s->Release();
        trace->Release();
        db->Release();
        VDTUnregisterQuorvelFormats();
        DatabaseTest::TearDown();
    }

    // ExportHost, as the edit service plays it.
    IQuorvelDatabase* exportDatabase() override { return db; }
    bool checkRequestFormat(const char* formatName, VarTable* request) override
    {
        return VDTCheckFormat(formatName, &request->grid());
    }
    HRESULT openSubtrace(uint64_t id, ITrace** owner, ISubtrace** out) override
    {
        // The key needs the trace's id as well as the subtrace's, so equal subtrace ids in two
        // traces cannot be mixed up.
        uint64_t ownerId = 0;
        if ((*owner)->getId(&ownerId) != S_OK)
            return E_INVALIDARG;
        if (auto it = cache.find({ownerId, id}); it != cache.end()) {
            // The cache keeps its own reference, so the caller gets a new one and can release it
            // without emptying the cache.
            it->second->AddRef();
            *out = it->second;
            return S_OK;
        }
        const HRESULT hr = (*owner)->openSubtrace(id, out);
        // The open gives the caller one reference; the extra AddRef is the cache's and lasts until
        // TearDown. A failed open is not cached, and its code goes back to the export unchanged.
        if (SUCCEEDED(hr)) {
            (*out)->AddRef();
            cache[{ownerId, id}] = *out;
        }
        return hr;
    }
    void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) override
    {
        // A null description means the phase goes on, so the last text is kept and attached to
        // this report too. That lets a test collect the row counts by filtering on "Writing
        // rows...".
        if (description)
            lastDescription = description;
        reports.push_back({complete, total, status, lastDescription});
        // Only a report without a description can cancel, so a new phase that starts at the same
        // count does not. With cancelAt at -1 no row count matches.
        if (!description && complete == cancelAt)
            aborted = true;
    }
    bool exportAborted() override { return aborted; }
    // Nothing else sets the flag back, not even the tests. After a cancelled run, the next one
    // gets to its end only if the export calls this.
    void clearExportAbort() override { aborted = false; }

    // The returned pointer is borrowed: the fixture keeps the reference and releases it in
    // TearDown, so callers must not release it.
    ISubtrace* newSubtrace(uint64_t* id)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, id), S_OK);
        subtraces.push_back(s);
        return s;
    }

    // A DAQ subtrace of streamType whose scan k holds values(k).
    uint64_t logScans(uint16_t streamType, std::vector<const char*> names, std::vector<const char*> units,
                      uint32_t scans, std::vector<float> (*values)(uint32_t), uint64_t mathId = 0,
                      uint64_t eventId = 0)
    {
        uint64_t id = 0;
        ISubtrace* s = newSubtrace(&id);
        const auto n = static_cast<int32_t>(names.size());
        // Each channel has the same measurement time, and the header's delays are running sums of
        // these: two channels give 0.001 and 0.002.
        std::vector<double> times(names.size(), kShift);
        std::vector<float> mins(names.size(), -1000), maxs(names.size(), 1000);
        const unsigned char noScales = 0;
        // The arguments only point into the vectors above, so those must stay alive and unchanged
        // until create has returned. A scan is one float per channel, which makes 8 bytes for two
        // channels.
        const DAQWriterArguments args{.subtrace = s,
                                      .totalNumChannels = n,
                                      .numChannels = n,
                                      .channelNames = const_cast<char**>(names.data()),
                                      .channelUnits = const_cast<char**>(units.data()),
                                      .t0 = kT0,
                                      .deltaT = kDeltaT,
                                      .totalMeasurementTimes = times.data(),
                                      .bytesPerScan = 4 * n,
                                      .scalingInfo = &noScales,
                                      .scalingInfoSize = 1,
                                      .scaledMin = mins.data(),
                                      .scaledMax = maxs.data(),
                                      .streamType = streamType,
                                      .mathSubtraceID = mathId,
                                      .eventSubtraceID = eventId,
                                      .temporary = 0,
                                      .lifespan = {0, 0},
                                      .writerName = "test",
                                      .writerVersion = nullptr,
                                      .extra = nullptr};
        IDAQWriter* w = nullptr;
        EXPECT_EQ(DAQWriter::create(args, &w), S_OK);
        // All scans are joined and written in one call, scan after scan. Six scans of two channels
        // make 12 floats, or 48 bytes.
        std::vector<float> all;
        for (uint32_t k = 0; k < scans; ++k) {
            const std::vector<float> scan = values(k);
            all.insert(all.end(), scan.begin(), scan.end());
        }
        // With no scans the writer is still created but write is not called, which leaves a
        // subtrace with channels and no rows for the empty export.
        if (w && !all.empty()) {
            EXPECT_EQ(w->write(all.data(), uint32_t(all.size() * 4)), S_OK);
        }
        // The writer is released before the id is returned, so no test exports a subtrace while
        // this writer is still open.
        if (w)
            w->Release();
        return id;
    }

    // Event records at the given offsets from kT0.
    uint64_t logEvents(const std::vector<std::pair<double, std::vector<int>>>& records,
                       std::vector<const char*> names = {"flow", "TEMP", "sum", "spare"})
    {
        // The bits of a record follow the order of names, not that of the data channels. The
        // default names are in another order than temp, flow and sum, and spell TEMP in capitals,
        // so the export has to match by name and ignore case.
        uint64_t id = 0;
        ISubtrace* s = newSubtrace(&id);
        ILoggableWritable<BitVector>* w = nullptr;
        EXPECT_EQ(LoggableWriter<BitVector>::create(s, int32_t(names.size()), names.data(), 0.001, 0, 0, 0, "test",
                                                    "1", nullptr, &w),
                  S_OK);
        for (const auto& [offset, bits] : records) {
            BitVector v(uint16_t(bits.size()));
            for (size_t i = 0; i < bits.size(); ++i)
                *v.at(uint16_t(i)) = uint8_t(bits[i]);
            const QorTime t = kT0 + offset;
            EXPECT_EQ(w->write(&v, &t), S_OK);
        }
        if (w)
            w->Release();
        return id;
    }

    // Channels temp and flow, scan k = {k, 10 + k / 2}.
    uint64_t logMain(uint32_t scans, uint64_t mathId = 0, uint64_t eventId = 0)
    {
        // The steps are halves, which a float holds exactly, so the values print without rounding
        // digits: scan 5 is 5 and 12.5.
        return logScans(DAQStreamScaled, {"temp", "flow"}, {"C", "l/s"}, scans,
                        [](uint32_t k) { return std::vector<float>{float(k), 10 + k * 0.5f}; }, mathId, eventId);
    }

    // Builds a complete, valid request; tests for refusals change one thing in it. Leaving both
    // times at zero exports the whole subtrace.
    VarTable request(uint64_t subtrace, const std::string& path, const char16_t* header, const char16_t* row,
                     const char16_t* footer, QorTime from = {0, 0}, QorTime to = {0, 0})
    {
        VarTable r("Export");
        r.set(0, "Destination", VarData(Wide(path).c_str()));
        VarData v;
        v.SetU64(traceId);
        r.set(0, "Trace", v);
        v.SetU64(subtrace);
        r.set(0, "Subtrace", v);
        r.set(0, "Delimiter", VarData(u"\t"));
        // A time travels as two doubles, seconds and fraction, because a single double of this
        // size would lose the finer digits.
        const double numbers[4] = {from.seconds, from.fraction, to.seconds, to.fraction};
        const char* names[4] = {"T0Seconds", "T0Fraction", "T1Seconds", "T1Fraction"};
        for (int i = 0; i < 4; ++i) {
            v.SetDouble(numbers[i]);
            r.set(0, names[i], v);
        }
        r.set(0, "HeaderFormat", VarData(header));
        r.set(0, "RowFormat", VarData(row));
        r.set(0, "FooterFormat", VarData(footer));
        return r;
    }

    // Each run gets a new TextExport, so whatever carries over from one run to the next is in this
    // fixture: the cache, the reports and the abort flag.
    HRESULT run(VarTable& r) { return TextExport(this).exportToFile(&r); }

    // Wants description and status in the same report, since a text alone does not show that the
    // export ended with that status.
    bool reported(const std::u16string& description, int32_t status) const
    {
        for (const Report& r : reports)
            if (r.description == description && r.status == status)
                return true;
        return false;
    }

    Database* db = nullptr;
    ITrace* trace = nullptr;
    uint64_t traceId = 0;
    std::vector<ISubtrace*> subtraces;
    // By trace id and subtrace id, as the edit service keeps it.
    std::map<std::pair<uint64_t, uint64_t>, ISubtrace*> cache;
    // Grows over all runs of a test; a test that runs more than one export clears it before it
    // looks at a single run.
    std::vector<Report> reports;
    std::u16string lastDescription;
    int32_t cancelAt = -1;
    bool aborted = false;
};

TEST_F(TextExportTest, WholeSubtraceWithCompanionsFillsHeaderRowsAndFooter)
{
    // One math scan fewer than main scans: the last row's math value is empty.
    const uint64_t math = logScans(DAQStreamMath, {"sum"}, {"x"}, 5,
                                   [](uint32_t k) { return std::vector<float>{100.0f + float(k)}; });
    // Two records between the scans at 1.0 and 1.5 go to two rows, one each.
    const uint64_t events =
        logEvents({{0.0, {1, 0, 0, 0}}, {1.0, {0, 1, 1, 0}}, {1.1, {1, 1, 0, 0}}, {1.2, {0, 0, 1, 1}}});
    // The companions are logged first because the main subtrace stores their ids when it is
    // created.
    const uint64_t main = logMain(6, math, events);

    const std::string path = temp.file("out.txt");
    // The template's {numChannels} counts both streams, 2 logged and 1 math, so the repeat runs
    // over temp, flow and sum. In the row template the events run to index 3, one past the last
    // channel.
    VarTable r = request(main, path,
                         u"{repeat(k,0,{numChannels},\"{name[k]}[{units[k]}]@{delay[k]}{delimiter}\")}\n"
                         u"rows={rows} n={numChannels} reg={numRegChannels} calc={numCalcChannels} dt={deltaT}\n"
                         u"{startDate} {startTime} - {endDate} {endTime}\n",
                         u"{row};{timeOffset};{repeat(k,0,{numChannels},\"{value[k]}|\")};"
                         u"{repeat(k,0,4,\"{event[k]}\")};{date} {time}\n",
                         u"end {rows}");
    ASSERT_EQ(run(r), S_OK);

    // The header's end time is the start of the last scan, 5 * 0.5 = 2.5 s after kT0. Unlike the
    // row times, it leaves out the 1 ms of the first channel.
    const QorTime last = kT0 + 5 * kDeltaT;
    // The delay adds up within one stream: temp is 0.001 and flow 0.001 + 0.001, while sum begins
    // again at 0.001 because it is the first channel of the math stream.
    std::string expected = "temp[C]@0.001\tflow[l/s]@0.002\tsum[x]@0.001\t\n"
                           "rows=6 n=3 reg=2 calc=1 dt=0.5\n" +
                           DateOf(kT0) + " " + TimeOf(kT0) + " - " + DateOf(last) + " " + TimeOf(last) + "\n";
    // The last field shows the events of temp, flow, sum and index 3. Row 1 has no new record and
    // keeps row 0's state. Row 2 takes the record at 1.0, where TEMP and sum are set, giving 1010.
    // Rows 3 and 4 take those at 1.1 and 1.2, and row 5 keeps the last. The spare bit set at 1.2
    // belongs to no data channel, so index 3 stays 0.
    const char* rows[6] = {"0;0;0|10|100|;0100", "1;0.5;1|10.5|101|;0100", "2;1;2|11|102|;1010",
                           "3;1.5;3|11.5|103|;1100", "4;2;4|12|104|;0010", "5;2.5;5|12.5||;0010"};
    for (int k = 0; k < 6; ++k) {
        const QorTime t = kT0 + (k * kDeltaT + kShift);
        expected += std::string(rows[k]) + ";" + DateOf(t) + " " + TimeOf(t) + "\n";
    }
    expected += "end 6";
    // The expected text is converted to the line ends that the platform's text mode writes, since
    // Contents does not translate them back.
    EXPECT_EQ(Contents(path), TextModeBytes(expected));

    // The export's readers are gone; its subtraces stay in the service's cache.
    EXPECT_EQ(cache.size(), 3u);
    const std::vector<std::u16string> steps = {u"Preparing to export...", u"Initializing variables...",
                                               u"Writing header...",      u"Writing rows...",
                                               u"Writing footer...",      u"Operation complete."};
    // Six rows are too few for a report in between, so each phase reports once. This must be an
    // ASSERT, because the loop below indexes reports by the steps' count.
    ASSERT_EQ(reports.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(reports[i].description, steps[i]);
    EXPECT_EQ(reports.back().status, 2);
    EXPECT_EQ(reports.back().complete, 6);
    EXPECT_EQ(reports.back().total, 6);
}

TEST_F(TextExportTest, RangesChooseTheScansAtOrBeforeTheirStart)
{
    const uint64_t main = logMain(6);
    const std::string path = temp.file("range.txt");
    // Scans lie 0.5 s apart from kT0. A start at 0.75 falls back to scan 1 at 0.5, and an end at
    // 2.0 hits scan 4. In the last case the start is scan 4 and the end, 1.7, falls back to scan
    // 3, so no row is written. A limit's fraction may be 1 or more; only the sum with the seconds
    // counts.
    struct Case {
        QorTime from, to;
        const char* rows;
        const char* body;
    } cases[] = {
        // Between scans 1 and 2: the first row is scan 1, the last scan 4.
        {{kT0.seconds + 0.75, 0}, {kT0.seconds, 2.0}, "3", "0:1/1:2/2:3/3:4/"},
        // Before the first scan and past the last: the whole subtrace.
        {{kT0.seconds - 10, 0}, {kT0.seconds + 100, 0.5}, "6", "0:0/1:1/2:2/3:3/4:4/5:5/"},
        // Ends before it starts: no row at all.
        {{kT0.seconds + 2, 0}, {kT0.seconds + 1, 0.7}, "1", ""},
    };
    for (const Case& c : cases) {
        // The row number counts from 0 within the range, while the value is the scan's own number,
        // so "0:1/" is the first row, holding scan 1.
        VarTable r = request(main, path, u"{rows}|{numCalcChannels}|", u"{row}:{value[0]}/", u"|end",
                             c.from, c.to);
        ASSERT_EQ(run(r), S_OK);
        EXPECT_EQ(Contents(path), std::string(c.rows) + "|0|" + c.body + "|end");
    }
}

TEST_F(TextExportTest, DataChannelMissingFromTheEventStreamFailsTheRows)
{
    // The event stream knows only temp, while the main stream also has flow. The mismatch is found
    // when the rows begin, so the header is already in the file and the footer never follows.
    const uint64_t events = logEvents({{0.0, {1}}}, {"temp"});
    const uint64_t main = logMain(2, 0, events);
    const std::string path = temp.file("noflow.txt");
    VarTable r = request(main, path, u"H", u"r", u"F");
    EXPECT_EQ(run(r), E_INVALIDARG);
    EXPECT_EQ(Contents(path), "H");
}

// Without event companion every event of a data channel reads 0.
TEST_F(TextExportTest, RowEventsAreZeroWithoutEventCompanion)
{
    const uint64_t main = logMain(2);
    const std::string path = temp.file("ev.txt");
    // There are two channels, so index 2 names none and prints nothing: each row is two zeros and
    // the dot, not three zeros.
    VarTable r = request(main, path, u"", u"{event[0]}{event[1]}{event[2]}.", u"");
    ASSERT_EQ(run(r), S_OK);
    EXPECT_EQ(Contents(path), "00.00.");
}

TEST_F(TextExportTest, TemplateErrorsStopWithWhatWasWrittenBefore)
{
    const uint64_t main = logMain(2);
    const std::string path = temp.file("bad.txt");
    // The first two cases fail in the header, by an unknown variable and by a missing closing
    // brace, so nothing is written. In the third the header has become "H2" before the row's
    // repeat bounds turn out not to be numbers. In the last, both rows are out before the footer
    // fails.
    struct Case {
        const char16_t *header, *row, *footer;
        const char* written;
    } cases[] = {
        {u"{nosuch}", u"r", u"f", ""},
        {u"{name[0]", u"r", u"f", ""},
        {u"H{numChannels}", u"{repeat(k,0,x,y)}", u"f", "H2"},
        {u"H", u"{value[0]}.", u"{value[0]}", "H0.1."}, // row variables are not the footer's
    };
    for (const Case& c : cases) {
        reports.clear();
        VarTable r = request(main, path, c.header, c.row, c.footer);
        EXPECT_EQ(run(r), E_INVALIDARG);
        EXPECT_EQ(Contents(path), c.written);
        EXPECT_FALSE(reported(u"Operation complete.", 2));
    }
}

TEST_F(TextExportTest, RequestsRefusedBeforeOrAfterTheFileIsOpened)
{
    const uint64_t main = logMain(2);
    const std::string kept = temp.file("kept.txt");
    // The old text is the probe: opening the file for writing would empty it, so finding "old"
    // afterwards shows that the export never got that far.
    std::ofstream(kept) << "old";

    VarTable wrongName = request(main, kept, u"h", u"r", u"f");
    wrongName.setName("Exports");
    VarTable relative = request(main, "out.txt", u"h", u"r", u"f");
    // A drive letter makes a path absolute on Windows alone (kept, in the
    // temporary folder, has one there); a root without a drive is no
    // absolute path there.
#ifdef _WIN32
    VarTable drive = request(main, "\\out.txt", u"h", u"r", u"f");
#else
    VarTable drive = request(main, "C:\\out.txt", u"h", u"r", u"f");
#endif
    VarTable tooShort = request(main, "/ab", u"h", u"r", u"f");
    // A template the C locale cannot write is refused, not written empty
    // (neither platform's "C" locale has the euro sign; Windows' writes the
    // degree sign).
    VarTable unwritable = request(main, kept, u"h", u"{value[0]} \u20ac", u"f");
    // A start time that is not a number has no place among the scans, so it is refused with the
    // other bad requests.
    VarTable noNumber = request(main, kept, u"h", u"r", u"f", {std::nan(""), 0});
    for (VarTable* r : {&wrongName, &relative, &drive, &tooShort, &unwritable, &noNumber}) {
        reports.clear();
        EXPECT_EQ(run(*r), E_INVALIDARG);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().description, u"Preparing to export...");
        // A single report means that the request was turned down in the preparing phase, before
        // the variables were set up.
        EXPECT_EQ(reports.size(), 1u);
    }
    EXPECT_EQ(Contents(kept), "old");
    // A relative destination must not end up in the working directory of the process either.
    EXPECT_FALSE(std::filesystem::exists("out.txt"));

    // Nor is it touched when the trace, the subtrace or its readers cannot
    // be had.
    const uint64_t events = logEvents({{0.0, {1, 0, 0, 0}}});
    // These requests are well formed, so they pass the first checks and fail only when something
    // is opened. That comes before the destination is touched, and the code of the failed open
    // reaches the caller.
    VarTable missingSubtrace = request(main + 1000, kept, u"h", u"r", u"f");
    VarTable missingTrace = request(main, kept, u"h", u"r", u"f");
    VarData noTrace;
    noTrace.SetU64(traceId + 1000);
    missingTrace.set(0, "Trace", noTrace);
    // An event subtrace exists and opens, but it holds event records instead of scans, so it
    // cannot supply the rows.
    VarTable eventMain = request(events, kept, u"h", u"r", u"f");
    struct Case {
        const char* what;
        VarTable* request;
        HRESULT expected;
    } cases[] = {
        {"missing subtrace", &missingSubtrace, QUORVEL_E_NOTFOUND},
        {"missing trace", &missingTrace, QUORVEL_E_NOTFOUND},
        {"event subtrace as main subtrace", &eventMain, QUORVEL_E_BADSTREAMTYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(*c.request), c.expected);
        EXPECT_EQ(Contents(kept), "old");
    }
    // A request that can run writes it.
    VarTable good = request(main, kept, u"h", u"", u"f");
    ASSERT_EQ(run(good), S_OK);
    EXPECT_EQ(Contents(kept), "hf");
}

TEST_F(TextExportTest, ProgressEvery500RowsAndCancelEndsAfterTheCurrentRow)
{
    const uint64_t main = logMain(1203);
    const std::string path = temp.file("long.txt");
    VarTable r = request(main, path, u"", u"x", u"F");

    // The flag goes up during the report made at 1000 rows. The export then stops the rows but
    // still writes the footer and returns S_OK, so a cancel is not a failure; the total stays
    // 1203.
    cancelAt = 1000;
    ASSERT_EQ(run(r), S_OK);
    EXPECT_EQ(Contents(path), std::string(1000, 'x') + "F");
    std::vector<int32_t> rowReports;
    for (const Report& p : reports)
        if (p.description == u"Writing rows...")
            rowReports.push_back(p.complete);
    // The 0 is the start of the phase. The next report would come at 1500, past the end in a full
    // run too.
    EXPECT_EQ(rowReports, (std::vector<int32_t>{0, 500, 1000}));
    EXPECT_EQ(reports.back().description, u"Operation complete.");
    EXPECT_EQ(reports.back().status, 2);
    EXPECT_EQ(reports.back().total, 1203);

    // The next export of the same service runs to its end.
    reports.clear();
    // Only the trigger is reset here; the abort flag is left for the export to clear.
    cancelAt = -1;
    ASSERT_EQ(run(r), S_OK);
    EXPECT_EQ(Contents(path), std::string(1203, 'x') + "F");
}

// The client's sink cancels through the service while the rows run.
class CancellingSink : public IProgressSink {
public:
    // Offers no interface, and sets the result to null, as COM asks of a QueryInterface that
    // fails.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on the test's stack, so the counts do nothing and Release must not delete it.
    // It has to outlive the service that was given it.
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL progress(int32_t status, VarTable* bar) override
    {
        // The cancel comes from inside the service's own progress call, so the service must accept
        // it while its export is still running. Before the test has set edit, reports are only
        // noted.
        if (status == 1 && bar->get(0, "Complete").ToDouble() == 500 && edit)
            edit->cancel();
        last = status;
        return S_OK;
    }
    // A borrowed pointer with no reference of its own. The test sets it after the service is
    // created and clears it before the release.
    IQuorvelEdit* edit = nullptr;
    int32_t last = 0;
};

TEST_F(TextExportTest, CancelFromTheSinkOfTheEditServiceEndsAfterRow500)
{
    const uint64_t main = logMain(700);
    CancellingSink sink;
    IQuorvelEdit* edit = nullptr;
    ASSERT_EQ(QuorvelEditHS::create(db, &sink, &edit), S_OK);
    // The service needs the sink to be created, so the sink can learn of the service only
    // afterwards.
    sink.edit = edit;
    const std::string path = temp.file("cancel.txt");
    VarTable r = request(main, path, u"", u"x", u"F");
    // EXPECT instead of ASSERT here, so that a failure still reaches the release of the service
    // below.
    EXPECT_EQ(edit->exportToFile(&r), S_OK);
    EXPECT_EQ(Contents(path), std::string(500, 'x') + "F");
    EXPECT_EQ(sink.last, 2);
    sink.edit = nullptr;
    edit->Release();
}

TEST_F(TextExportTest, AFailedWriteFailsTheExport)
{
    const uint64_t main = logMain(3);
    // On Linux this device accepts an open but fails writes as if the disk were full. With so
    // little text, a buffered file may show the error only when it is flushed or closed, and it
    // must still fail the export.
    VarTable r = request(main, "/dev/full", u"header", u"row", u"footer");
    EXPECT_EQ(run(r), STG_E_MEDIUMFULL);
    EXPECT_FALSE(reported(u"Operation complete.", 2));
}

TEST_F(TextExportTest, EmptySubtraceWritesHeaderAndFooterOnly)
{
    const uint64_t main = logMain(0);
    const std::string path = temp.file("empty.txt");
    // With no scans, {rows} is 0 and the row template is not used.
    VarTable r = request(main, path, u"H{rows}", u"r", u"F");
    ASSERT_EQ(run(r), S_OK);
    EXPECT_EQ(Contents(path), "H0F");
}

// An attribute set whose per-channel lists are shorter than its channel
// count is refused, not read past.
TEST_F(TextExportTest, ChannelListsShorterThanTheChannelCountFail)
{
    auto number = [](IFlexDataPtr& set, const char* name, double v) {
        IFlexDataPtr value;
        value.Attach(new CPqFlex);
        value->SetF64(v);
        set.SetAttribute(name, value.Get());
    };
    auto integer = [](IFlexDataPtr& set, const char* name, int32_t v) {
        IFlexDataPtr value;
        value.Attach(new CPqFlex(v));
        set.SetAttribute(name, value.Get());
    };
    // The set is built by hand, without the writer's arguments, so that one list can disagree with
    // the channel count. The other values fit two channels, such as 8 bytes per scan.
    IFlexDataPtr set;
    set.Attach(new CPqFlex);
    set->SetF64(1.0);
    integer(set, "totalNumChannels", 2);
    integer(set, "numChannels", 2);
    integer(set, "bytesPerScan", 8);
    number(set, "deltaT", kDeltaT);
    number(set, "t0Seconds", kT0.seconds);
    number(set, "t0Fraction", kT0.fraction);
    number(set, "mathSubtraceID", 0);
    number(set, "eventSubtraceID", 0);
    char a[] = "a", b[] = "b";
    char* names[2] = {a, b};
    IFlexDataPtr list;
    list.Attach(new CPqFlex);
    list.SetStringArray(names, 2);
    set.SetAttribute("channelNames", list.Get());
    set.SetAttribute("channelUnits", list.Get());
    IFlexDataPtr times;
    times.Attach(new CPqFlex);
    const double one[1] = {kShift};
    // The short list: one measurement time for two channels, while the names and units have two
    // entries each.
    const int32_t dims[1] = {1};
    times.SetScalarArray(FlexF64, 1, dims, 1, one);
    set.SetAttribute("totalMeasurementTimes", times.Get());

    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    PageWriter pages;
    const QorTime lifespan{0, 0};
    // Writes the attribute set straight to the subtrace, with no DAQ writer and no scans.
    pages.initialize(s, &kT0, DAQStreamScaled, &lifespan, set.Get());

    const std::string path = temp.file("short.txt");
    // The header asks for the second delay, the entry the list lacks. An export that went by the
    // channel count would read beyond the array.
    VarTable r = request(id, path, u"{delay[1]}", u"r", u"f");
    EXPECT_EQ(run(r), E_FAIL);
    EXPECT_EQ(Contents(path), "");
}

// A channel name that holds a NUL (a damaged store) is written whole, the
// rest of its row and the row's line end included.
TEST_F(TextExportTest, AChannelNameWithANulIsWrittenWhole)
{
    char a[] = "a", c[] = "c", unit[] = "V";
    char* names[2] = {a, c};
    char* units[2] = {unit, unit};
    const double times[2] = {kShift, kShift};
    const float limits[2] = {0, 1};
    const unsigned char noScales = 0;
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    const DAQWriterArguments args{.subtrace = s, .totalNumChannels = 2, .numChannels = 2, .channelNames = names,
                                  .channelUnits = units, .t0 = kT0, .deltaT = kDeltaT,
                                  .totalMeasurementTimes = times, .bytesPerScan = 8, .scalingInfo = &noScales,
                                  .scalingInfoSize = 0, .scaledMin = limits, .scaledMax = limits,
                                  .streamType = DAQStreamScaled, .mathSubtraceID = 0, .eventSubtraceID = 0,
                                  .temporary = 0, .lifespan = {0, 0}, .writerName = nullptr,
                                  .writerVersion = nullptr, .extra = nullptr};
    // Starts from a sound set, so that the channel names replaced below are the only damaged part.
    const IFlexDataPtr set = BuildDAQAttributeSet(args);
    // Two names, "a", NUL, "b" and "c", as the list form stores them.
    const uint8_t list[] = {0, 0, 0, 2, 0, 0, 0, 3, 'a', 0, 'b', 0, 0, 0, 1, 'c'};
    IFlexDataPtr damaged;
    damaged.Attach(new CPqFlex);
    const int32_t dims[1] = {int32_t(sizeof list)};
    damaged.SetScalarArray(FlexU8, 1, dims, dims[0], list);
    // Replaces the list built from the char pointers. Those end at the first NUL and could not
    // carry such a name, so the list goes in as raw bytes.
    set.SetAttribute("channelNames", damaged.Get());
    PageWriter pages;
    const QorTime lifespan{0, 0};
    pages.initialize(s, &kT0, DAQStreamScaled, &lifespan, set.Get());

    // Not "nul.txt": Windows takes that for its null device.
    const std::string path = temp.file("withnul.txt");
    VarTable r = request(id, path, u"{name[0]}{delimiter}{name[1]}\n", u"r", u"F");
    ASSERT_EQ(run(r), S_OK);
    // The length 7 is needed because a string built from the literal alone would stop at the NUL.
    // It counts a, NUL, b, tab, c, line feed and F.
    EXPECT_EQ(Contents(path), TextModeBytes(std::string("a\0b\tc\nF", 7)));
}

TEST(CompareEventTime, WithinPrecisionIsEqualElseByOrder)
{
    // The result tells where t lies relative to the event: 1 if t is later, -1 if it is earlier, 0
    // if they differ by no more than the precision. Against 100.25 it gives 1 and against 101.0 it
    // gives -1, but 100.1 with a precision of 0.5 is only 0.4 away and counts as equal.
    const QorTime t{100, 0.5};
    struct Case {
        QorTime e;
        double precision;
        int32_t expected;
    } cases[] = {
        {{100, 0.5}, 0, 0},    {{100, 0.4995}, 0.001, 0}, {{100, 0.5005}, 0.001, 0},
        {{100, 0.25}, 0.001, 1}, {{101, 0.0}, 0.001, -1},   {{100, 0.1}, 0.5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareEventTime(t, c.e, c.precision), c.expected) << c.e.seconds << " " << c.e.fraction;
}

} // namespace
