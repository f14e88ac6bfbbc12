// The administrative operations of the edit service: deletion of subtraces
// and of the database, compaction, trace names and statistics.
#include <cstdio>
#include <iterator>
#include <new>
#include <vector>

#include "database/database.h"
#include "database/subtrace.h"
#include "foundation/exception.h"
#include "quorvel/subtrace.h"
#include "services/quorveledit.h"
#include "services/urlsplitter.h"
#include "streams/daqattributes.h"
#include "streams/daqvqtreader.h"
#include "zkcom/zkcomptr.h"

namespace {

// Stream types as getStreamType reports them. Their order matters: traceStatisticsRow accepts the
// range from kRawStream to kMathStream, so 2, 3 and 4 pass and 5 is refused.
constexpr uint16_t kRawStream = 2;
constexpr uint16_t kMathStream = 4;
constexpr uint16_t kEventStream = 5;
constexpr int32_t kStatusComplete = 2;
constexpr int32_t kStatusFailed = 3;
constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 4;

// Leaves the running operation by an exception. The helpers rely on its never returning: HasWriter
// and MarkTemporary use their pointers right after the null checks that call it.
[[noreturn]] void Fail(const char* context, HRESULT code) { throw Exception(context, code); }

void Check(const char* context, HRESULT hr)
{
    if (FAILED(hr))
        Fail(context, hr);
}

uint64_t U64Cell(const VarTable& table, int32_t row, const char* column, const char* context)
{
    uint64_t value = 0;
    if (!table.get(row, column).GetU64(&value))
        Fail(context, E_INVALIDARG);
    return value;
}

// The cell's text stays valid while the returned value lives.
VarData WideCell(const VarTable& table, int32_t row, const char* column, const char* context,
                 const WCHAR16** text)
{
    VarData cell = table.get(row, column);
    if (!cell.GetUnicodeString(text))
        Fail(context, E_INVALIDARG);
    return cell;
}

// A companion id the set does not carry means no companion.
template <class Getter>
uint64_t CompanionId(Getter getter)
{
    // Only an Exception counts as a missing companion; anything else thrown passes through.
    // deleteRow treats a stored id of 0 the same way.
    try {
        return getter();
    } catch (const Exception&) {
        return 0;
    }
}

// Rows are addressed with 32-bit indexes; a longer table cannot be built.
int32_t RowLimit(const VarTable& table)
{
    const uint32_t rows = table.rowCount();
    // A count of 3000000000 gives 2147483647, so the signed row index of the callers' loops never
    // wraps to a negative value.
    return rows > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(rows);
}

// Expects the caller to hold the database mutex, as deleteRow does. A foreign ISubtrace
// implementation or a subtrace without a record throws instead of counting as unused.
bool HasWriter(ISubtrace* subtrace)
{
    auto* s = dynamic_cast<Subtrace*>(subtrace);
    if (!s)
        Fail("QuorvelEditHS::deleteTraces", E_INVALIDARG);
    const SMSubtrace* record = s->record();
    if (!record)
        Fail("QuorvelEditHS::deleteTraces", QUORVEL_E_NOTFOUND);
    return record->writerProcess != 0;
}

// Call only after HasWriter has accepted the same object: its dynamic_cast is what makes the
// static_cast here valid.
void MarkTemporary(ISubtrace* subtrace)
{
    auto* s = static_cast<Subtrace*>(subtrace);
    MutexLock lock(s->database());
    SMSubtrace* record = s->record();
    if (!record)
        Fail("QuorvelEditHS::deleteTraces", QUORVEL_E_NOTFOUND);
    // The other flag bits are kept, and marking a subtrace twice changes nothing.
    record->flags = record->flags | kSubtraceTemporary;
}

} // namespace

