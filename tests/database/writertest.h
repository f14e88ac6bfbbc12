// What the subtrace and page-writer tests share: a database with one trace
// opened for writing, attribute sets, and looks at the catalogue.
#pragma once

#include <cstring>
#include <fstream>
#include <vector>

#include "database/blobindex.h"
#include "database/pagewriter.h"
#include "database/subtrace.h"
#include "database/trace.h"
#include "dbtest.h"
#include "foundation/exception.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"

// The fixture opens a database and a trace in it, and tests make subtraces through that trace.
// Attribute sets for a writer are built from flex values by the free helpers. Results are checked
// on two levels: catalogue records are copied out under the database's lock, and page contents are
// read straight from the data files. A snapshot of pool and blob use, taken before and after an
// operation, shows whether a failure left anything behind.
constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;

// The code an Exception carried, S_OK when none was raised.
template <class Body>
HRESULT CodeOf(Body&& body)
{
    // Only Exception is turned into a code; any other type passes through and fails the test.
    try {
        body();
        return S_OK;
    } catch (const Exception& e) {
        return e.code();
    }
}

inline IFlexDataPtr NewFlex()
{
    IFlexDataPtr p;
    p.Attach(new CPqFlex);
    return p;
}

inline void SetF64(const IFlexDataPtr& set, const char* name, double value)
{
    IFlexDataPtr v = NewFlex();
    v->SetF64(value);
    set.SetAttribute(name, v.Get());
}

inline void SetI32(const IFlexDataPtr& set, const char* name, int32_t value)
{
    IFlexDataPtr v = NewFlex();
    v->SetI32(value);
    set.SetAttribute(name, v.Get());
}

inline void SetBool(const IFlexDataPtr& set, const char* name, bool value)
{
    IFlexDataPtr v = NewFlex();
    v->SetBool(value ? 1 : 0);
    set.SetAttribute(name, v.Get());
}

// A writer's set: start time, "temporary" when asked, and a marker.
inline IFlexDataPtr WriterSet(QorTime t0, int temporary = 0)
{
    IFlexDataPtr set = NewFlex();
    // The set has a value of its own besides its attributes.
    set->SetF64(1.0);
    SetF64(set, "t0Seconds", t0.seconds);
    SetF64(set, "t0Fraction", t0.fraction);
    // Three cases: a negative value leaves the attribute out, 0 writes it as false, and anything
    // above writes it as true.
    if (temporary >= 0)
        SetBool(set, "temporary", temporary != 0);
    SetI32(set, "marker", 4711);
    return set;
}

// Free slots of a pool, from its free-slot stack.
template <class Tree>
uint32_t FreeSlots(Tree& tree)
{
    const auto& slots = tree.pool().slots();
    uint32_t n = 0;
    // Free slots are chained through `left`, and index 0 ends the chain. The bound on n stops the
    // walk if a damaged chain runs in a circle.
    for (uint32_t i = slots.header()->freeHead; i != 0 && n <= slots.limit; i = slots.node(i)->left)
        ++n;
    return n;
}

// Opening and closing are separate from SetUp and TearDown, so a test can close everything and
// open it again midway. Pointers to subtraces are not tracked here; a test must release those it
// gets.
class WriterTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        openAll();
    }
    void TearDown() override
    {
        closeAll();
        DatabaseTest::TearDown();
    }
    void openAll()
    {
        db = open();
        ASSERT_NE(db, nullptr);
        // The create flag makes the trace on the first call and merely opens it on later ones, so
        // a reopened fixture finds its earlier subtraces.
        ASSERT_EQ(db->openTrace(u"t", kReadWriteCreate, &traceId, &trace), S_OK);
    }
    void closeAll()
    {
        if (trace)
            trace->Release();
        if (db)
            db->Release();
        // Cleared so that TearDown does nothing more after a test has closed everything itself.
        trace = nullptr;
        db = nullptr;
    }

    Trace* traceObject() const { return static_cast<Trace*>(trace); }

    Subtrace* newSubtrace(uint64_t* id = nullptr)
    {
        ISubtrace* s = nullptr;
        EXPECT_EQ(trace->newSubtrace(&s, id), S_OK);
        return static_cast<Subtrace*>(s);
    }

    // A copy of the subtrace's record; false when the trace has none.
    bool record(uint64_t id, SMSubtrace* out)
    {
        MutexLock lock(db);
        const SMSubtrace* r = traceObject()->findSubtrace(id);
        // Copied while the lock is held, because a pointer into the pool must not be used after it
        // is let go.
        if (r)
            std::memcpy(out, r, sizeof *out);
        return r != nullptr;
    }

    // The subtrace's pages in page-number order.
    std::vector<SMPage> pages(uint64_t id)
    {
        MutexLock lock(db);
        std::vector<SMPage> out;
        const SMSubtrace* r = traceObject()->findSubtrace(id);
        if (!r)
            return out;
        const uint32_t tree = r->pageByIdTree;
        for (auto it = db->pageById().begin(tree); it != db->pageById().end(tree); ++it)
            out.push_back(*it);
        return out;
    }

    uint32_t freePages()
    {
        MutexLock lock(db);
        // Counts entries of a separate tree in the same pool that holds the pages of subtraces.
        return db->pageById().size(kFormatTree);
    }

    // What a failed operation must leave as it was.
    struct Totals {
        // In order: subtraces by id, subtraces by time, pages by number, pages by time.
        uint32_t used[4];
        uint32_t blobs;
        bool operator==(const Totals& o) const
        {
            return std::memcmp(used, o.used, sizeof used) == 0 && blobs == o.blobs;
        }
    };
    Totals totals()
    {
        MutexLock lock(db);
        Totals t{};
        // Used slots are capacity less free ones, so growth alone does not count as a change: 16
        // with 6 free and 22 with 12 free both give 10.
        t.used[0] = db->subtraceById().capacity() - FreeSlots(db->subtraceById());
        t.used[1] = db->subtraceByTime().capacity() - FreeSlots(db->subtraceByTime());
        t.used[2] = db->pageById().capacity() - FreeSlots(db->pageById());
        t.used[3] = db->pageByTime().capacity() - FreeSlots(db->pageByTime());
        BlobIndex store(db->directory().c_str(), "blobs");
        t.blobs = store.count();
        return t;
    }

    std::vector<uint8_t> fileBytes(const char* name, uint64_t offset, size_t n) const
    {
        std::ifstream in(file(name), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        // Starts out as zeros, so a read past the end of the file leaves zeros in the missing part
        // and the size stays n.
        std::vector<uint8_t> out(n);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        return out;
    }
    PageHeader header(const char* name, uint32_t pageIndex) const
    {
        PageHeader h;
        const std::vector<uint8_t> bytes = fileBytes(name, PageOffset(pageIndex), sizeof h);
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }

    Database* db = nullptr;
    ITrace* trace = nullptr;
    uint64_t traceId = 0;
};
