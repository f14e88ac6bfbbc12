// QuorvelEditHS: the edit service behind IQuorvelEdit, on one Database it
// holds.
//
// Files: quorveledit.cpp (object, progress, caches), quorveleditadmin.cpp
// (deletion, compaction, names, statistics); the text export is TextExport
// (services/textexport.h), run with the service as its ExportHost.
//
// Caches. Subtraces and value readers opened by the operations stay open in
// two caches until the service goes, so a later request reuses them, and what
// they hold cannot be deleted from the database meanwhile (deleteTraces drops
// the subtrace it marks). optimize empties both before the compaction looks
// for users, since what they hold would make the service a user of its own;
// requests after it open anew what they need.
//
// A cached subtrace is found only under its owner, the database and trace it
// was opened through, and only by openSubtrace: deletion, statistics and
// export, companions included, never reach another trace's subtrace by its
// id. The reader cache is keyed by the address as written: trace names keep
// their case, so an address that differs in case names another trace and
// must not find this one's reader.
//
// Requests are outside input: each is checked against its registered format
// (CheckRequestFormat), and every cell is read again with its type checked.
//
// The service has no lock: one caller at a time, except cancel, which only
// sets the abort flag and may come from any thread (or from the sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "database/rebuild.h"
#include "dyndata/requestformats.h"
#include "foundation/astring.h"
#include "foundation/vartable.h"
#include "quorvel/edit.h"
#include "quorvel/quorvel.h"
#include "quorvel/vqtreader.h"
#include "services/subtraceregistry.h"
#include "services/textexport.h"

class Database;
struct ISubtrace;
struct ITrace;

// The format check of a request table; false for a null table.
inline bool CheckRequestFormat(const char* formatName, const VarTable* table)
{
    return table && VDTCheckFormat(formatName, &table->grid());
}

class QuorvelEditHS final : public IQuorvelEdit, public ProgressReporter, public ExportHost {
public:
    // The body of NewQuorvelEditHS.
    static HRESULT create(IQuorvelDatabase* database, IProgressSink* sink, IQuorvelEdit** out);

    // Count 1, no database; registers the request formats.
    QuorvelEditHS();
    QuorvelEditHS(const QuorvelEditHS&) = delete;
    QuorvelEditHS& operator=(const QuorvelEditHS&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL notImplemented3(int32_t argument) override;
    HRESULT QUORVEL_STDCALL exportToFile(VarTable* request) override;
    HRESULT QUORVEL_STDCALL cancel() override;
    HRESULT QUORVEL_STDCALL deleteTraces(VarTable* request) override;
    HRESULT QUORVEL_STDCALL deleteDatabase() override;
    HRESULT QUORVEL_STDCALL optimize() override;
    HRESULT QUORVEL_STDCALL getTraceNames(VarTable* response) override;
    HRESULT QUORVEL_STDCALL notImplemented10(void* argument) override;
    HRESULT QUORVEL_STDCALL getDBStatistics(VarTable* response) override;
    HRESULT QUORVEL_STDCALL getTraceStatistics(VarTable* request, VarTable* response) override;

    // Holds database (releasing one held before) and keeps sink unheld.
    HRESULT init(Database* database, IProgressSink* sink);

    // One report to the sink, nothing without one. A null description
    // keeps the previous report's text.
    void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) override;

    // The subtrace id of *trace (a trace of the service's database, else
    // E_INVALIDARG) through the cache, *out with a reference for the caller:
    // the cached one when *trace's subtrace id is cached, else opened on
    // *trace and cached. Another trace's subtrace of that id is not found
    // (QUORVEL_E_NOTFOUND from the trace), whatever the cache holds. *out is
    // null on failure.
    HRESULT openSubtrace(uint64_t id, ITrace** trace, ISubtrace** out) override;

    // What the export asks of the service.
    IQuorvelDatabase* exportDatabase() override;
    bool checkRequestFormat(const char* formatName, VarTable* request) override;
    bool exportAborted() override { return abort_.load(std::memory_order_acquire); }
    void clearExportAbort() override { abort_.store(false, std::memory_order_release); }

    Database* database() const { return db_; }

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~QuorvelEditHS();

    void deleteRow(const VarTable& request, uint32_t row, bool byName);
    // The cache key of trace's subtrace id; false for a trace that is not
    // one of the service's database.
    bool cacheKey(ITrace* trace, uint64_t id, SubtraceKey* key) const;
    void dropSubtrace(const SubtraceKey& key);
    // Releases every cached subtrace, then every cached reader.
    void releaseCaches();
    // The statistics of one request row into response row r; false when its
    // trace or subtrace cannot be opened.
    bool traceStatisticsRow(const VarTable& request, uint32_t r, VarTable& response);

    int32_t count_ = 1;
    Database* db_ = nullptr;
    IProgressSink* sink_ = nullptr;
    VarTable progress_;
    std::map<WString, IVqtReadable*> readers_;
    std::atomic<bool> abort_{false};
    std::map<SubtraceKey, ISubtrace*> subtraces_;
};
