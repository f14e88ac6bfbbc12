/*
 * Exports the scans of one subtrace as text through three templates: header, row and footer.
 * exportToFile fixes the order: prepareExport checks the request, opens the readers and then the
 * file; setExportVariables fills the header variables and estimates the row count; writeRows walks
 * the main reader with the math and event readers beside it; the footer and a final flush end the
 * file. The stages share the readers, the templates and the file as members, so none of the later
 * ones works before prepareExport has succeeded. Failures inside the stages are thrown as
 * Exception.
 */
#include "services/textexport.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/vardata.h"
#include "platform/fileops.h"
#include "platform/systime.h"
#include "platform/text.h"
#include "streams/daqvqtreader.h"
#include "streams/loggablereader.h"

namespace {

constexpr const char* kPrepare = "Export::prepareExport";
constexpr uint16_t kRawStream = 2;
constexpr uint16_t kMathStream = 4;
constexpr int32_t kProgressEvery = 500;

// The narrow form of a request text. One that does not convert would be
// written as an empty text; it is refused instead, so that no template or
// delimiter is dropped without a word.
std::string NarrowCell(VarTable* request, const char* column)
{
    const VarData cell = request->get(0, column);
    const WCHAR16* text = cell.UnicodeText();
    // A cell without text counts as empty and is not an error.
    if (!text)
        return std::string();
    std::optional<std::string> narrow = Utf16ToMultiByte(text, WideLength(text));
    if (!narrow)
        throw Exception(kPrepare, E_INVALIDARG);
    return *narrow;
}

double NumberCell(VarTable* request, const char* column) { return request->get(0, column).ToDouble(); }

// Numbers become text as table cells do ("%G").
AString NumberText(double value)
{
    VarData v;
    v.SetDouble(value);
    v.ChangeTypeIfDifferent(VD_ANSISTRING);
    const char* text = "";
    if (!v.GetAnsiString(&text))
        text = "";
    return AString(text);
}

AString DateText(const QorTime& t)
{
    AString out;
    FormatLocalTime(&out, &t, nullptr, "", 0, false);
    return out;
}

AString TimeText(const QorTime& t)
{
    AString out;
    FormatLocalTime(&out, &t, "", nullptr, 3, false);
    return out;
}

double Seconds(const QorTime& d) { return d.seconds + d.fraction; }

// An absolute path in the system's form (from "/" on Linux, a drive or a
// network path on Windows) of at least 4 characters.
bool IsAbsoluteDestination(const std::string& path) { return path.size() >= 4 && IsAbsolutePath(path); }

// A truncation to i32 that saturates: a range of more rows than that, or an
// interval of 0, would otherwise be undefined.
int32_t TruncateRows(double rows)
{
    // NaN comes from 0 / 0, an empty range with an interval of 0. Otherwise the fraction is cut
    // off: 20.9 becomes 20, and -0.5 becomes 0.
    if (std::isnan(rows))
        return 0;
    if (rows >= 2147483647.0)
        return INT32_MAX;
    if (rows <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(rows);
}

// Element i of an attribute's per-channel list; a list shorter than the
// channel count is an attribute set that contradicts itself.
template <class T>
const T& ChannelElement(const std::vector<T>& list, size_t i, const char* context)
{
    if (i >= list.size())
        throw Exception(context, E_FAIL);
    return list[i];
}

int32_t I32Attribute(const DAQAttributes& source, const char* name)
{
    IFlexDataPtr value;
    return source.getAttribute(&value, name)->GetI32();
}

double F64Attribute(const DAQAttributes& source, const char* name)
{
    IFlexDataPtr value;
    return source.getAttribute(&value, name)->GetF64();
}

// The end of the data answers QUORVEL_E_NODATA; every other failure is a
// failure of the export, not an end of its rows.
bool ReadValue(IVqtReadable* reader, std::vector<float>* values, QorTime* time)
{
    IFlexData* value = nullptr;
    int32_t quality = 0;
    const HRESULT hr = reader->read(&value, &quality, time, 0);
    if (hr == QUORVEL_E_NODATA)
        return false;
    if (FAILED(hr))
        throw Exception("IVqtReadable::read", hr);
    IFlexDataPtr(value).GetFloatVector(*values);
    return true;
}

void Seek(IVqtReadable* reader, QorTime t)
{
    // QUORVEL_E_NODATA is let through: the read that follows then decides whether there are rows.
    const HRESULT hr = reader->seek(t);
    if (FAILED(hr) && hr != QUORVEL_E_NODATA)
        throw Exception("IVqtReadable::seek", hr);
}

} // namespace

// Gives 0 when row time t and event time e lie within precision, 1 when the event is earlier and
// -1 when it is still to come. With precision 0.01 and t = 5.000, an event at 5.005 gives 0, one
// at 4.5 gives 1 and one at 5.2 gives -1; writeRows takes the event for 0 and 1.
int32_t CompareEventTime(QorTime t, QorTime e, double precision)
{
    if (std::fabs(Seconds(t - e)) <= precision)
        return 0;
    return e < t ? 1 : -1;
}

TextExport::TextExport(ExportHost* host) : host_(host) {}

TextExport::~TextExport() = default;

HRESULT TextExport::exportToFile(VarTable* request)
{
    return InterfaceCall([&] {
        if (!host_ || !request)
            return E_INVALIDARG;
        host_->clearExportAbort();
        host_->reportProgress(0, 1, u"Preparing to export...", 1);
        prepareExport(request);
        VariableMap header;
        host_->reportProgress(0, 1, u"Initializing variables...", 1);
        const int32_t rows = setExportVariables(request, &header);
        host_->reportProgress(0, rows, u"Writing header...", 1);
        writeTemplate(headerFormat_, header);
        host_->reportProgress(0, rows, u"Writing rows...", 1);
        // Returns normally on an abort too, so the footer and the flush still follow.
        writeRows(request, header, rows);
        host_->reportProgress(rows, rows, u"Writing footer...", 1);
        writeTemplate(footerFormat_, header);
        finishFile();
        host_->reportProgress(rows, rows, u"Operation complete.", 2);
        return S_OK;
    });
}

// Sets up the members that the later stages use. Pointers that must outlast a step are attached to
// holders as soon as they are known to be good, so a later throw gives them back.
void TextExport::prepareExport(VarTable* request)
{
    if (!host_->checkRequestFormat("Export", request))
        throw Exception(kPrepare, E_INVALIDARG);
    const std::string destination = NarrowCell(request, "Destination");
    delimiter_ = NarrowCell(request, "Delimiter");
    headerFormat_ = NarrowCell(request, "HeaderFormat");
    rowFormat_ = NarrowCell(request, "RowFormat");
    footerFormat_ = NarrowCell(request, "FooterFormat");
    // A range of no number would reach the readers' seeks and the row count.
    for (const char* column : {"T0Seconds", "T0Fraction", "T1Seconds", "T1Fraction"})
        if (!std::isfinite(NumberCell(request, column)))
            throw Exception(kPrepare, E_INVALIDARG);
    if (!IsAbsoluteDestination(destination))
        throw Exception(kPrepare, E_INVALIDARG);

    IQuorvelDatabase* database = host_->exportDatabase();
    if (!database)
        throw Exception(kPrepare, E_FAIL);
    uint64_t traceId = 0, subtraceId = 0;
    request->get(0, "Trace").GetU64(&traceId);
    request->get(0, "Subtrace").GetU64(&subtraceId);
    ITrace* trace = nullptr;
    HRESULT hr = database->openTrace(traceId, QUORVEL_OPEN_READ, &trace);
    if (FAILED(hr))
        throw Exception(kPrepare, hr);
    trace_.Attach(trace);
    ISubtrace* raw = nullptr;
    hr = host_->openSubtrace(subtraceId, &trace, &raw);
    if (FAILED(hr))
        throw Exception(kPrepare, hr);
    InterfacePtr<ISubtrace> subtrace;
    subtrace.Attach(raw);
    // Rows are scans: an event subtrace has none to export.
    uint16_t type = 0;
    (void)subtrace->getStreamType(&type);
    // A type that could not be read is still 0 and is refused here as well.
    if (type < kRawStream || type > kMathStream)
        throw Exception(kPrepare, QUORVEL_E_BADSTREAMTYPE);

    IVqtReadable* reader = nullptr;
    hr = DaqVqtReader::create(subtrace.Get(), -1, &reader);
    if (FAILED(hr))
        throw Exception(kPrepare, hr);
    main_.Attach(reader);

    // A companion that cannot be opened or read is left out.
    const DAQAttributes attributes(static_cast<IGetAttribute*>(subtrace.Get()));
    // An id of 0 means no companion. A reader that cannot be made leaves math_ empty, which the
    // later stages test.
    if (const uint64_t mathId = attributes.getMathSubtraceID()) {
        ISubtrace* math = nullptr;
        if (SUCCEEDED(host_->openSubtrace(mathId, &trace, &math))) {
            IVqtReadable* mathReader = nullptr;
            if (SUCCEEDED(DaqVqtReader::create(math, -1, &mathReader)))
                math_.Attach(mathReader);
            // The reference from openSubtrace goes back whether or not a reader was made.
            math->Release();
        }
    }
    if (const uint64_t eventId = attributes.getEventSubtraceID()) {
        ISubtrace* events = nullptr;
        if (SUCCEEDED(host_->openSubtrace(eventId, &trace, &events))) {
            EventReadable* eventReader = nullptr;
            if (SUCCEEDED(LoggableReader<Quorvel::BitVector>::create(events, &eventReader)))
                events_.Attach(eventReader);
            events->Release();
        }
    }

    // Only an export that can run truncates the file: a request refused
    // above leaves it as it was.
    file_ = std::make_unique<TextFile>(destination.c_str(), "w+t");
    if (!file_->ok)
        throw Exception(kPrepare, E_FAIL);
}

// Clips the requested range to the data, where an end of 0 means the end of the data. With data
// from 100 to 200, a request of 50 to 0 becomes 100 to 200, and 150 to 180 stays. A request of 250
// to 260 becomes 250 to 200, an end before its start, which the callers have to allow for.
// setExportVariables and writeRows both call this, so the estimate and the rows written follow the
// same range.
void TextExport::exportRange(VarTable* request, QorTime* start, QorTime* end) const
{
    const DAQAttributes attributes(static_cast<IGetAttribute*>(main_.Get()));
    *start = TimeFromAttributes(NumberCell(request, "T0Seconds"), NumberCell(request, "T0Fraction"));
    *end = TimeFromAttributes(NumberCell(request, "T1Seconds"), NumberCell(request, "T1Fraction"));
    const QorTime t0 = attributes.getT0();
    const QorTime t1 = attributes.getT1();
    if (*start < t0)
        *start = t0;
    if (t1 < *end || (end->seconds == 0 && end->fraction == 0))
        *end = t1;
}

// Fills the variables that the header and footer templates can name and that writeRows copies for
// its rows; returns the estimated row count, which the progress reports use as their total.
int32_t TextExport::setExportVariables(VarTable* request, VariableMap* header)
{
    const QorTime now = QorTime::fromFileTime(GetSystemTimeAsFileTime());
    header->setVariable("creationTime", TimeText(now));
    header->setVariable("creationDate", DateText(now));

    const DAQAttributes main(static_cast<IGetAttribute*>(main_.Get()));
    const double deltaT = F64Attribute(main, "deltaT");
    const int32_t regular = I32Attribute(main, "numChannels");
    header->setVariable("deltaT", NumberText(deltaT));
    header->setVariable("numRegChannels", NumberText(regular));
    header->setVariable("delimiter", AString(delimiter_.c_str()));

    // Each companion's delays start again from 0: its channels are measured
    // in scans of their own.
    auto channels = [&](const DAQAttributes& source, int32_t count, int32_t first) {
        const std::vector<double> times = source.getTotalMeasurementTimes();
        const std::vector<AString> names = source.getChannelNames();
        const std::vector<AString> units = source.getChannelUnits();
        double delay = 0;
        for (int32_t i = 0; i < count; ++i) {
            const auto at = static_cast<size_t>(i);
            // The delay is a running sum: measurement times of 0.1 and 0.2 give 0.1 for the first
            // channel and 0.3 for the second.
            delay += ChannelElement(times, at, "Export::setExportVariables");
            header->setVariable("delay", first + i, NumberText(delay));
            header->setVariable("name", first + i, ChannelElement(names, at, "Export::setExportVariables"));
            header->setVariable("units", first + i, ChannelElement(units, at, "Export::setExportVariables"));
        }
    };
    channels(main, regular, 0);
    int32_t calculated = 0;
    if (math_.Get()) {
        const DAQAttributes math(static_cast<IGetAttribute*>(math_.Get()));
        calculated = I32Attribute(math, "numChannels");
        // Numbered on from the regular channels: after 3 of those, the first math channel is
        // number 3.
        channels(math, calculated, regular);
    }
    header->setVariable("numCalcChannels", NumberText(calculated));
    header->setVariable("numChannels", NumberText(double(regular) + calculated));

    QorTime start, end;
    exportRange(request, &start, &end);
    // exportRange has already replaced an end of 0 by the last time of the data, so it is 0 here
    // only when that time is 0 too.
    const bool endZero = end.seconds == 0 && end.fraction == 0;
    // Both ends count as rows: 10 s at a deltaT of 0.5 give 20 + 1 = 21. The 64-bit type leaves
    // room for the 1 when TruncateRows has saturated at INT32_MAX.
    int64_t rows = TruncateRows(Seconds(end - start) / deltaT);
    if (!endZero)
        rows += 1;
    // An estimate: a range that ends before it starts holds no rows.
    const int32_t estimate = rows < 0 ? 0 : (rows > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rows));
    header->setVariable("rows", NumberText(estimate));
    header->setVariable("startTime", TimeText(start));
    header->setVariable("startDate", DateText(start));
    header->setVariable("endTime", TimeText(end));
    header->setVariable("endDate", DateText(end));
    return estimate;
}