// Rows are handled in order and nothing is rolled back. If the second of three rows throws, the
// first stays marked and the third is not looked at.
HRESULT QuorvelEditHS::deleteTraces(VarTable* request)
{
    if (!CheckRequestFormat("DeleteTracesByID", request) && !CheckRequestFormat("DeleteTracesByName", request))
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_)
            return E_FAIL;
        // The table's name decides how deleteRow reads the Traces column: as text or as a 64-bit
        // id.
        const bool byName = request->getName() == "DeleteTracesByName";
        const int32_t rows = RowLimit(*request);
        for (int32_t r = 0; r < rows; ++r)
            deleteRow(*request, static_cast<uint32_t>(r), byName);
        return S_OK;
    });
}

// Marks one subtrace and its companions as temporary. It opens all of them first, then looks for
// writers, and marks only when there are none, so a busy companion leaves the whole row unmarked.
void QuorvelEditHS::deleteRow(const VarTable& request, uint32_t row, bool byName)
{
    static const char* const kContext = "QuorvelEditHS::deleteTraces";
    const auto r = static_cast<int32_t>(row);
    // One hold for the whole row; what it calls takes the mutex again.
    MutexLock lock(db_);
    const uint64_t subtraceId = U64Cell(request, r, "Subtraces", kContext);

    // This pointer and those below are declared after the lock, so they release their objects
    // while the mutex is still held.
    InterfacePtr<ITrace> trace;
    ITrace* t = nullptr;
    if (byName) {
        const WCHAR16* name = nullptr;
        const VarData cell = WideCell(request, r, "Traces", kContext, &name);
        Check(kContext, db_->openTrace(name, QUORVEL_OPEN_READ, nullptr, &t));
    } else {
        Check(kContext, db_->openTrace(U64Cell(request, r, "Traces", kContext), QUORVEL_OPEN_READ, &t));
    }
    // The pointer takes over the reference from openTrace; t remains as the plain pointer that
    // openSubtrace and cacheKey take.
    trace.Attach(t);

    InterfacePtr<ISubtrace> subtrace;
    ISubtrace* s = nullptr;
    Check(kContext, openSubtrace(subtraceId, &t, &s));
    subtrace.Attach(s);

    InterfacePtr<ISubtrace> math;
    InterfacePtr<ISubtrace> events;
    uint16_t type = 0;
    // Math and event subtraces are not asked for companions of their own. A stream type that
    // cannot be read skips the lookup too.
    if (SUCCEEDED(s->getStreamType(&type)) && type != kMathStream && type != kEventStream) {
        const DAQAttributes attributes(static_cast<IGetAttribute*>(s));
        const uint64_t mathId = CompanionId([&] { return attributes.getMathSubtraceID(); });
        const uint64_t eventId = CompanionId([&] { return attributes.getEventSubtraceID(); });
        ISubtrace* c = nullptr;
        // A companion that cannot be opened is left out: it is neither checked for a writer nor
        // marked, and the row goes on.
        if (mathId != 0 && SUCCEEDED(openSubtrace(mathId, &t, &c)))
            math.Attach(c);
        c = nullptr;
        if (eventId != 0 && SUCCEEDED(openSubtrace(eventId, &t, &c)))
            events.Attach(c);
    }

    if ((math.Get() && HasWriter(math.Get())) || (events.Get() && HasWriter(events.Get())) || HasWriter(s))
        Fail(kContext, QUORVEL_E_INUSE);

    MarkTemporary(s);
    if (math.Get())
        MarkTemporary(math.Get());
    if (events.Get())
        MarkTemporary(events.Get());
    // The subtrace goes with its last user, which may be the release below;
    // the companions stay cached and go with the service.
    SubtraceKey key{};
    // Gives up the cache's reference, which would otherwise keep the marked subtrace in use until
    // the caches are next emptied. The local pointer still holds one until this method returns.
    if (cacheKey(t, subtraceId, &key))
        dropSubtrace(key);
}

// Removes no file itself: it refuses while there are write holders, and otherwise leaves a mark in
// the chronicle. Check and mark share one hold of the mutex.
HRESULT QuorvelEditHS::deleteDatabase()
{
    return InterfaceCall([&] {
        if (!db_)
            return E_FAIL;
        MutexLock lock(db_);
        Chronicle* chronicle = db_->chronicle();
        if (!chronicle)
            return E_FAIL;
        if (chronicle->writeHolders > 0)
            return QUORVEL_E_INUSE;
        chronicle->deletePending = 1;
        return S_OK;
    });
}

