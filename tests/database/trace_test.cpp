// The replaced allocation functions below pair malloc with free; the
// compiler cannot see that through inlined callers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "database/blobindex.h"
#include "database/trace.h"
#include "database/tracename.h"
#include "dbtest.h"
#include "foundation/ids.h"
#include "foundation/vardata.h"
#include "support/childprocess.h"

// One allocation of a chosen size fails, so that a test can run an operation
// out of memory at the step that makes a Trace.
namespace {
// The tests drive a Database and the ITrace objects it hands out, then check the outcome both
// through those calls and by reading catalogue records under MutexLock. Most run on a fixture that
// opens a database for each test and can plant subtrace and page records directly, without a
// writer. Tests about sharing start a second process on the same folder; parent and child take
// turns through say and listen on one side, hear and tell on the other. The replaced allocation
// functions let a test make one allocation of a chosen size fail.
std::atomic<size_t> failAllocationOfSize{0};
}

// Every plain form is replaced, so that each pairs with its own release.
namespace {
void* Allocate(std::size_t n) noexcept
{
    size_t want = failAllocationOfSize.load();
    // Zero means that no failure is armed, so a zero-byte request must not match it. The exchange
    // claims and clears the request in one step: if two threads ask for the armed size at once,
    // one gets null and the other gets memory.
    if (want != 0 && n == want && failAllocationOfSize.compare_exchange_strong(want, 0))
        return nullptr;
    // malloc(0) may return null, which the callers would take for exhaustion, so a zero-byte
    // request asks for one byte.
    return std::malloc(n ? n : 1);
}
// Turns a null from Allocate into the exception that the plain forms of new must raise, whether
// the failure was armed or real.
void* AllocateOrThrow(std::size_t n)
{
    if (void* p = Allocate(n))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
// The nothrow forms pass the null on, so code that uses them sees an armed failure as a null
// pointer and not as an exception.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms can ignore the size, because free needs only the pointer that malloc returned.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr int32_t kRead = QUORVEL_OPEN_READ;
constexpr int32_t kWrite = QUORVEL_OPEN_WRITE;
constexpr int32_t kCreate = QUORVEL_OPEN_CREATE;
// Both bits are needed to make a missing trace; openTrace answers QUORVEL_E_NOTFOUND for a new
// name when either is absent.
constexpr int32_t kMake = kWrite | kCreate;

// A variant of base, toggling `toggle` in some of its units, whose name key
// equals base's. The CRC is affine in the bits of a text of fixed length, so
// the toggles of 33 units are linearly dependent: Gaussian elimination finds a
// set of them whose key changes cancel.
std::u16string SameKey(const std::u16string& base, char16_t toggle)
{
    const uint32_t key = ComputeNameCrc(base.c_str());
    // Toggling the units whose bits are set in `units` changes the key by XOR with `change`. Both
    // fields are always combined together, which keeps that true through the elimination.
    struct Row {
        uint32_t change = 0;
        uint64_t units = 0;
    };
    // basis[bit] holds a row whose highest set change bit is `bit`; units of 0 marks an empty
    // entry. A stored row never has units of 0, since it contains the bit of the unit it was made
    // from.
    Row basis[32];
    // `units` is a 64-bit mask, so no more than 64 units can take part. Thirty-two entries hold at
    // most 32 independent rows, so the 33rd unit at the latest reduces to a change of 0.
    for (size_t i = 0; i < base.size() && i < 64; ++i) {
        std::u16string variant = base;
        variant[i] ^= toggle;
        Row row{ComputeNameCrc(variant.c_str()) ^ key, uint64_t(1) << i};
        // Works from the top bit down. XOR with basis[bit] clears this bit and touches only lower
        // ones, so bits already passed stay clear.
        for (int bit = 31; bit >= 0 && row.change != 0; --bit) {
            if (!(row.change >> bit & 1))
                continue;
            if (basis[bit].units == 0) {
                basis[bit] = row;
                row.units = 0;
                break;
            }
            row.change ^= basis[bit].change;
            row.units ^= basis[bit].units;
        }
        // The changes of all units in the row cancel, so toggling them together leaves the key as
        // it was. Unit i is among them, so the result differs from base.
        if (row.change == 0 && row.units != 0) {
            std::u16string result = base;
            // Only bits below base.size() were ever set in units, so result[j] stays in range for
            // shorter texts too.
            for (size_t j = 0; j < 64; ++j)
                if (row.units >> j & 1)
                    result[j] ^= toggle;
            return result;
        }
    }
    // Reached when the text is too short to give a dependent set. Callers must compare the result
    // with base before relying on it.
    return base;
}

// Each test gets its own open database in `db`. A test that releases it early must set `db` to
// null, or TearDown releases it a second time. The helpers that read the catalogue take the
// database's lock themselves and return plain values, so no record pointer outlives the lock.
class TraceTest : public DatabaseTest {
protected:
    void SetUp() override
    {
        DatabaseTest::SetUp();
        db = open();
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        if (db)
            db->Release();
        DatabaseTest::TearDown();
    }

    // Returns null when the open fails, with the code in `hr` if one was passed. A trace that
    // comes back must be released by the caller, since it counts as open until then.
    ITrace* openName(const std::u16string& name, int32_t flags, uint64_t* id = nullptr, HRESULT* hr = nullptr)
    {
        ITrace* trace = nullptr;
        const HRESULT result = db->openTrace(name.c_str(), flags, id, &trace);
        if (hr)
            *hr = result;
        return trace;
    }
    // Creates the trace and lets it go; its id.
    uint64_t make(const std::u16string& name)
    {
        // Stays 0 when the open fails, which is why tests compare the returned id with 0.
        uint64_t id = 0;
        ITrace* trace = openName(name, kMake, &id);
        EXPECT_NE(trace, nullptr);
        if (trace)
            trace->Release();
        return id;
    }
    // getTraceNames answers S_OK and leaves `out` alone when there are no traces; the empty
    // VarData then gives an empty list.
    std::vector<std::u16string> names()
    {
        VarData out;
        EXPECT_EQ(db->getTraceNames(&out), S_OK);
        std::vector<std::u16string> list;
        for (uint32_t i = 0; i < out.Size(); ++i)
            list.push_back(out.GetElement(static_cast<int32_t>(i)).UnicodeText());
        return list;
    }
    uint32_t openCount(uint64_t id)
    {
        MutexLock lock(db);
        const SMTrace* record = db->findTraceById(&id);
        // 0xFFFFFFFF stands for a missing record, to tell it from 0, a trace that exists but that
        // nobody has open.
        return record ? record->openCount : 0xFFFFFFFF;
    }
    // Counts write-mode opens in every process that uses the database, since the chronicle is
    // shared: a trace held by a child shows up here in the parent.
    int32_t writeHolders()
    {
        MutexLock lock(db);
        return db->chronicle()->writeHolders;
    }
    // Counts readers as well as writers, unlike writeHolders.
    int32_t openTraces()
    {
        MutexLock lock(db);
        return db->chronicle()->openTraces;
    }

    // A subtrace record as a writer leaves it, with `pages` pages taken from
    // the page manager.
    void addSubtrace(uint64_t traceId, uint64_t id, int pages, uint32_t flags = 0, bool initialised = true)
    {
        MutexLock lock(db);
        if (db->subtraceById().empty())
            db->growSubtracePools();
        if (db->pageById().empty())
            db->growPagePools();
        // An attribute record of 0 marks a subtrace as not initialised, and getSubtraceIds leaves
        // such a subtrace out.
        uint32_t attributes = 0;
        if (initialised) {
            BlobIndex store(db->directory().c_str(), "blobs");
            const char set[] = "attributes";
            // The blob is keyed by the subtrace id, which lets a test look for it later with
            // loadKeys. sizeof counts the terminating null, so 11 bytes are stored.
            attributes = store.append({set, sizeof set, &id});
            ASSERT_NE(attributes, 0u);
        }
        const uint32_t pageTree = db->pageById().newTree();
        const uint32_t timeTree = db->pageByTime().newTree();
        SMTrace* trace = db->findTraceById(&traceId);
        ASSERT_NE(trace, nullptr);
        SMTimePair when;
        std::memset(&when, 0, sizeof when);
        // The remainder gives each planted subtrace a small start time of its own: ids 3, 5 and 7
        // start at 3, 5 and 7 seconds, and 0x9000000000000000 at 784.
        when.start = {static_cast<double>(id % 1000), 0};
        // The time entry goes in first because the subtrace record has to carry its slot number.
        const uint32_t timeSlot = db->subtraceByTime().insert(trace->subtraceByTimeTree, when).first.index();
        SMSubtrace s;
        std::memset(&s, 0, sizeof s);
        s.subtraceId = id;
        s.pageByIdTree = pageTree;
        s.pageByTimeTree = timeTree;
        s.attributeRecord = attributes;
        s.timeSlot = timeSlot;
        s.flags = flags;
        const uint32_t slot = db->subtraceById().insert(trace->subtraceByIdTree, s).first.index();
        // The link back can be set only now that the subtrace record has a slot. After this, each
        // of the two entries names the other.
        db->subtraceByTime().valueAt(timeSlot).slot = slot;
        // Page k gets key k and start time k, so the order by number and the order by time agree.
        // The page id comes from the page manager and is split into data file and index within it.
        for (int k = 0; k < pages; ++k) {
            const uint32_t pageId = db->pageManager().getPage();
            SMPage page;
            std::memset(&page, 0, sizeof page);
            page.pageKey = static_cast<uint32_t>(k);
            page.dataFileNumber = PageDataFile(pageId);
            page.pageIndex = PageIndexInFile(pageId);
            // Packed fields: assigned from a local, never read by reference.
            const QorTime start = {static_cast<double>(k), 0};
            page.start = start;
            page.end = start;
            const uint32_t pageSlot = db->pageById().insert(pageTree, page).first.index();
            SMTimePair pageTime;
            std::memset(&pageTime, 0, sizeof pageTime);
            pageTime.start = start;
            // The time entry refers to the page record by slot, so the page had to be inserted
            // before it.
            pageTime.slot = pageSlot;
            db->pageByTime().insert(timeTree, pageTime);
        }
    }
    // Holds the lock over both the lookup and the deletion, so the record pointer stays good in
    // between. An id of 0 deletes all subtraces of the trace.
    HRESULT deleteSubtraces(uint64_t traceId, uint64_t id)
    {
        MutexLock lock(db);
        return db->deleteSubtraces(db->findTraceById(&traceId), id);
    }

    Database* db = nullptr;
};

TEST(TraceNameTest, CaseIsIgnoredUnitByUnit)
{
    // Covers Latin, Greek and Cyrillic pairs. U+00D7 and U+00F7 are 0x20 apart like many case
    // pairs, but they are the multiplication and division signs, so they must stay different.
    const struct {
        const char16_t* a;
        const char16_t* b;
        bool same;
    } cases[] = {
        {u"Abc", u"aBC", true},     {u"abc", u"abd", false},   {u"ab", u"abc", false},
        {u"\u00C4x", u"\u00E4X", true}, {u"\u0391", u"\u03B1", true}, {u"\u0416", u"\u0436", true},
        {u"\u00D7", u"\u00F7", false}, {u"", u"", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareTraceNames(c.a, c.b) == 0, c.same) << std::string(c.a, c.a + 2);
}

TEST_F(TraceTest, NamesAreListedInKeyOrder)
{
    VarData untouched;
    // A value set beforehand shows that listing an empty catalogue succeeds without writing to the
    // output.
    untouched.SetU64(7);
    EXPECT_EQ(db->getTraceNames(&untouched), S_OK);
    uint64_t value = 0;
    EXPECT_TRUE(untouched.GetU64(&value));
    EXPECT_EQ(value, 7u);

    make(u"T1");
    make(u"T2");
    make(u"T3");
    // The order follows the key computed from the name, not the order of creation; the comparisons
    // below confirm that the keys really rise from T2 over T3 to T1.
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"T2", u"T3", u"T1"}));
    EXPECT_LT(ComputeNameCrc(u"T2"), ComputeNameCrc(u"T3"));
    EXPECT_LT(ComputeNameCrc(u"T3"), ComputeNameCrc(u"T1"));
}

