/*
 * Exercises a subtrace from creation, through initialisation, reading and moving in time, to
 * deletion, against a real database held by the fixture. Most tests create a subtrace, initialise
 * it directly or through a PageWriter, then compare what the COM interface answers with the shared
 * record, the id and time trees and the page pool behind it. A user is one open reference: opening
 * through the trace raises the record's open count, releasing lowers it, and a temporary subtrace
 * is deleted at zero. Tests therefore have to release what they open before they check the final
 * state. One test starts a child process and kills it, to leave behind counts that no release will
 * lower.
 */
#include <cstring>
#include <string>

#include "database/sequentialstream.h"
#include "foundation/vardata.h"
#include "platform/process.h"
#include "writertest.h"

namespace {

// The fraction 0.25 is exact in binary, so times that have been stored and read back can be
// compared with plain equality.
constexpr QorTime kT0{1000.0, 0.25};

// Adds shorthand for making, reopening and querying subtraces to the writer fixture. The subtraces
// these helpers return carry a reference that the test must release.
class SubtraceTest : public WriterTest {
protected:
    // A subtrace initialised with stream type 3 (or the given one).
    Subtrace* initialised(const IFlexDataPtr& set, uint64_t* id = nullptr, uint16_t type = 3, QorTime t0 = kT0)
    {
        // The reference from newSubtrace passes to the caller. The database mutex is held only for
        // initialize, so the caller may take it again afterwards.
        Subtrace* s = newSubtrace(id);
        // The lambda returns nothing, so a failure of initialize reaches this check as an
        // exception that CodeOf turns into an HRESULT.
        EXPECT_EQ(CodeOf([&] {
                      MutexLock lock(db);
                      s->initialize(t0, type, set.Get());
                  }),
                  S_OK);
        return s;
    }
    // Reads one attribute as a double and releases the value it got. A failed lookup gives -1,
    // which differs from the times expected in these tests, so a failure can't pass for a match
    // even when the caller passes no result.
    double f64(ISubtrace* s, const char* name, HRESULT* result = nullptr)
    {
        IFlexData* value = nullptr;
        const HRESULT hr = s->getAttribute(name, &value);
        if (result)
            *result = hr;
        double v = -1;
        if (SUCCEEDED(hr)) {
            value->GetF64(&v);
            value->Release();
        }
        return v;
    }
    // Opens the subtrace through the trace, as a second user.
    ISubtrace* reopen(uint64_t id, HRESULT* result = nullptr)
    {
        // Starts as null because tests of a failing open expect null back. After a success the
        // caller owns the reference and must release it.
        ISubtrace* s = nullptr;
        const HRESULT hr = trace->openSubtrace(id, &s);
        if (result)
            *result = hr;
        return s;
    }
    // Unpacks the database's array of names into strings, so that tests can compare the whole
    // catalogue at once, an empty one included.
    std::vector<std::u16string> traceNames()
    {
        VarData names;
        EXPECT_EQ(db->getTraceNames(&names), S_OK);
        std::vector<std::u16string> out;
        for (uint32_t i = 0; i < names.Size(); ++i)
            out.push_back(names.GetElement(static_cast<int32_t>(i)).UnicodeText());
        return out;
    }
};

TEST(SequentialStreamTest, ReadsBackWhatWasWrittenAndReportsTheEnd)
{
    // Lives on the stack: the stream does no reference counting, which is why AddRef and Release
    // both answer 0 below.
    SequentialStream stream;
    const char text[] = "0123456789";
    ULONG n = 0;
    EXPECT_EQ(stream.Write(text, 10, &n), S_OK);
    EXPECT_EQ(n, 10u);
    char got[16] = {};
    // Reading starts at the first byte although ten were just written, so the read position is
    // separate from the write position. Taking 4 of the 10 leaves 6 for the next read.
    EXPECT_EQ(stream.Read(got, 4, &n), S_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(got, 4), "0123");
    // A short read is a success with the smaller count.
    EXPECT_EQ(stream.Read(got, 16, &n), S_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(std::string(got, 6), "456789");
    // 77 is a count no read here can produce, so the 0 below proves that a read at the end sets
    // the count as well as returning S_FALSE.
    n = 77;
    EXPECT_EQ(stream.Read(got, 16, &n), S_FALSE);
    EXPECT_EQ(n, 0u);

    // Preset to a valid pointer to show that the refusal leaves the output untouched. Subtrace
    // differs here: its refusal sets the output to null.
    void* out = &stream;
    EXPECT_EQ(stream.QueryInterface(IID_ISequentialStream, &out), E_NOINTERFACE);
    EXPECT_EQ(out, &stream);
    EXPECT_EQ(stream.AddRef(), 0u);
    EXPECT_EQ(stream.Release(), 0u);
}

TEST_F(SubtraceTest, NewSubtraceIsNotInTheCatalogueUntilInitialised)
{
    // Compared both while the subtrace exists and after its release, so neither creating nor
    // dropping an uninitialised one may take anything from the pools.
    const Totals before = totals();
    uint64_t id = 0;
    Subtrace* s = newSubtrace(&id);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(id, 0u);
    uint64_t got = 0;
    EXPECT_EQ(s->getId(&got), S_OK);
    EXPECT_EQ(got, id);
    uint16_t type = 0;
    EXPECT_EQ(s->getStreamType(&type), E_FAIL);
    // One pointer serves both failing calls, by name and for the whole set, and must still be null
    // after them.
    IFlexData* value = nullptr;
    EXPECT_EQ(s->getAttribute("marker", &value), E_FAIL);
    EXPECT_EQ(s->getAttribute(nullptr, &value), E_FAIL);
    EXPECT_EQ(value, nullptr);
    // Moving the start has its own error code before initialisation, unlike the attribute reads,
    // which give plain E_FAIL.
    EXPECT_EQ(CodeOf([&] { s->changeStartTime(&kT0); }), QUORVEL_E_NOTINITIALIZED);
    ITrace* owner = nullptr;
    EXPECT_EQ(s->getTrace(&owner), S_OK);
    EXPECT_EQ(owner, trace);
    // getTrace hands out a reference of its own, which has to be given back.
    owner->Release();

    void* same = nullptr;
    EXPECT_EQ(s->QueryInterface(IID_ISubtrace, &same), S_OK);
    EXPECT_EQ(same, static_cast<ISubtrace*>(s));
    // Gives back the reference added by QueryInterface; the one from newSubtrace keeps the object
    // alive for the rest of the test.
    s->Release();
    EXPECT_EQ(s->QueryInterface(IID_ITrace, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);

    HRESULT hr = S_OK;
    EXPECT_EQ(reopen(id, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_NOTFOUND);
    EXPECT_TRUE(totals() == before);
    s->Release();
    EXPECT_TRUE(totals() == before);
}

TEST_F(SubtraceTest, InitialiseStoresTheSetWithItsStreamType)
{
    IFlexDataPtr set = WriterSet(kT0);
    SetI32(set, "streamType", 7); // the subtrace's own type wins
    uint64_t id = 0;
    Subtrace* s = initialised(set, &id);
    uint16_t type = 0;
    EXPECT_EQ(s->getStreamType(&type), S_OK);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(s->getAttribute("streamType").GetI32(), 3);
    EXPECT_EQ(s->getAttribute("marker").GetI32(), 4711);
    // The writer's container is not the stored one.
    EXPECT_EQ(set.GetAttribute("streamType").GetI32(), 7);

    SMSubtrace r;
    ASSERT_TRUE(record(id, &r));
    // The unary plus passes a plain value to the macro, which would otherwise bind a reference to
    // the record's field.
    EXPECT_EQ(+r.openCount, 1u);
    EXPECT_NE(+r.attributeRecord, 0u);
    EXPECT_NE(+r.pageByIdTree, 0u);
    EXPECT_NE(+r.pageByTimeTree, 0u);
    EXPECT_EQ(+r.flags, 0u);
    {
        MutexLock lock(db);
        // The two trees point at each other: the record's timeSlot leads to the time entry, and
        // that entry's slot leads back to the record. Both directions must agree, or a walk by
        // time would reach the wrong subtrace.
        const SMTimePair time = db->subtraceByTime().valueAt(r.timeSlot);
        const QorTime start = time.start;
        EXPECT_EQ(start, kT0);
        // Compares addresses, not contents, so that an equal copy in another slot would not pass.
        EXPECT_EQ(&db->subtraceById().valueAt(time.slot), traceObject()->findSubtrace(id));
    }
    VarData ids;
    EXPECT_EQ(trace->getSubtraceIds(&ids), S_OK);
    ASSERT_EQ(ids.Size(), 1u);

    // A second user reads the set back from the blob store.
    HRESULT hr = S_OK;
    ISubtrace* other = reopen(id, &hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(other->getStreamType(&type), S_OK);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(static_cast<Subtrace*>(other)->getAttribute("marker").GetI32(), 4711);
    // record fills a copy, so it has to be fetched again after each change. The count goes from 1
    // to 2 with the second user and to 0 after both releases, and the record stays because the
    // subtrace is not temporary.
    ASSERT_TRUE(record(id, &r));
    EXPECT_EQ(+r.openCount, 2u);
    other->Release();
    s->Release();
    ASSERT_TRUE(record(id, &r));
    EXPECT_EQ(+r.openCount, 0u);
    EXPECT_EQ(+r.flags, 0u);
}

TEST_F(SubtraceTest, SecondInitialiseChangesNothing)
{
    uint64_t id = 0;
    Subtrace* s = initialised(WriterSet(kT0), &id);
    SMSubtrace before;
    ASSERT_TRUE(record(id, &before));
    const Totals counts = totals();
    // Start and type both differ from the first call, so a partial overwrite would show in the
    // record or in the object.
    const IFlexDataPtr other = WriterSet({5, 0});
    EXPECT_EQ(CodeOf([&] { s->initialize({5, 0}, 4, other.Get()); }), QUORVEL_E_ALREADYINITIALIZED);
    SMSubtrace after;
    ASSERT_TRUE(record(id, &after));
    // Comparing raw bytes also covers the slots and tree roots, which a check of single fields
    // could miss.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_TRUE(totals() == counts);
    uint16_t type = 0;
    EXPECT_EQ(s->getStreamType(&type), S_OK);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(s->t0Seconds(), kT0.seconds);
    s->Release();
}

TEST_F(SubtraceTest, FailedInitialiseTakesBackWhatItAdded)
{
    uint64_t taken = 0;
    Subtrace* existing = initialised(WriterSet(kT0), &taken);
    SMSubtrace kept;
    ASSERT_TRUE(record(taken, &kept));

    IFlexDataPtr empty;
    empty.Attach(new CPqFlex); // holds no value: the copy fails
    // Each row switches on exactly one fault, so a leftover in the totals can be traced to one
    // step of initialize.
    struct Case {
        const char* what;
        bool sameId;
        bool emptySet;
        bool brokenStore;
        HRESULT code;
    } cases[] = {
        {"id already in the trace", true, false, false, E_FAIL},
        {"set cannot be copied", false, true, false, E_FAIL},
        {"blob store refuses the set", false, false, true, E_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> savedIndex;
        // Cutting the index down to eight bytes makes the store refuse the set. The old contents
        // are read first, because opening with trunc discards them, and they are written back at
        // the end of the pass.
        if (c.brokenStore) {
            savedIndex = fileBytes("blobs.idx", 0, size("blobs.idx"));
            std::ofstream(file("blobs.idx"), std::ios::binary | std::ios::trunc).write("BLIX\x08\x00\x00\x00", 8);
        }
        const Totals before = totals();
        // Constructing the object directly lets the test choose an id that is already in use;
        // newSubtrace picks the id itself.
        Subtrace* s = c.sameId ? new Subtrace(traceObject(), taken) : newSubtrace();
        const IFlexDataPtr set = c.emptySet ? empty : WriterSet(kT0);
        EXPECT_EQ(CodeOf([&] { s->initialize(kT0, 3, set.Get()); }), c.code);
        EXPECT_FALSE(s->initialized());
        uint16_t type = 0;
        EXPECT_EQ(s->getStreamType(&type), E_FAIL);
        // Checked before the release as well, so the undoing has to happen inside initialize and
        // can't be left to the destructor.
        EXPECT_TRUE(totals() == before);
        s->Release();
        EXPECT_TRUE(totals() == before);
        if (c.brokenStore)
            std::ofstream(file("blobs.idx"), std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(savedIndex.data()), static_cast<std::streamsize>(savedIndex.size()));
    }
    // The failure on a duplicate id must not remove or alter the record of the subtrace that
    // already owns that id.
    SMSubtrace after;
    ASSERT_TRUE(record(taken, &after));
    EXPECT_EQ(std::memcmp(&kept, &after, sizeof kept), 0);
    existing->Release();
}

TEST_F(SubtraceTest, InitialiseGrowsThePoolsItNeeds)
{
    // More subtraces than a new subtrace pool has slots, each with two page
    // trees: both pool pairs grow on the way.
    std::vector<Subtrace*> made;
    std::vector<uint64_t> ids;
    // 130 subtraces with two page trees each make 260 trees. The loop index doubles as the start
    // time, so each record can later be matched to its own entry.
    for (int i = 0; i < 130; ++i) {
        uint64_t id = 0;
        made.push_back(initialised(WriterSet({double(i), 0}), &id, 3, {double(i), 0}));
        ids.push_back(id);
    }
    {
        MutexLock lock(db);
        EXPECT_GT(db->subtraceById().capacity(), kNewSubtracePoolSlots);
        EXPECT_GT(db->pageById().capacity(), kNewPagePoolSlots);
        // Goes through the early subtraces too, because those were stored before the pools grew:
        // their ids, slots and tree entries must still lead to each other afterwards.
        for (size_t i = 0; i < ids.size(); ++i) {
            const SMSubtrace* r = traceObject()->findSubtrace(ids[i]);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(+r->openCount, 1u);
            const SMTimePair time = db->subtraceByTime().valueAt(r->timeSlot);
            const QorTime start = time.start;
            EXPECT_EQ(start.seconds, double(i));
            EXPECT_EQ(&db->subtraceById().valueAt(time.slot), r);
        }
    }
    ISubtrace* last = reopen(ids.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(f64(last, "t0Seconds"), 129.0);
    last->Release();
    for (Subtrace* s : made)
        s->Release();
}

TEST_F(SubtraceTest, TimesComeFromThePagesWhenThereAreAny)
{
    uint64_t id = 0;
    ISubtrace* s = newSubtrace(&id);
    {
        PageWriter writer;
        const QorTime lifespan{0, 0};
        const IFlexDataPtr set = WriterSet(kT0);
        writer.initialize(s, &kT0, 3, &lifespan, set.Get());
        // With no page yet, the start comes from the stored set and the end reads as zero.
        EXPECT_EQ(f64(s, "t0Seconds"), kT0.seconds);
        EXPECT_EQ(f64(s, "t0Fraction"), kT0.fraction);
        EXPECT_EQ(f64(s, "t1Seconds"), 0.0);
        EXPECT_EQ(f64(s, "t1Fraction"), 0.0);
        EXPECT_EQ(static_cast<Subtrace*>(s)->pageCount(), 0u);

        uint32_t offset = 0, end = 0;
        writer.newPage({2000, 0.5}, &offset, &end);
        const uint32_t state[4] = {80, 1, 0, 0};
        const uint8_t four[4] = {1, 2, 3, 4};
        // The item carries the offset that newPage has just filled in, so the page must be made
        // before the item.
        const CommitItem item{offset, 4, four};
        writer.commit(state, 1, &item, {2001, 0.75});
        writer.newPage({2002, 0.0}, &offset, &end);
        writer.commit(state, 1, &item, {2003, 0.125});
        EXPECT_EQ(static_cast<Subtrace*>(s)->pageCount(), 2u);
    }
    // The start is that of the first page, 2000 and 0.5, and the end is the one committed last,
    // 2003 and 0.125. The stored 1000.25 no longer shows under these names.
    EXPECT_EQ(f64(s, "t0Seconds"), 2000.0);
    EXPECT_EQ(f64(s, "t0Fraction"), 0.5);
    EXPECT_EQ(f64(s, "t1Seconds"), 2003.0);
    EXPECT_EQ(f64(s, "t1Fraction"), 0.125);
    // Another case is not computed: the stored start (names ignore case there).
    EXPECT_EQ(f64(s, "T0Seconds"), kT0.seconds);

    // The whole set carries the computed values; the stored set keeps its own.
    IFlexData* whole = nullptr;
    // A null name asks for the whole set, which works only once the subtrace is initialised.
    ASSERT_EQ(s->getAttribute(nullptr, &whole), S_OK);
    IFlexDataPtr all;
    // Attach takes over the reference from getAttribute, so the set is released with the smart
    // pointer and needs no release here.
    all.Attach(whole);
    EXPECT_EQ(all.GetAttribute("t0Seconds").GetF64(), 2000.0);
    EXPECT_EQ(all.GetAttribute("t1Fraction").GetF64(), 0.125);
    EXPECT_EQ(all.GetAttribute("marker").GetI32(), 4711);
    EXPECT_EQ(all.GetAttribute("streamType").GetI32(), 3);
    ISubtrace* other = reopen(id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(static_cast<Subtrace*>(other)->getAttribute("t1Seconds").GetF64(), 2003.0);
    HRESULT hr2 = S_OK;
    IFlexData* none = nullptr;
    // On an initialised subtrace an unknown name gives the not-found code, which callers can tell
    // from the E_FAIL of an uninitialised one.
    hr2 = other->getAttribute("t9", &none);
    EXPECT_EQ(hr2, QUORVEL_E_NOTFOUND);
    other->Release();
    s->Release();
}

TEST_F(SubtraceTest, StartTimeMovesTheSubtraceInItsTrace)
{
    uint64_t late = 0, early = 0;
    // The later subtrace is made first, so the order checked below can come only from the time
    // tree and not from the order of creation.
    Subtrace* a = initialised(WriterSet({100, 0}), &late, 3, {100, 0});
    Subtrace* b = initialised(WriterSet({50, 0}), &early, 3, {50, 0});
    // Walks the trace's own time tree and follows each entry's slot to the subtrace id, so a wrong
    // order and a wrong link would both show.
    auto order = [&] {
        MutexLock lock(db);
        std::vector<std::pair<double, uint64_t>> out;
        const uint32_t tree = traceObject()->record()->subtraceByTimeTree;
        for (auto it = db->subtraceByTime().begin(tree); it != db->subtraceByTime().end(tree); ++it) {
            const QorTime start = it->start;
            const uint64_t id = db->subtraceById().valueAt(it->slot).subtraceId;
            out.emplace_back(start.seconds, id);
        }
        return out;
    };
    using Order = std::vector<std::pair<double, uint64_t>>;
    EXPECT_EQ(order(), (Order{{50, early}, {100, late}}));
    const QorTime moved{10, 0};
    // Moving from 100 to 10 takes the entry past the one at 50, so changing the time in place
    // without re-sorting the tree would fail the next check.
    a->changeStartTime(&moved);
    EXPECT_EQ(order(), (Order{{10, late}, {50, early}}));
    EXPECT_EQ(a->getAttribute("t0Seconds").GetF64(), 100.0); // the stored start stays
    b->Release();
    a->Release();
}

TEST_F(SubtraceTest, TemporarySubtraceGoesWithItsLastUser)
{
    // Pages of a temporary subtrace and a lasting one in the same trace.
    const QorTime lifespan{0, 0};
    uint64_t lasting = 0, temp = 0;
    ISubtrace* keep = newSubtrace(&lasting);
    ISubtrace* gone = newSubtrace(&temp);
    {
        PageWriter w1, w2;
        w1.initialize(keep, &kT0, 3, &lifespan, WriterSet(kT0, -1).Get()); // no "temporary": lasting
        w2.initialize(gone, &kT0, 3, &lifespan, WriterSet(kT0, 1).Get());
        uint32_t offset, end;
        w1.newPage({1, 0}, &offset, &end); // page 256
        w2.newPage({2, 0}, &offset, &end); // 257
        w2.newPage({3, 0}, &offset, &end); // 258
    }
    // With a second user the count is 2. The first release lowers it to 1, and the record and both
    // pages must survive that.
    ISubtrace* second = reopen(temp);
    ASSERT_NE(second, nullptr);
    gone->Release();
    SMSubtrace r;
    ASSERT_TRUE(record(temp, &r));
    EXPECT_EQ(+r.openCount, 1u);
    EXPECT_EQ(pages(temp).size(), 2u);
    // The last release deletes the record and gives pages 257 and 258 back, while page 256 stays
    // with the lasting subtrace.
    second->Release();
    EXPECT_FALSE(record(temp, &r));
    EXPECT_EQ(freePages(), 255u);
    {
        MutexLock lock(db);
        // A freed page is handed out again, the lower of the two first. This comes after the free
        // count was read, since taking a page would change it.
        EXPECT_EQ(db->pageManager().getPage(), 257u);
    }
    keep->Release();
    ASSERT_TRUE(record(lasting, &r));
    EXPECT_EQ(+r.flags, 0u);
    EXPECT_EQ(pages(lasting).size(), 1u);
    EXPECT_EQ(traceNames(), std::vector<std::u16string>{u"t"});
}

// In the database of args[0], the subtraces args[1] to args[3] of trace "t"
// open; the first given a page hold and this process as its writer, the
// third marked temporary; then it waits to be killed.
CHILD_MAIN(ReadUntilKilled)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    const uint64_t lasting = std::stoull(args.at(1)), temp = std::stoull(args.at(2)), marked = std::stoull(args.at(3));
    ITrace* t = nullptr;
    // Return codes 1 and 2 tell which open failed. In both cases the child ends before it signals
    // that it is ready.
    if (!mine || mine->openTrace(u"t", QUORVEL_OPEN_READ, nullptr, &t) != S_OK)
        return 1;
    // The pointers are dropped without a release on purpose, so that the open counts remain when
    // the process dies.
    for (const uint64_t id : {lasting, temp, marked}) {
        ISubtrace* s = nullptr;
        if (t->openSubtrace(id, &s) != S_OK)
            return 2;
    }
    {
        MutexLock lock(mine);
        Trace* trace = static_cast<Trace*>(t);
        SMSubtrace* r = trace->findSubtrace(lasting);
        r->writerProcess = CurrentProcessId();
        // A reference, not a copy: the extra hold has to land in the shared page record to outlive
        // this process.
        SMPage& page = *mine->pageById().begin(r->pageByIdTree);
        page.holders = page.holders + 1;
        SMSubtrace* m = trace->findSubtrace(marked);
        m->flags = m->flags | kSubtraceTemporary; // as the edit service marks it
    }
    // Signals only after the changes are complete and the mutex is released, so the kill can't
    // leave them half done or the lock held.
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

// A reader killed with subtraces open leaves their counts, a page hold and
// (as a writer would) a writer id behind, and readers make no "wlock": the
// next first opener clears them and deletes what the dead reader's close
// would have deleted.
TEST_F(SubtraceTest, CountsLeftByAKilledReaderAreClearedByTheNextFirstOpener)
{
    const QorTime lifespan{0, 0};
    uint64_t lasting = 0, temp = 0, marked = 0;
    // The order matters: the index in the loop below makes only the second one temporary through
    // its set. The third becomes so later, when the child sets its flag.
    ISubtrace* subtraces[3] = {newSubtrace(&lasting), newSubtrace(&temp), newSubtrace(&marked)};
    {
        PageWriter w[3];
        for (int i = 0; i < 3; ++i) {
            w[i].initialize(subtraces[i], &kT0, 3, &lifespan, WriterSet(kT0, i == 1 ? 1 : 0).Get());
            uint32_t offset, end;
            w[i].newPage({1.0 + i, 0}, &offset, &end);
        }
    }
    ChildProcess reader(ReadUntilKilled, {dir, std::to_string(lasting), std::to_string(temp), std::to_string(marked)});
    // Waits until the child has opened and changed its subtraces. Releasing earlier could delete
    // the temporary one before the child has it.
    ASSERT_EQ(reader.listen(), 'x');
    // These are not the last users, as the child still counts, so the temporary and the marked
    // subtrace must both still be there afterwards.
    for (ISubtrace* s : subtraces)
        s->Release();
    SMSubtrace r;
    ASSERT_TRUE(record(temp, &r));
    ASSERT_TRUE(record(marked, &r));
    // This process closes while the reader is still alive and so is not the last one out. After
    // the kill nobody has the database open, which makes openAll the first opener.
    closeAll();
    reader.kill9();

    openAll();
    ASSERT_TRUE(record(lasting, &r));
    EXPECT_EQ(+r.openCount, 0u);
    EXPECT_EQ(+r.writerProcess, 0u);
    EXPECT_EQ(+pages(lasting).at(0).holders, 0u);
    EXPECT_FALSE(record(temp, &r));
    EXPECT_FALSE(record(marked, &r));
    // Three pages were handed out and two came back with the deleted subtraces; only the lasting
    // one keeps its page.
    EXPECT_EQ(freePages(), 255u);
}

TEST_F(SubtraceTest, TraceGoesWithItsOnlyTemporarySubtrace)
{
    uint64_t id = 0;
    Subtrace* s = initialised(WriterSet(kT0, 1), &id);
    EXPECT_EQ(traceNames(), std::vector<std::u16string>{u"t"});
    // Deleting the last subtrace also takes the trace's name out of the catalogue. The trace
    // object stays usable and answers the open below with not found.
    s->Release();
    EXPECT_TRUE(traceNames().empty());
    HRESULT hr = S_OK;
    EXPECT_EQ(reopen(id, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_NOTFOUND);
}

TEST_F(SubtraceTest, DamagedStoredSetFailsTheOpen)
{
    uint64_t id = 0;
    Subtrace* s = initialised(WriterSet(kT0), &id);
    s->Release();
    SMSubtrace r;
    ASSERT_TRUE(record(id, &r));
    std::vector<uint8_t> good;
    {
        // The bytes are copied while the store is open, so the variants below don't depend on its
        // memory.
        BlobIndex store(db->directory().c_str(), "blobs");
        const BlobData blob = store.read(r.attributeRecord);
        ASSERT_NE(blob.data, nullptr);
        good.assign(static_cast<const uint8_t*>(blob.data), static_cast<const uint8_t*>(blob.data) + blob.size);
    }
    // Written straight from the writer's set without going through initialize, which is what adds
    // the stream type. The set itself is readable, hence a different code from the damaged ones.
    std::vector<uint8_t> withoutType;
    {
        IFlexDataPtr set = WriterSet(kT0);
        SequentialStream stream;
        set.Write(&stream);
        withoutType.assign(stream.buffer().data(), stream.buffer().data() + stream.buffer().size());
    }
    auto cut = good;
    cut.resize(good.size() - 2);
    auto longer = good;
    longer.push_back(0);
    longer.push_back(0);
    auto badLength = good;
    // Flipping this one bit changes the first byte by 64 up or down, while the number of bytes
    // stays the same.
    badLength[0] ^= 0x40;
    auto badInside = good;
    // Starts at offset 8 and hits bytes 8, 11, 14 and so on, leaving the first eight intact so
    // that the damage lies further in than in the previous case.
    for (size_t i = 8; i < badInside.size(); i += 3)
        badInside[i] = 0xFF;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        HRESULT code;
    } cases[] = {
        {"cut short", cut, E_FAIL},
        {"bytes after the entry", longer, E_FAIL},
        {"wrong length", badLength, E_FAIL},
        {"damaged inside", badInside, E_FAIL},
        {"no streamType", withoutType, QUORVEL_E_NOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            MutexLock lock(db);
            BlobIndex store(db->directory().c_str(), "blobs");
            const BlobDescriptor blob{c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &id};
            const uint32_t n = store.append(blob);
            ASSERT_NE(n, 0u);
            // The variant is appended as a new blob and the record is pointed at it, so the good
            // blob is not overwritten. The mutex covers both steps.
            traceObject()->findSubtrace(id)->attributeRecord = n;
        }
        HRESULT hr = S_OK;
        ISubtrace* opened = reopen(id, &hr);
        EXPECT_EQ(hr, c.code);
        EXPECT_EQ(opened, nullptr);
        ASSERT_TRUE(record(id, &r));
        // A failed open must take back its own count. A count left at 1 would stand for a user who
        // can never release it.
        EXPECT_EQ(+r.openCount, 0u);
    }
}

} // namespace