HRESULT QuorvelEditHS::optimize()
{
    const HRESULT hr = InterfaceCall([&] {
        if (!db_)
            return E_FAIL;
        // Only other users may stop the compaction, not what this service
        // keeps open itself.
        releaseCaches();
        // The service passes itself as the progress reporter, so the reports of the compaction
        // reach the same sink as the closing one below.
        db_->optimizeQVDFiles(this);
        return S_OK;
    });
    // The closing report is sent outside the call above, so a service without a database reports
    // its E_FAIL as well. Nothing the sink answers changes the result returned.
    if (SUCCEEDED(hr))
        reportProgress(100, 100, u"Operation complete.", kStatusComplete);
    else if (hr == QUORVEL_E_INUSE)
        reportProgress(0, 1, u"Operation failed: database in use.", kStatusFailed);
    else
        reportProgress(0, 1, u"Operation failed.", kStatusFailed);
    return hr;
}

HRESULT QuorvelEditHS::getTraceNames(VarTable* response)
{
    if (!response)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_)
            return E_FAIL;
        VarData names;
        const HRESULT hr = db_->getTraceNames(&names);
        if (FAILED(hr))
            return hr;
        // Filled apart from the caller's table, which is assigned only at the end, so a failure on
        // the way leaves *response as it was.
        VarTable table("TraceNames");
        table.columnIndex("Traces");
        const uint32_t n = names.Size();
        // The second bound keeps the index within int32_t for the casts below.
        for (uint32_t i = 0; i < n && i <= static_cast<uint32_t>(INT32_MAX); ++i)
            table.set(static_cast<int32_t>(i), "Traces", names.GetElement(static_cast<int32_t>(i)));
        *response = table;
        return S_OK;
    });
}

HRESULT QuorvelEditHS::getDBStatistics(VarTable* response)
{
    if (!response)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_ || !db_->initialized())
            return E_FAIL;
        VarTable table("DBStatistics");
        // Held until the table is complete, so the figures are all read under one hold.
        MutexLock lock(db_);
        VarData value;
        value.SetDouble(static_cast<double>(db_->pageById().size(kFormatTree)));
        table.set(0, "FreePages", value);
        value.SetDouble(4096.0);
        table.set(0, "PageSize", value);
        char version[32];
        std::snprintf(version, sizeof version, "%d.%d", kVersionMajor, kVersionMinor);
        WCHAR16 wide[32] = {};
        // Widens the digits and the dot one by one: "4.4" gives three units. The bound leaves the
        // last element untouched, and the zeroed array supplies the terminator.
        for (size_t i = 0; version[i] != 0 && i + 1 < std::size(wide); ++i)
            wide[i] = static_cast<WCHAR16>(static_cast<unsigned char>(version[i]));
        table.set(0, "QuorvelVersion", VarData(wide));
        value.SetDouble(static_cast<double>(db_->traceByName().totalSize()));
        table.set(0, "NumTraces", value);
        value.SetDouble(static_cast<double>(db_->diskUsage()));
        table.set(0, "Size", value);
        *response = table;
        return S_OK;
    });
}

HRESULT QuorvelEditHS::getTraceStatistics(VarTable* request, VarTable* response)
{
    if (!response || !CheckRequestFormat("TraceStatisticsRequest", request))
        return E_INVALIDARG;
    return InterfaceCall([&] {
        if (!db_)
            return E_FAIL;
        // A separate table also keeps the request readable to its last row when the caller passes
        // one table for both.
        VarTable table("TraceStatisticsResponse");
        for (const char* column : {"Units", "Minimum", "Maximum", "# of Scans", "Scaled"})
            table.columnIndex(column);
        const int32_t rows = RowLimit(*request);
        // The result is ignored on purpose of the loop's layout: a row whose trace or subtrace
        // cannot be opened gets no cells, and later rows keep their numbers. A thrown error ends
        // the whole request instead.
        for (int32_t r = 0; r < rows; ++r)
            traceStatisticsRow(*request, static_cast<uint32_t>(r), table);
        *response = table;
        return S_OK;
    });
}