TEST_F(TraceTest, DistinctNamesWithOneKeyAreTwoTraces)
{
    // Forty units are more than the 33 that SameKey needs at most, so a second name is sure to
    // exist. Toggling bit 0 turns b (0x62) into c (0x63).
    const std::u16string first(40, u'b');
    const std::u16string second = SameKey(first, 0x0001); // some b become c
    ASSERT_NE(first, second);
    ASSERT_EQ(ComputeNameCrc(first.c_str()), ComputeNameCrc(second.c_str()));
    ASSERT_NE(CompareTraceNames(first.c_str(), second.c_str()), 0);

    const uint64_t a = make(first);
    const uint64_t b = make(second);
    EXPECT_NE(a, b);
    EXPECT_EQ(names(), (std::vector<std::u16string>{first, second}));
    // The key alone cannot tell the two apart, so each reopen has to compare the full text to
    // reach the right id.
    for (const auto& [name, id] : {std::pair{first, a}, std::pair{second, b}}) {
        uint64_t found = 0;
        ITrace* trace = openName(name, kRead, &found);
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(found, id);
        VarData text;
        EXPECT_EQ(trace->getName(&text), S_OK);
        EXPECT_EQ(std::u16string(text.UnicodeText()), name);
        trace->Release();
    }
}

TEST_F(TraceTest, NamesDifferingInCaseAreOneTraceOnlyWhenTheirKeysMeet)
{
    // Toggling 0x20 turns a (0x61) into A (0x41), so the second name differs in case alone while
    // its key is the same.
    const std::u16string lower(40, u'a');
    const std::u16string mixed = SameKey(lower, 0x0020); // some a become A
    ASSERT_NE(lower, mixed);
    ASSERT_EQ(ComputeNameCrc(lower.c_str()), ComputeNameCrc(mixed.c_str()));

    const uint64_t id = make(lower);
    uint64_t found = 0;
    ITrace* trace = openName(mixed, kMake, &found);
    ASSERT_NE(trace, nullptr);
    // Although the flags allow creation, the open finds the existing trace, because the key
    // matches and the comparison ignores case.
    EXPECT_EQ(found, id);
    trace->Release();
    // The listed spelling is that of the first creation; opening with another one does not change
    // it.
    EXPECT_EQ(names(), std::vector<std::u16string>{lower});

    // With keys apart, case makes another trace.
    make(u"abc");
    HRESULT hr = S_OK;
    // Lookup goes by key first, and these two keys differ, so the comparison that ignores case
    // never brings the names together.
    EXPECT_EQ(openName(u"ABC", kRead, nullptr, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_NOTFOUND);
    EXPECT_NE(make(u"ABC"), 0u);
    EXPECT_EQ(names().size(), 3u);
}

TEST_F(TraceTest, MissingNameIsMadeOnlyWithCreateAndWrite)
{
    // All eight combinations of the three flags, each with a name of its own, so that no case
    // finds a trace made by an earlier one.
    const struct {
        int32_t flags;
        HRESULT result;
    } cases[] = {{0, QUORVEL_E_NOTFOUND},
                 {kRead, QUORVEL_E_NOTFOUND},
                 {kWrite, QUORVEL_E_NOTFOUND},
                 {kRead | kWrite, QUORVEL_E_NOTFOUND},
                 {kCreate, QUORVEL_E_NOTFOUND},
                 {kRead | kCreate, QUORVEL_E_NOTFOUND},
                 {kMake, S_OK},
                 {kRead | kMake, S_OK}};
    for (const auto& c : cases) {
        const std::u16string name = u"new" + Wide(std::to_string(c.flags));
        // A made-up address that is never dereferenced. Together with the id of 99 it shows that a
        // failed open writes neither output.
        ITrace* trace = reinterpret_cast<ITrace*>(uintptr_t(0x1234));
        uint64_t id = 99;
        EXPECT_EQ(db->openTrace(name.c_str(), c.flags, &id, &trace), c.result) << c.flags;
        if (c.result == S_OK) {
            EXPECT_NE(id, 99u);
            EXPECT_TRUE(exists("wlock"));
            trace->Release();
        } else {
            EXPECT_EQ(trace, reinterpret_cast<ITrace*>(uintptr_t(0x1234)));
            EXPECT_EQ(id, 99u);
        }
        // Holds after both outcomes: a success has just been released, and a failure must not
        // leave a write hold behind.
        EXPECT_FALSE(exists("wlock")) << c.flags;
    }
    EXPECT_EQ(names().size(), 2u);
    // The id output may be null but the trace output may not. The argument is refused before
    // anything is made, as the unchanged count of names shows.
    EXPECT_EQ(db->openTrace(u"x", kMake, nullptr, nullptr), E_INVALIDARG);
    ITrace* trace = nullptr;
    EXPECT_EQ(db->openTrace(static_cast<const WCHAR16*>(nullptr), kMake, nullptr, &trace), E_INVALIDARG);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(TraceTest, WriteModeTracesHoldWlock)
{
    uint64_t id = 0;
    ITrace* creator = openName(u"w", kMake, &id);
    ASSERT_NE(creator, nullptr);
    EXPECT_TRUE(exists("wlock"));
    ITrace* reader = openName(u"w", kRead);
    ITrace* byId = nullptr;
    EXPECT_EQ(db->openTrace(id, kWrite, &byId), S_OK);
    // The creator and the open by id are write holders; the reader counts only among the open
    // traces, hence 2 here and 3 below.
    EXPECT_EQ(writeHolders(), 2);
    EXPECT_EQ(openTraces(), 3);
    EXPECT_EQ(openCount(id), 3u);

    creator->Release();
    reader->Release();
    // One writer is still open, so the marker must outlast the release of the creator. It goes
    // with the last write holder, not with the first.
    EXPECT_TRUE(exists("wlock"));
    EXPECT_EQ(openCount(id), 1u);
    byId->Release();
    EXPECT_FALSE(exists("wlock"));
    EXPECT_EQ(writeHolders(), 0);
    EXPECT_EQ(openTraces(), 0);
    EXPECT_EQ(openCount(id), 0u);

    ITrace* none = nullptr;
    EXPECT_EQ(db->openTrace(id + 1, kRead, &none), QUORVEL_E_NOTFOUND);
    EXPECT_EQ(db->openTrace(id, kRead, nullptr), E_INVALIDARG);
}

TEST_F(TraceTest, FifteenthTraceGrowsTheTracePools)
{
    uint8_t generation;
    {
        MutexLock lock(db);
        // Read before the first trace is made, so the check further down proves that 15 creations
        // raise it exactly once.
        generation = db->chronicle()->traceGeneration;
    }
    std::vector<uint64_t> ids;
    for (int i = 0; i < 14; ++i)
        ids.push_back(make(u"g" + Wide(std::to_string(i))));
    {
        MutexLock lock(db);
        // Fourteen traces still fit a capacity of 16; the fifteenth is the one that raises it to
        // 22.
        EXPECT_EQ(db->traceById().capacity(), 16u);
    }
    ids.push_back(make(u"g14"));
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceById().capacity(), 22u);
        EXPECT_EQ(db->traceByName().capacity(), 22u);
        // The generation is one byte and may wrap from 255 to 0; the cast makes the expected value
        // wrap the same way.
        EXPECT_EQ(db->chronicle()->traceGeneration, static_cast<uint8_t>(generation + 1));
    }
    EXPECT_EQ(size("trnm.shm"), 992u);
    EXPECT_EQ(size("tridm.shm"), 728u);
    // Growth must keep every earlier entry reachable by name and with its old id, so all 15 are
    // opened again.
    for (int i = 0; i < 15; ++i) {
        uint64_t id = 0;
        ITrace* trace = openName(u"g" + Wide(std::to_string(i)), kRead, &id);
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(id, ids[i]);
        trace->Release();
    }
}

