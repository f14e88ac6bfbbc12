// The six pools of the database catalogue: their records (fixed little-endian
// layouts shared by every process and kept in the pool files), key functions
// and tree handles, and the set-up of each pool pair at format time.
//
// Trees per pool:
//   SMTraceByName, SMTraceByID: one tree each (head slot 1, made at format),
//     used through the single-tree operations;
//   SMSubtraceByID, SMSubtraceByTime: one tree per trace, indices in SMTrace;
//   SMPageByID: tree 1 = the free pages (made at format), and one tree per
//     subtrace, index in SMSubtrace;
//   SMPageByTime: tree 1 (made at format, never used), and one tree per
//     subtrace, index in SMSubtrace.
// Records name each other by slot index (the slot of a node in the partner
// pool); turn it into a record with valueAt() of that pool.
//
// The records are packed (8-byte fields at offsets 4 and 12, and slots at
// any 4-byte boundary): read and assign fields by value, and copy a field
// into a local before binding it to a reference or taking its address
// (std::min, std::swap, gtest macros).
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel/qortime.h"
#include "shmtree/multitree.h"

#pragma pack(push, 1)

// Value of the trace-by-name pool.
struct SMTrace {
    uint32_t openCount;          // open trace objects on this trace, all processes
    uint64_t traceId;
    uint32_t nameKey;            // CRC-32 of the name's UTF-16 bytes: the key
    uint32_t nameRecord;         // blob-store record holding the name
    uint32_t subtraceByIdTree;   // tree index in SMSubtraceByID
    uint32_t subtraceByTimeTree; // tree index in SMSubtraceByTime
};

// Value of the trace-by-ID pool.
struct SMTraceIdPair {
    uint64_t traceId;   // the key
    uint32_t traceSlot; // slot of the trace's SMTrace node in SMTraceByName
    uint32_t padding;   // neither read nor written by the catalogue
};

// Value of the subtrace-by-ID pool.
struct SMSubtrace {
    uint32_t openCount;       // open subtrace objects on it, all processes
    uint64_t subtraceId;      // the key
    uint32_t pageByIdTree;    // tree index in SMPageByID
    uint32_t pageByTimeTree;  // tree index in SMPageByTime
    uint32_t attributeRecord; // blob-store record of the attribute set
    uint32_t timeSlot;        // slot of its node in the trace's SMSubtraceByTime tree
    uint32_t writerProcess;   // process id of its writer, 0 when none
    uint32_t flags;           // bit 0: temporary; the rest reserved
};

// Value of both time pools.
struct SMTimePair {
    QorTime start; // the key
    uint32_t slot; // slot of the record's node in the partner ID pool
};

// Value of the page-by-ID pool.
struct SMPage {
    uint32_t holders;         // writers and readers holding the page
    uint32_t pageKey;         // page number in a subtrace's tree; page id in tree 1
    uint16_t dataFileNumber;  // in tree 1: 0 until the page's header was purged
    uint16_t pageIndex;       // 0 to 255; 0 in tree 1
    QorTime start;            // time of the page's first data
    QorTime end;              // time of its last data
    uint8_t pageState[16];    // copy of the page header's state (copy with memcpy)
    uint64_t modifiedMask;    // bit j: a commit wrote into 64-byte block j
};

#pragma pack(pop)

static_assert(sizeof(SMTrace) == 28);
static_assert(offsetof(SMTrace, traceId) == 4 && offsetof(SMTrace, nameKey) == 12 &&
              offsetof(SMTrace, nameRecord) == 16 && offsetof(SMTrace, subtraceByIdTree) == 20 &&
              offsetof(SMTrace, subtraceByTimeTree) == 24);