void TextExport::writeTemplate(const std::string& format, const VariableMap& variables)
{
    AString text;
    variables.expand(&text, format.c_str());
    write(text);
}

void TextExport::write(const AString& text)
{
    if (!file_->write(text.c_str(), text.size()))
        throw Exception("TextFile::write", STG_E_MEDIUMFULL);
}

void TextExport::finishFile()
{
    // stdio buffers its output, so a write can have succeeded above and still fail here; without
    // the flush, the error would surface only after success had been reported.
    if (std::fflush(file_->file) != 0 || std::ferror(file_->file))
        throw Exception("TextFile::write", STG_E_MEDIUMFULL);
}

// Appends, for each name, the index of the event channel of that name. writeRows calls this for
// the main names and then for the math names, so position k has the same number as the channel's
// name and value variables.
void TextExport::getEventChannelIndexes(const std::vector<AString>& names, const DAQAttributes& events,
                                        std::vector<int32_t>* indexes)
{
    for (const AString& name : names) {
        std::optional<std::u16string> wide = MultiByteToUtf16(name.c_str(), name.size());
        const std::u16string text = wide ? *wide : std::u16string();
        indexes->push_back(events.getChannelIndex(text.c_str()));
    }
}

void TextExport::setEventVariables(VariableMap* rowVariables, const Quorvel::BitVector& bits,
                                   const std::vector<int32_t>& indexes)
{
    for (size_t k = 0; k < indexes.size(); ++k) {
        const int32_t bit = indexes[k];
        // A negative index, or one past the end of the vector, counts as not set. An empty vector
        // therefore gives 0 for each channel.
        const bool set = bit >= 0 && bit < bits.size() && *bits.at(static_cast<uint16_t>(bit)) != 0;
        rowVariables->setVariable("event", static_cast<int32_t>(k), set ? "1" : "0");
    }
}