TEST_F(TraceTest, FailedCreationLeavesNothingBehind)
{
    // A folder where the blob store's index belongs: the name cannot be stored.
    std::filesystem::create_directory(file("blobs.idx"));
    HRESULT hr = S_OK;
    EXPECT_EQ(openName(u"lost", kMake, nullptr, &hr), nullptr);
    EXPECT_EQ(hr, E_FAIL);
    {
        MutexLock lock(db);
        // A trace has an entry by name and one by id, and a failed creation has to take back both.
        EXPECT_EQ(db->traceByName().totalSize(), 0u);
        EXPECT_EQ(db->traceById().totalSize(), 0u);
        EXPECT_EQ(db->findTraceByName(u"lost"), nullptr);
    }
    EXPECT_EQ(writeHolders(), 0);
    EXPECT_FALSE(exists("wlock"));
    std::filesystem::remove(file("blobs.idx"));
    // With the obstacle gone the same name can be made, so nothing of the failed attempt stands in
    // the way.
    EXPECT_NE(make(u"lost"), 0u);
}

TEST_F(TraceTest, FailureOnAnExistingTraceKeepsIt)
{
    const uint64_t id = make(u"kept");
    // Armed only after the trace exists, so the failure strikes the step that makes the object for
    // an existing trace, not the creation of its record.
    failAllocationOfSize = sizeof(Trace);
    HRESULT hr = S_OK;
    EXPECT_EQ(openName(u"kept", kMake, nullptr, &hr), nullptr);
    // A cleared request proves that the open got as far as the Trace allocation and failed there,
    // not earlier for another reason.
    EXPECT_EQ(failAllocationOfSize.load(), 0u);
    // Disarms the request in case it was not used, so that a later allocation of that size is not
    // hit by accident.
    failAllocationOfSize = 0;
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(writeHolders(), 0);
    EXPECT_FALSE(exists("wlock"));
    // The trace existed before this open, so undoing the failure must drop the hold and the open
    // count but not the record, even though the flags allowed creation.
    EXPECT_EQ(names(), std::vector<std::u16string>{u"kept"});
    EXPECT_EQ(openCount(id), 0u);
    uint64_t found = 0;
    ITrace* trace = openName(u"kept", kRead, &found);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(found, id);
    trace->Release();

    failAllocationOfSize = sizeof(Trace);
    ITrace* byId = nullptr;
    // The same failure has a different code on this path: opening by id reports E_OUTOFMEMORY,
    // opening by name E_FAIL.
    EXPECT_EQ(db->openTrace(id, kWrite, &byId), E_OUTOFMEMORY);
    failAllocationOfSize = 0;
    EXPECT_EQ(byId, nullptr);
    EXPECT_EQ(writeHolders(), 0);
}