static_assert(sizeof(SMTraceIdPair) == 16);
static_assert(offsetof(SMTraceIdPair, traceSlot) == 8);
static_assert(sizeof(SMSubtrace) == 36);
static_assert(offsetof(SMSubtrace, subtraceId) == 4 && offsetof(SMSubtrace, pageByIdTree) == 12 &&
              offsetof(SMSubtrace, pageByTimeTree) == 16 && offsetof(SMSubtrace, attributeRecord) == 20 &&
              offsetof(SMSubtrace, timeSlot) == 24 && offsetof(SMSubtrace, writerProcess) == 28 &&
              offsetof(SMSubtrace, flags) == 32);
static_assert(sizeof(SMTimePair) == 20);
static_assert(offsetof(SMTimePair, slot) == 16);
static_assert(sizeof(SMPage) == 68);
static_assert(offsetof(SMPage, pageKey) == 4 && offsetof(SMPage, dataFileNumber) == 8 &&
              offsetof(SMPage, pageIndex) == 10 && offsetof(SMPage, start) == 12 && offsetof(SMPage, end) == 28 &&
              offsetof(SMPage, pageState) == 44 && offsetof(SMPage, modifiedMask) == 60);

struct SMTraceNameKfn {
    uint32_t operator()(const SMTrace& v) const { return v.nameKey; }
};
struct SMTraceIDKfn {
    uint64_t operator()(const SMTraceIdPair& v) const { return v.traceId; }
};
struct SMSubtraceIDKfn {
    uint64_t operator()(const SMSubtrace& v) const { return v.subtraceId; }
};
struct SMSubtraceTimeKfn {
    QorTime operator()(const SMTimePair& v) const { return v.start; }
};
struct SMPageIDKfn {
    uint32_t operator()(const SMPage& v) const { return v.pageKey; }
};
struct SMPageTimeKfn {
    QorTime operator()(const SMTimePair& v) const { return v.start; }
};

using SMTraceByName = multitree<uint32_t, SMTrace, SMTraceNameKfn>;
using SMTraceByID = multitree<uint64_t, SMTraceIdPair, SMTraceIDKfn>;
using SMSubtraceByID = multitree<uint64_t, SMSubtrace, SMSubtraceIDKfn>;
using SMSubtraceByTime = multitree<QorTime, SMTimePair, SMSubtraceTimeKfn>;
using SMPageByID = multitree<uint32_t, SMPage, SMPageIDKfn>;
using SMPageByTime = multitree<QorTime, SMTimePair, SMPageTimeKfn>;

static_assert(SMTraceByName::kNodeSize == 44);
static_assert(SMTraceByID::kNodeSize == 32);
static_assert(SMSubtraceByID::kNodeSize == 52);
static_assert(SMSubtraceByTime::kNodeSize == 36);
static_assert(SMPageByID::kNodeSize == 84);
static_assert(SMPageByTime::kNodeSize == 36);

// Head slot of the tree made at format in the trace and page pools: the
// trace pools' one tree, and the free-page tree of SMPageByID.
constexpr uint32_t kFormatTree = 1;

// Format a pool pair in two segments mapped with room for `capacity` slots
// each (segmentSize(capacity) bytes) and make its format-time trees; each
// handle is left attached to its segment.
//   trace pair: by name with equal keys, by ID unique; tree 1 in each;
//   subtrace pair: by ID unique, by time with equal keys; no tree;
//   page pair: by ID unique, by time with equal keys; tree 1 in each, and
//   the highest data-file number 0.
void FormatTracePools(SMTraceByName* byName, void* byNameBase, SMTraceByID* byId, void* byIdBase,
                      uint32_t capacity);
void FormatSubtracePools(SMSubtraceByID* byId, void* byIdBase, SMSubtraceByTime* byTime, void* byTimeBase,
                         uint32_t capacity);
void FormatPagePools(SMPageByID* byId, void* byIdBase, SMPageByTime* byTime, void* byTimeBase, uint32_t capacity);

// The highest data-file number created so far, kept in the data-file field
// of the free-page tree's head (segment offset 128).
uint16_t LastDataFileNumber(SMPageByID& pages);
void SetLastDataFileNumber(SMPageByID& pages, uint16_t number);
