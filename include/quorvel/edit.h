// The edit service: the administrator's interface to one open database.
// Slot order matters; no virtual destructor (quorvel/com.h).
//
// Requests and responses are variant tables (quorvel/vartable.h), checked
// against the request formats of the dynamic-data library; their names and
// columns are in quorvel/requestformats.h. A request that does not conform is
// refused with E_INVALIDARG. Responses replace the caller's table only on
// success.
//
//   IQuorvelEdit* edit;
//   NewQuorvelEditHS(database, &sink, &edit);    // sink may be null
//   VarTable names("");
//   edit->getTraceNames(&names);                 // "TraceNames", column "Traces"
//   const WCHAR16* first = names.get(0, "Traces").UnicodeText();
//   edit->Release();
#pragma once

#include <cstdint>

#include "quorvel/com.h"
#include "quorvel/requestformats.h"
#include "quorvel/vartable.h"

struct IQuorvelDatabase;

// The client's progress receiver. The service calls only progress (slot 3),
// on the thread that runs the operation, and ignores its result; it holds no
// reference, so the client keeps the sink alive as long as the service.
// progressBar is the service's "ProgressBar" table, row 0: "Complete",
// "Total" (doubles), "Description" (wide text); valid during the call.
struct IProgressSink : IUnknown {
    // status: 1 running, 2 complete, 3 failed.
    virtual HRESULT QUORVEL_STDCALL progress(int32_t status, VarTable* progressBar) = 0;
};

// {3335B5B0-130A-11D4-906E-006008C9D8BF}
inline constexpr IID IID_IQuorvelEdit = {0x3335B5B0, 0x130A, 0x11D4, {0x90, 0x6E, 0x00, 0x60, 0x08, 0xC9, 0xD8, 0xBF}};

struct IQuorvelEdit : IUnknown {
    // E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL notImplemented3(int32_t argument) = 0;
    // Writes one DAQ subtrace to a text file from the "Export" request.
    virtual HRESULT QUORVEL_STDCALL exportToFile(VarTable* request) = 0;
    // Stops a running export after its current row; S_OK. Any thread.
    virtual HRESULT QUORVEL_STDCALL cancel() = 0;
    // Marks the subtraces of a "DeleteTracesByID" or "DeleteTracesByName"
    // request, with their math and event companions, for deletion: each goes
    // when its last user closes it. QUORVEL_E_INUSE when one of a row has a
    // writer; a failing row ends the request, the rows before it stay marked.
    virtual HRESULT QUORVEL_STDCALL deleteTraces(VarTable* request) = 0;
    // Marks the database for deletion: its directory goes when the last
    // process closes it, and new opens are refused meanwhile. QUORVEL_E_INUSE
    // while a trace is open for writing anywhere.
    virtual HRESULT QUORVEL_STDCALL deleteDatabase() = 0;
    // Compacts the data files (only while this process alone has the
    // database open and no trace is open); reports progress.
    virtual HRESULT QUORVEL_STDCALL optimize() = 0;
    // response := "TraceNames", one row per trace.
    virtual HRESULT QUORVEL_STDCALL getTraceNames(VarTable* response) = 0;
    // E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL notImplemented10(void* argument) = 0;
    // response := "DBStatistics", row 0: "FreePages", "PageSize",
    // "QuorvelVersion", "NumTraces", "Size".
    virtual HRESULT QUORVEL_STDCALL getDBStatistics(VarTable* response) = 0;
    // response := "TraceStatisticsResponse", a row per request row: "Units",
    // "Minimum", "Maximum", "# of Scans", "Scaled"; a row whose trace or
    // subtrace cannot be opened stays empty.
    virtual HRESULT QUORVEL_STDCALL getTraceStatistics(VarTable* request, VarTable* response) = 0;
};

// The edit service on database (an open database of this library, else
// E_INVALIDARG), reporting to sink when it is not null; *out receives it with
// one reference.
QUORVEL_API HRESULT NewQuorvelEditHS(IQuorvelDatabase* database, IProgressSink* sink, IQuorvelEdit** out);