TEST_F(TraceTest, TraceObjectAnswersForItself)
{
    uint64_t id = 0;
    ITrace* trace = openName(u"self", kRead | kMake, &id);
    ASSERT_NE(trace, nullptr);
    void* same = nullptr;
    EXPECT_EQ(trace->QueryInterface(IID_ITrace, &same), S_OK);
    EXPECT_EQ(same, trace);
    // A successful QueryInterface adds a reference, which has to be given back apart from the one
    // held by `trace`.
    static_cast<ITrace*>(same)->Release();
    EXPECT_EQ(trace->QueryInterface(IID_IQuorvelDatabase, &same), E_NOINTERFACE);
    // A refused interface clears the output, so the pointer from the earlier call does not linger
    // in `same`.
    EXPECT_EQ(same, nullptr);
    uint64_t got = 0;
    EXPECT_EQ(trace->getId(&got), S_OK);
    EXPECT_EQ(got, id);
    EXPECT_EQ(trace->getId(nullptr), E_INVALIDARG);

    ISubtrace* subtrace = nullptr;
    EXPECT_EQ(trace->newSubtrace(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(trace->openSubtrace(5, &subtrace), QUORVEL_E_NOTFOUND);
    ITrace* reader = openName(u"self", kRead);
    // Making a subtrace depends on the mode of this trace object: the reader is refused although
    // `trace` has the same trace open for writing.
    EXPECT_EQ(reader->newSubtrace(&subtrace, nullptr), E_ACCESSDENIED);
    reader->Release();

    // Listed: initialised and not temporary, in ascending id order.
    addSubtrace(id, 0x9000000000000000ull, 0);
    addSubtrace(id, 3, 0);
    addSubtrace(id, 7, 0, 1);
    addSubtrace(id, 5, 0, 0, false);
    VarData ids;
    EXPECT_EQ(trace->getSubtraceIds(&ids), S_OK);
    // Of the four, 7 has flag 1 and 5 has no attribute record. The id with its top bit set was
    // added first yet comes last, so ids are ordered as unsigned numbers; a signed order would put
    // it before 3.
    ASSERT_EQ(ids.Size(), 2u);
    uint64_t first = 0, second = 0;
    EXPECT_TRUE(ids.GetElement(0).GetU64(&first));
    EXPECT_TRUE(ids.GetElement(1).GetU64(&second));
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(second, 0x9000000000000000ull);
    // A temporary subtrace cannot be opened by id either, although its record is there.
    EXPECT_EQ(trace->openSubtrace(7, &subtrace), QUORVEL_E_NOTFOUND);
    trace->Release();
}

TEST_F(TraceTest, DeletingSubtracesFreesTheirPagesAndTheEmptiedTrace)
{
    const uint64_t id = make(u"del");
    const uint64_t other = make(u"other");
    addSubtrace(id, 10, 2);    // pages 256, 257
    addSubtrace(other, 11, 1); // 258
    addSubtrace(id, 12, 1);    // 259
    // An unknown id must fail without leaving a write hold from the attempt.
    EXPECT_EQ(deleteSubtraces(id, 99), QUORVEL_E_NOTFOUND);
    EXPECT_EQ(writeHolders(), 0);

    EXPECT_EQ(deleteSubtraces(id, 10), S_OK);
    EXPECT_EQ(writeHolders(), 0);
    EXPECT_TRUE(db->freedPageFiles.count(1));
    {
        MutexLock lock(db);
        ASSERT_NE(db->findTraceById(&id), nullptr);
        // Freed pages are handed out again, lowest first. 258 and 259 are still in use, so 260
        // comes after 256 and 257. These calls also take the three pages, which the check of 259
        // further down relies on.
        EXPECT_EQ(db->pageManager().getPage(), 256u);
        EXPECT_EQ(db->pageManager().getPage(), 257u);
        EXPECT_EQ(db->pageManager().getPage(), 260u);
        BlobIndex store(db->directory().c_str(), "blobs");
        std::map<uint64_t, uint32_t> keys;
        store.loadKeys(keys);
        // Deleting the subtrace removes its attribute blob too, while the blob of its sibling 12
        // stays.
        EXPECT_FALSE(keys.count(10));
        EXPECT_TRUE(keys.count(12));
    }
    EXPECT_EQ(names().size(), 2u);

    // Id 0 deletes whatever is left, here subtrace 12. A trace emptied this way disappears itself,
    // with its name.
    EXPECT_EQ(deleteSubtraces(id, 0), S_OK);
    EXPECT_EQ(names(), std::vector<std::u16string>{u"other"});
    HRESULT hr = S_OK;
    EXPECT_EQ(openName(u"del", kRead, nullptr, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_NOTFOUND);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->findTraceById(&id), nullptr);
        // The page of subtrace 12 is the one free page below the end, since 256, 257 and 260 were
        // taken above.
        EXPECT_EQ(db->pageManager().getPage(), 259u);
        const SMTrace* kept = db->findTraceById(&other);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(db->subtraceById().size(kept->subtraceByIdTree), 1u);
    }
}

TEST_F(TraceTest, RemovedTraceLeavesItsSlotToTheNextTrace)
{
    uint64_t gone = 0;
    // Kept open on purpose while its trace is deleted, so that the object outlives its record.
    ITrace* stale = openName(u"gone", kMake, &gone);
    ASSERT_NE(stale, nullptr);
    addSubtrace(gone, 1, 1);
    EXPECT_EQ(deleteSubtraces(gone, 0), S_OK);

    uint64_t next = 0;
    ITrace* fresh = openName(u"next", kRead | kMake, &next);
    ASSERT_NE(fresh, nullptr);
    // The new trace starts with its own opener alone; the count must not take over the hold of the
    // stale object.
    EXPECT_EQ(openCount(next), 1u);
    uint64_t got = 0;
    EXPECT_EQ(stale->getId(&got), S_OK);
    // The stale object still answers with its own id, not with that of the trace made after it.
    EXPECT_EQ(got, gone);
    VarData ids;
    EXPECT_EQ(stale->getSubtraceIds(&ids), S_OK);
    EXPECT_EQ(ids.Size(), 0u);
    // The stale object remains a write holder until it is released, even though its trace is gone.
    EXPECT_EQ(writeHolders(), 2);
    stale->Release();
    // Releasing the stale object lowers the database-wide counts but must leave the open count of
    // the new trace alone, or that trace would look closed while `fresh` is in use.
    EXPECT_EQ(openCount(next), 1u);
    EXPECT_EQ(writeHolders(), 1);
    EXPECT_EQ(openTraces(), 1);
    fresh->Release();
    EXPECT_EQ(openCount(next), 0u);
}

// When told, 15 traces made in the database in args[0], the last held open
// until told again.
CHILD_MAIN(MakeFifteenTraces)
{
    TestOwner owner;
    // Waits until the parent has the database open, so that the pools grow under a process that is
    // already using them.
    self.hear();
    Database* mine = OpenDatabase(&owner, args.at(0), kRead | kWrite);
    // Each failing step exits with a code of its own, so the parent, which expects 0, shows which
    // step went wrong.
    if (!mine)
        return 10;
    // Enough traces to grow the trace pools under the other process.
    ITrace* held = nullptr;
    for (int i = 0; i < 15; ++i) {
        ITrace* trace = nullptr;
        const std::u16string name = u"p" + Wide(std::to_string(i));
        if (mine->openTrace(name.c_str(), kMake, nullptr, &trace) != S_OK)
            return 11;
        // The last trace stays open so that the parent can see the marker and one write holder
        // that are not its own.
        if (i == 14)
            held = trace;
        else
            trace->Release();
    }
    self.tell();
    self.hear();
    held->Release();
    mine->Release();
    return 0;
}

TEST_F(TraceTest, TraceMadeInOneProcessIsFoundInAnother)
{
    db->Release();
    db = nullptr;
    ChildProcess child(MakeFifteenTraces, {dir});
    // Opened before the child is told to start, so this process saw the pools at their old size
    // and has to follow their growth to find p14.
    db = open();
    ASSERT_NE(db, nullptr);
    child.say();
    ASSERT_EQ(child.listen(), 'x');
    ITrace* trace = openName(u"p14", kRead);
    ASSERT_NE(trace, nullptr);
    VarData name;
    EXPECT_EQ(trace->getName(&name), S_OK);
    EXPECT_EQ(std::u16string(name.UnicodeText()), u"p14");
    trace->Release();
    EXPECT_EQ(names().size(), 15u);
    EXPECT_TRUE(exists("wlock"));
    // The parent has just released its only trace, so the one holder left is the child's.
    EXPECT_EQ(writeHolders(), 1);
    child.say();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(exists("wlock"));
    EXPECT_EQ(writeHolders(), 0);
}

// In the database of args[0], traces b0 to b2 and b3 to b5 made when told,
// each round answered; when told again every name read back, the parent's
// a0 to a2 among them.
CHILD_MAIN(MakeNamesInTurn)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kRead | kWrite);
    if (!mine)
        return 10;
    for (int round = 0; round < 2; ++round) {
        self.hear();
        for (int i = 0; i < 3; ++i) {
            ITrace* trace = nullptr;
            // Round 0 gives b0 to b2 and round 1 gives b3 to b5, so the parent's appends fall
            // between the two groups.
            const std::u16string name = u"b" + Wide(std::to_string(round * 3 + i));
            if (mine->openTrace(name.c_str(), kMake, nullptr, &trace) != S_OK)
                return 11;
            trace->Release();
        }
        self.tell();
    }
    self.hear();
    VarData out;
    // Nine are the six names made here and the three made by the parent.
    if (mine->getTraceNames(&out) != S_OK || out.Size() != 9)
        return 12;
    for (const char16_t* name : {u"a0", u"a1", u"a2", u"b0", u"b5"}) {
        ITrace* trace = nullptr;
        if (mine->openTrace(name, kRead, nullptr, &trace) != S_OK)
            return 13;
        VarData got;
        const bool same = trace->getName(&got) == S_OK && std::u16string(got.UnicodeText()) == name;
        trace->Release();
        if (!same)
            return 14;
    }
    mine->Release();
    return 0;
}