bool QuorvelEditHS::traceStatisticsRow(const VarTable& request, uint32_t row, VarTable& response)
{
    static const char* const kContext = "QuorvelEditHS::getTraceStatistics";
    const auto r = static_cast<int32_t>(row);
    const WCHAR16* text = nullptr;
    const VarData cell = WideCell(request, r, "Traces", kContext, &text);
    const WString address(text);
    const URLSplitter split(address);
    // Statistics are of one subtrace's channel.
    if (split.subtraceId() == 0)
        Fail(kContext, E_INVALIDARG);
    const WString channel = split.channelName();

    // Borrowed from the cache in both branches; this method does not release it.
    IVqtReadable* reader = nullptr;
    int32_t index = -1;
    auto cached = readers_.find(address);
    if (cached == readers_.end()) {
        InterfacePtr<ITrace> trace;
        ITrace* t = nullptr;
        if (FAILED(db_->openTrace(split.traceName().c_str(), QUORVEL_OPEN_READ, nullptr, &t)))
            return false;
        trace.Attach(t);
        ISubtrace* s = nullptr;
        if (FAILED(openSubtrace(split.subtraceId(), &t, &s)))
            return false;
        InterfacePtr<ISubtrace> subtrace;
        subtrace.Attach(s);
        // Only DAQ scans have channel statistics.
        uint16_t type = 0;
        Check(kContext, s->getStreamType(&type));
        if (type < kRawStream || type > kMathStream)
            Fail(kContext, QUORVEL_E_BADSTREAMTYPE);
        auto* made = new DaqVqtReader;
        InterfacePtr<IVqtReadable> holder;
        holder.Attach(made);
        // Should this throw, holder frees the reader and the cache has no entry for it.
        made->initialize(s, channel.c_str(), &index);
        // Stored before the second reference is taken: if the map cannot grow, holder's reference
        // is the only one and frees the reader.
        readers_.emplace(address, made);
        // The cache's own reference; holder's goes at the end of the scope.
        made->AddRef();
        reader = made;
    } else {
        reader = cached->second;
        // The address includes the channel, but the cache keeps no index, so it is looked up again
        // by name.
        index = DAQAttributes(static_cast<IGetAttribute*>(reader)).getChannelIndex(channel.c_str());
    }

    const DAQAttributes attributes(static_cast<IGetAttribute*>(reader));
    const std::vector<AString> units = attributes.getChannelUnits();
    const std::vector<float> minimum = attributes.getScaledMin();
    const std::vector<float> maximum = attributes.getScaledMax();
    // The stored set is read back from disk: its lists may be shorter than
    // its channel names.
    const auto i = static_cast<size_t>(index);
    // An index of 2 with only two units stored fails here. The negative test covers a channel that
    // was not found.
    if (index < 0 || i >= units.size() || i >= minimum.size() || i >= maximum.size())
        Fail(kContext, E_FAIL);
    const int32_t scans = attributes.getScanCount();
    // Read through the reader because a cached one comes without an open subtrace here. Only type
    // 3 gives "yes"; raw (2) and math (4) give "no".
    IFlexDataPtr streamType;
    attributes.getAttribute(&streamType, "streamType");
    const bool scaled = streamType.GetI32() == 3;

    // Cells are written only from here on, after the last check, under the request's own row
    // number and label.
    response.setRowLabel(r, request.getRowLabel(r));
    response.set(r, "Units", VarData(units[i].c_str()));
    VarData number;
    number.SetDouble(static_cast<double>(minimum[i]));
    response.set(r, "Minimum", number);
    number.SetDouble(static_cast<double>(maximum[i]));
    response.set(r, "Maximum", number);
    number.SetDouble(static_cast<double>(scans));
    response.set(r, "# of Scans", number);
    response.set(r, "Scaled", VarData(scaled ? "yes" : "no"));
    return true;
}
