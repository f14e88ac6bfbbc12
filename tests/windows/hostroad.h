// The road of a Windows host through the library, for the two host programs
// that include <windows.h> before and after the library's headers: wide text
// as L"...", HRESULT as the system's long, IID_IUnknown from the system. Each
// interface it uses comes from a factory or another interface and has at
// least one method called. Included after both sets of headers.
#pragma once

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace hostroad {

// Failed checks so far, raised by Expect and Ok; Run ends with 1 when it is not zero.
int failures = 0;

// Counts a failure and carries on, so that one run reports all the failed checks it reaches.
void Expect(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Any success code passes, S_FALSE included. Used on the left of && it keeps the out values from
// being looked at after a failed call. Inside Expect a failed call counts twice, once here and
// once there, so the count tells only zero from nonzero.
bool Ok(HRESULT hr, const char* what)
{
    if (SUCCEEDED(hr))
        return true;
    std::fprintf(stderr, "FAILED: %s: 0x%08lX\n", what, static_cast<unsigned long>(hr));
    ++failures;
    return false;
}

constexpr int32_t kCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;
const QorTime kT0{3786825600.0, 0.0};
// Three scans of two channels.
const float kScans[] = {1.5f, -1, 2.5f, -2, 3.5f, -3};

// Writes kScans as one scaled stream. The writer is released before the return, so none is left
// open when Run reads the data back. Failures are already counted here, which is why Run can
// ignore the result.
bool Log(ISubtrace* subtrace)
{
    // Arrays rather than literals, because a string literal does not convert to char* in C++.
    char p[] = "p", q[] = "q", bar[] = "bar", writer[] = "windows host", version[] = "1";
    char* names[] = {p, q};
    char* units[] = {bar, bar};
    double times[] = {0.1, 0.1};
    // One range per channel, by position: p from 0 to 10, q from -10 to 0, which holds all the
    // values in kScans.
    float mins[] = {0, -10}, maxs[] = {10, 0};
    IDAQWriter* w = nullptr;
    if (!Ok(NewDAQScaledWriter(subtrace, 2, names, units, kT0, 0.5, times, mins, maxs, 0, 0, 0, QorTime{0, 0},
                               writer, version, nullptr, &w),
            "NewDAQScaledWriter"))
        return false;
    // The size is in bytes: six floats make 24, three whole scans of 8 bytes each.
    const bool ok = Ok(w->write(kScans, sizeof kScans), "IDAQWriter::write");
    w->Release();
    uint16_t type = 0;
    Expect(Ok(subtrace->getStreamType(&type), "ISubtrace::getStreamType") && type == 3, "a scaled stream");
    return ok;
}

void Read(ISubtrace* subtrace)
{
    IRawReadable* raw = nullptr;
    if (Ok(NewRawReader(subtrace, &raw), "NewRawReader")) {
        // Room for 32 bytes where 24 were written, so n shows that the read stopped at the end of
        // the data and not at the end of the buffer.
        float got[8] = {};
        uint32_t n = 0;
        Expect(Ok(raw->read(got, sizeof got, 0, &n), "IRawReadable::read") && n == sizeof kScans &&
                   std::memcmp(got, kScans, sizeof kScans) == 0,
               "the scans read back as written");
        raw->Release();
    }
    IVqtReadable* vqt = nullptr;
    // Channels count from 0, so 1 is q, whose first value is -1. That value is exact as a float
    // and as a double, so the comparison below needs no tolerance.
    if (Ok(NewVqtReader(subtrace, 1, &vqt), "NewVqtReader")) {
        IFlexData* value = nullptr;
        int32_t quality = 0;
        QorTime t{};
        double v = 0;
        Expect(Ok(vqt->read(&value, &quality, &t, 0), "IVqtReadable::read") &&
                   Ok(value->GetF64(&v), "IFlexData::GetF64") && v == -1.0,
               "channel 1 of the first scan");
        vqt->Release();
    }
}

// Creates, logs, reads back through both openTrace and deletes a database in
// a folder of its own below the temporary folder; 0 when every check held.
int Run(const wchar_t* tag)
{
    wchar_t temp[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, temp) == 0)
        return 1;
    // GetTempPathW ends its path with a backslash, so the folder name follows directly. The tag
    // and the process id keep the two hosts, and runs at the same time, in different folders.
    const std::wstring folder =
        std::wstring(temp) + L"quorvel-host-" + tag + L"-" + std::to_wstring(GetCurrentProcessId());

    IQuorvel* session = nullptr;
    // Nothing further can be tested without a session and a database, so these two failures return
    // at once; later ones are counted and the run goes on to its releases.
    if (!Ok(OpenQuorvel(nullptr, &session), "OpenQuorvel"))
        return 1;
    IQuorvelDatabase* db = nullptr;
    if (!Ok(session->openQuorvelDatabase(L"", folder.c_str(), 0, kCreate, &db), "openQuorvelDatabase")) {
        session->Release();
        return 1;
    }
    IUnknown* unknown = nullptr;
    if (Ok(db->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), "QueryInterface(IID_IUnknown)"))
        unknown->Release();

    // By name (slot 5), then by the id it gave (slot 4).
    uint64_t traceId = 0, subtraceId = 0;
    ITrace* trace = nullptr;
    if (Ok(db->openTrace(L"host/pressure", kCreate, &traceId, &trace), "openTrace by name")) {
        ISubtrace* subtrace = nullptr;
        // The id is kept to open the same subtrace again below, after these pointers have been
        // released.
        if (Ok(trace->newSubtrace(&subtrace, &subtraceId), "ITrace::newSubtrace")) {
            Log(subtrace);
            subtrace->Release();
        }
        trace->Release();
    }
    // The integer argument picks the overload that takes an id. The id comes from the open by name
    // above, so this part depends on that one having worked.
    if (Ok(db->openTrace(traceId, QUORVEL_OPEN_READ, &trace), "openTrace by id")) {
        uint64_t id = 0;
        Expect(Ok(trace->getId(&id), "ITrace::getId") && id == traceId, "the trace of that id");
        VarData name;
        Expect(Ok(trace->getName(&name), "ITrace::getName") && name.UnicodeText() &&
                   std::wcscmp(name.UnicodeText(), L"host/pressure") == 0,
               "the trace's name as wide text");
        ISubtrace* subtrace = nullptr;
        if (Ok(trace->openSubtrace(subtraceId, &subtrace), "ITrace::openSubtrace")) {
            Read(subtrace);
            subtrace->Release();
        }
        trace->Release();
    }
    IVexalTrace* channel = nullptr;
    // The part after the comma is the channel name that Log gave the writer, so the first value
    // expected below is 1.5, the first p in kScans.
    if (Ok(NewVexalTraceHS(0, L"host/pressure,p", L"host", folder.c_str(), &channel), "NewVexalTraceHS")) {
        IVexalTraceQuery* query = nullptr;
        if (Ok(channel->createQuery(0, 0, 0, &query), "IVexalTrace::createQuery")) {
            VarData value;
            uint64_t t = 0;
            int32_t quality = 0;
            int16_t flags = 0;
            Expect(Ok(query->next(&value, &t, &quality, &flags), "IVexalTraceQuery::next") &&
                       value.ToDouble() == 1.5,
                   "the first value of p");
            query->Release();
        }
        channel->Release();
    }
    VarData names;
    // The size is checked first, so element 0 is read only when it exists.
    Expect(Ok(db->getTraceNames(&names), "getTraceNames") && names.Size() == 1 &&
               std::wcscmp(names.GetElement(0).UnicodeText(), L"host/pressure") == 0,
           "one trace name");

    IQuorvelEdit* edit = nullptr;
    if (Ok(NewQuorvelEditHS(db, nullptr, &edit), "NewQuorvelEditHS")) {
        VarTable statistics("");
        Expect(Ok(edit->getDBStatistics(&statistics), "IQuorvelEdit::getDBStatistics") &&
                   statistics.get(0, QuorvelTables::NumTraces).ToDouble() == 1.0,
               "one trace counted");
        // The folder goes with the last release below.
        Ok(edit->deleteDatabase(), "IQuorvelEdit::deleteDatabase");
        edit->Release();
    }
    db->Release();
    session->Release();
    // GetFileAttributesW gives this value for a path that does not exist, so its failure is the
    // wanted result. The check has to follow the releases of edit, db and session.
    Expect(GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES, "the deleted database's folder gone");
    if (failures == 0)
        std::printf("%ls: every check held\n", tag);
    return failures == 0 ? 0 : 1;
}

} // namespace hostroad