// The blob store's files stay open in each database object: names that two
// processes append in turn still each get their own entry, and each process
// reads every name, its own and the other's.
TEST_F(TraceTest, NamesMadeInTurnByTwoProcessesAreReadByBoth)
{
    make(u"a0");
    ChildProcess child(MakeNamesInTurn, {dir});
    // From here the order of appends is fixed: a0, then b0 to b2, a1, b3 to b5, a2. Waiting for
    // each answer keeps the two processes from overlapping.
    child.say();
    ASSERT_EQ(child.listen(), 'x');
    make(u"a1");
    child.say();
    ASSERT_EQ(child.listen(), 'x');
    make(u"a2");
    child.say();
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::u16string> all = names();
    // names() follows the key order, which says nothing about the alphabet, so the list is sorted
    // before it is compared.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::u16string>{u"a0", u"a1", u"a2", u"b0", u"b1", u"b2", u"b3", u"b4", u"b5"}));
    for (const std::u16string& name : all) {
        ITrace* trace = openName(name, kRead);
        ASSERT_NE(trace, nullptr);
        VarData got;
        EXPECT_EQ(trace->getName(&got), S_OK);
        EXPECT_EQ(std::u16string(got.UnicodeText()), name);
        trace->Release();
    }
}

// In the database of args[0]: when told, traces "c0" to "c199" made and let
// go one by one, then answered; exits when told again.
CHILD_MAIN(MakeTracesWhenTold)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kRead | kWrite);
    if (!mine)
        return 10;
    // Reports that the database is open, so the parent starts its own loop only when this process
    // is ready to run at the same time.
    self.tell();
    self.hear();
    for (int i = 0; i < 200; ++i) {
        ITrace* trace = nullptr;
        if (mine->openTrace((u"c" + Wide(std::to_string(i))).c_str(), kMake, nullptr, &trace) != S_OK)
            return 11;
        trace->Release();
    }
    self.tell();
    self.hear();
    mine->Release();
    return 0;
}