// Writes one row per main scan, up to and including the end of the range. The math reader is read
// in step, one scan per row, while an event is read ahead and kept in next until a row reaches its
// time.
void TextExport::writeRows(VarTable* request, const VariableMap& header, int32_t rows)
{
    // A copy, so row templates can use the header variables while the row's own values do not
    // reach the footer.
    VariableMap row = header;
    const DAQAttributes main(static_cast<IGetAttribute*>(main_.Get()));
    const double deltaT = F64Attribute(main, "deltaT");
    const std::vector<double> times = main.getTotalMeasurementTimes();
    // Row times are those of the first channel's measurement: its measurement time is added to
    // each scan time.
    const double shift = ChannelElement(times, 0, "Export::writeRows");
    const std::vector<AString> mainNames = main.getChannelNames();
    std::vector<AString> mathNames;
    if (math_.Get())
        mathNames = DAQAttributes(static_cast<IGetAttribute*>(math_.Get())).getChannelNames();

    double precision = 0;
    std::vector<int32_t> indexes;
    int32_t presetCount = 0;
    Quorvel::BitVector current, next;
    if (events_.Get()) {
        const DAQAttributes events(static_cast<IGetAttribute*>(events_.Get()));
        precision = F64Attribute(events, "timePrecision");
        getEventChannelIndexes(mainNames, events, &indexes);
        getEventChannelIndexes(mathNames, events, &indexes);
        presetCount = I32Attribute(events, "numChannels");
        QorTime ignored;
        const HRESULT hr = events_->read(&current, &ignored);
        if (FAILED(hr)) {
            if (hr != QUORVEL_E_NODATA)
                throw Exception("ILoggableReadable::read", hr);
            current = Quorvel::BitVector();
        }
    } else {
        // Without an event reader the event variables still exist, one per main and math channel,
        // and keep the 0 set below.
        presetCount = I32Attribute(main, "numChannels");
        if (math_.Get())
            presetCount += I32Attribute(DAQAttributes(static_cast<IGetAttribute*>(math_.Get())), "numChannels");
    }

    QorTime start, end;
    exportRange(request, &start, &end);
    Seek(main_.Get(), start);
    if (math_.Get())
        Seek(math_.Get(), start);
    if (events_.Get()) {
        const HRESULT hr = events_->seek(&start);
        if (FAILED(hr) && hr != QUORVEL_E_NODATA)
            throw Exception("ILoggableReadable::seek", hr);
    }
    for (int32_t k = 0; k < presetCount; ++k)
        row.setVariable("event", k, "0");

    std::vector<float> values;
    QorTime t;
    bool more = ReadValue(main_.Get(), &values, &t);
    // The math part of a row without math scan stays empty rather than
    // repeating another scan's values.
    size_t mathValues = static_cast<size_t>(mathNames.size());
    bool pending = false, eventsEnded = false;
    QorTime nextTime;
    int64_t number = 0;
    while (more && !(end < t)) {
        const QorTime rowTime = t + shift;
        const size_t mainValues = values.size();
        if (math_.Get()) {
            QorTime mathTime;
            std::vector<float> extra;
            if (ReadValue(math_.Get(), &extra, &mathTime)) {
                mathValues = std::max(mathValues, extra.size());
                values.insert(values.end(), extra.begin(), extra.end());
            }
        }
        for (size_t i = 0; i < values.size(); ++i)
            row.setVariable("value", static_cast<int32_t>(i), NumberText(values[i]));
        // values now holds the main and math values; this blanks what the math scan did not
        // supply. With 2 main values, 3 math names and no math scan, numbers 2 to 4 are emptied.
        // Without it, row would still carry the texts of the row before.
        for (size_t i = values.size(); i < mainValues + (math_.Get() ? mathValues : 0); ++i)
            row.setVariable("value", static_cast<int32_t>(i), "");

        if (events_.Get()) {
            // A new event is read only when the last one has been used, and not again after the
            // end of the data.
            if (!pending && !eventsEnded) {
                const HRESULT hr = events_->read(&next, &nextTime);
                if (hr == S_OK) {
                    // Shifted like rowTime, so that the two can be compared.
                    nextTime = nextTime + shift;
                    pending = true;
                } else if (hr == QUORVEL_E_NODATA) {
                    eventsEnded = true;
                } else {
                    throw Exception("ILoggableReadable::read", hr);
                }
            }
            // The event takes effect at the first row that reaches its time, within precision;
            // until then it waits and current goes on being written.
            if (pending && CompareEventTime(rowTime, nextTime, precision) >= 0) {
                setEventVariables(&row, next, indexes);
                current = next;
                pending = false;
            } else {
                setEventVariables(&row, current, indexes);
            }
        }

        row.setVariable("date", DateText(rowTime));
        row.setVariable("time", TimeText(rowTime));
        row.setVariable("row", NumberText(double(number)));
        // Counted from the first row written, which is number 0: row 4 at a deltaT of 0.5 has an
        // offset of 2.
        row.setVariable("timeOffset", NumberText(double(number) * deltaT));
        ++number;

        AString text;
        row.expand(&text, rowFormat_.c_str());
        write(text);
        if (number % kProgressEvery == 0)
            host_->reportProgress(static_cast<int32_t>(std::min<int64_t>(number, INT32_MAX)), rows, nullptr, 1);
        // Looked at after the row is out, so an abort does not cut a row in two.
        if (host_->exportAborted())
            break;
        values.clear();
        more = ReadValue(main_.Get(), &values, &t);
    }
}
