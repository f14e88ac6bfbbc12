// Consistency check and rebuild of the catalogue (Database::isConsistent,
// Database::rebuildIndex, Database::scanDataFiles in database/rebuild.cpp).
//
// The catalogue (the six pools and the blob store) is derived data: every
// used page names its trace, subtrace, page number and times in its header,
// and the blob store keeps the trace names and attribute sets by id. The
// first opener of a database (the process that made its Chronicle) checks
// the directory; when the check fails (a "wlock" left by a process that died
// with write access, a missing, empty or half formatted pool file, a damaged
// store) it rebuilds the whole catalogue from the page headers and the store.
// Without data files the rebuild makes a new, empty catalogue. What the data
// files do not name is gone afterwards: traces and subtraces without a used
// page, open counts, holders, writer ids and temporary marks (the first
// opener then deletes the subtraces whose stored set makes them temporary).
// A subtrace whose pages name more than one trace (a damaged header) goes to
// the trace with a stored name, then to the one most of its pages name.
//
// Progress. A rebuild started by the edit service (through the compaction)
// reports each data file it scans to a ProgressReporter, which the edit
// service implements; the rebuild run by Database::initialize passes null
// and reports nothing. The reporter is not reference-counted: whoever passes
// it keeps it alive for the call.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "quorvel/com.h"
#include "quorvel/qortime.h"

class ProgressReporter {
public:
    // complete of total steps done; description null keeps the previous
    // text; status 1 running, 2 complete, 3 failed.
    virtual void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) = 0;

protected:
    ~ProgressReporter() = default;
};

// The working tables of one rebuild, in process memory.
struct RebuildPage {
    uint32_t pageNumber;
    uint16_t dataFileNumber;
    uint16_t pageIndex;
    QorTime start;
    QorTime end;
    uint8_t pageState[16];
};

struct RebuildSubtrace {
    uint32_t attributeRecord = 0;
    QorTime start{};                // the earliest page start
    std::vector<RebuildPage> pages; // in scan order
};

struct RebuildTrace {
    uint32_t nameKey = 0;
    uint32_t nameRecord = 0; // 0: no readable name in the store
    std::map<uint64_t, RebuildSubtrace> subtraces;
};

struct RebuildTables {
    // Key -> lowest record of the existing store "blobs".
    std::map<uint64_t, uint32_t> blobKeys;
    std::map<uint64_t, RebuildTrace> traces;
    // Page ids, in scan order.
    std::vector<uint32_t> freePages;
    uint32_t traceCount = 0;    // T
    uint32_t subtraceCount = 0; // S
    uint32_t usedPages = 0;     // P
    uint32_t freePageCount = 0; // F
    // The highest data-file number on disk that the page manager must not
    // make again.
    uint16_t highestFileNumber = 0;
};