// Two processes whose write holders come and go at the same time: "wlock"
// is there while either holds one and gone when both let go, and its base
// file stays. No marker is left over: the next first opener takes the
// catalogue as it is, with the traces that never got a page.
TEST_F(TraceTest, TracesMadeByTwoProcessesAtOnceLeaveNoMarker)
{
    ChildProcess child(MakeTracesWhenTold, {dir});
    ASSERT_EQ(child.listen(), 'x');
    child.say();
    // Runs while the child makes its 200, so the number of write holders keeps moving between 0, 1
    // and 2 and the marker comes and goes with it.
    for (int i = 0; i < 200; ++i)
        make(u"p" + Wide(std::to_string(i)));
    ASSERT_EQ(child.listen(), 'x');
    EXPECT_EQ(names().size(), 400u);
    EXPECT_EQ(writeHolders(), 0);
    EXPECT_FALSE(exists("wlock"));
    EXPECT_TRUE(exists("wlock.base"));
    child.say();
    EXPECT_EQ(child.wait(), 0);
    // The child has exited, so this release closes the last user and the next open is a first
    // open. A leftover marker would cause a rebuild there and lose these traces without pages; 400
    // names show that none took place.
    db->Release();
    db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(names().size(), 400u);
}

// In the database of args[0]: trace "k" made and let go; with args[1] "hold"
// opened again for writing and kept. Answers, then waits to be killed.
CHILD_MAIN(MakeATraceThenWaitForTheKill)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kRead | kWrite);
    if (!mine)
        return 10;
    ITrace* trace = nullptr;
    if (mine->openTrace(u"k", kMake, nullptr, &trace) != S_OK)
        return 11;
    trace->Release();
    if (args.at(1) == "hold" && mine->openTrace(u"k", kWrite, nullptr, &trace) != S_OK)
        return 12;
    self.tell();
    self.hear();
    // Reached only if the wait ends without the kill; the code keeps that from passing for
    // success.
    return 13;
}

// A process killed while it holds a write trace leaves "wlock", and the next
// first opener rebuilds (a trace without pages does not survive that); one
// killed after it let its write traces go leaves none and costs no rebuild.
TEST_F(TraceTest, OnlyAKillDuringAWriteHoldCostsARebuild)
{
    db->Release();
    db = nullptr;
    // The two rounds differ only in whether a write trace is open at the kill. The second starts
    // from the empty catalogue left by the first, so "k" is made anew.
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "killed holding" : "killed after letting go");
        {
            ChildProcess child(MakeATraceThenWaitForTheKill, {dir, hold ? "hold" : "none"});
            ASSERT_EQ(child.listen(), 'x');
            EXPECT_EQ(exists("wlock"), hold);
            // The child must be dead before the database is opened again below, or this process
            // would not be the first opener and no rebuild could take place.
            child.kill9();
        }
        db = open();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(names(), hold ? std::vector<std::u16string>{} : std::vector<std::u16string>{u"k"});
        EXPECT_FALSE(exists("wlock"));
        EXPECT_EQ(writeHolders(), 0);
        db->Release();
        db = nullptr;
    }
}

} // namespace

namespace {

// An append of another process that a kill cut off leaves the head of its
// entry and part of its bytes past the last entry of "blobs.dat". This
// database object keeps the store's files open from its earlier names, and
// its next name goes over that tail all the same.
TEST_F(TraceTest, ANameIsMadeOverTheTornEntryOfAKilledAppendWhileTheFilesStayOpen)
{
    make(u"before");
    const std::string index = dir + "/blobs.idx";
    const std::string data = dir + "/blobs.dat";
    // The index is counted as an 8-byte head followed by 12 bytes for each record; a file of 32
    // bytes would hold (32 - 8) / 12 = 2.
    const int64_t records = (FileSize(index) - 8) / 12;
    ASSERT_GT(records, 0);
    {
        File file;
        ASSERT_EQ(file.open(data, FileOpenMode::ReadWrite), FileResult::Ok);
        // Record records + 1 announces 100 bytes and got 10 of them.
        const uint32_t head[2] = {static_cast<uint32_t>(records + 1), 100};
        // The tail is 18 bytes long: 8 of head and 10 of the announced 100. The index is left
        // alone, so no record refers to it.
        const std::string bytes = std::string(reinterpret_cast<const char*>(head), sizeof head) + std::string(10, 'x');
        ASSERT_EQ(file.writeAt(static_cast<uint64_t>(file.size()), bytes.data(), bytes.size()),
                  static_cast<int64_t>(bytes.size()));
    }
    EXPECT_NE(make(u"after"), 0u);
    // Reading both names back shows that the new entry is found despite the tail, and that the
    // older one was not damaged.
    std::vector<std::u16string> all = names();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::u16string>{u"after", u"before"}));
}

} // namespace
