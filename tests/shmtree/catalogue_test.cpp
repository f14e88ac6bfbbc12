/*
 * Builds a new catalogue in memory segments and checks it from two sides: through the pools and
 * through the raw words of the segments. Records refer to one another by slot or tree index, so a
 * trace is added by making its subtrace trees first, then its record, then the id entry that names
 * the record's slot. The offsets spelled out in the last test have to follow any change to the
 * record layouts.
 */
#include <gtest/gtest.h>

#include "shmtree/catalogue.h"
#include "treecheck.h"

namespace {

// The six pools of a new catalogue, formatted at their first sizes.
struct Catalogue {
    // Members are built in order of declaration, so the segments stand before the pools laid over
    // them and are destroyed after them.
    MemSegment traceByName{SMTraceByName::segmentSize(16)};
    MemSegment traceById{SMTraceByID::segmentSize(16)};
    MemSegment subtraceById{SMSubtraceByID::segmentSize(32)};
    MemSegment subtraceByTime{SMSubtraceByTime::segmentSize(32)};
    MemSegment pageById{SMPageByID::segmentSize(128)};
    MemSegment pageByTime{SMPageByTime::segmentSize(128)};
    SMTraceByName tn;
    SMTraceByID ti;
    SMSubtraceByID si;
    SMSubtraceByTime st;
    SMPageByID pi;
    SMPageByTime pt;

    Catalogue()
    {
        // Each capacity repeats the one its two segments were sized for; a larger one would give
        // the pool slots beyond its memory.
        FormatTracePools(&tn, traceByName.base(), &ti, traceById.base(), 16);
        FormatSubtracePools(&si, subtraceById.base(), &st, subtraceByTime.base(), 32);
        FormatPagePools(&pi, pageById.base(), &pt, pageByTime.base(), 128);
    }

    // A trace record with its id entry and its two subtrace trees.
    uint32_t addTrace(uint64_t id, uint32_t nameKey)
    {
        SMTrace t{};
        t.traceId = id;
        t.nameKey = nameKey;
        t.subtraceByIdTree = si.newTree();
        t.subtraceByTimeTree = st.newTree();
        // The id entry keeps this slot, so the name record has to go in first.
        const uint32_t slot = tn.insert(t).first.index();
        ti.insert(SMTraceIdPair{id, slot, 0});
        return slot;
    }
};

TEST(Catalogue, FreshCatalogueHasItsFormatTrees)
{
    Catalogue c;
    struct Row {
        MemSegment* seg;
        // singleTree is 0 for the two subtrace pools, which get their first tree only when a trace
        // is added.
        uint32_t capacity, multi, singleTree;
    };
    const Row rows[] = {
        {&c.traceByName, 16, 1, 1},     {&c.traceById, 16, 0, 1},   {&c.subtraceById, 32, 0, 0},
        {&c.subtraceByTime, 32, 1, 0}, {&c.pageById, 128, 0, 1}, {&c.pageByTime, 128, 1, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.seg->word(0), 1u);
        EXPECT_EQ(r.seg->word(4), r.capacity);
        EXPECT_EQ(r.seg->word(8), 0u);
        EXPECT_EQ(r.seg->word(12), r.multi);
        EXPECT_EQ(r.seg->word(16), r.singleTree);
        // The first free slot: 2 where the format tree's head already took slot 1, otherwise 1.
        EXPECT_EQ(r.seg->word(20), r.singleTree ? 2u : 1u);
    }
    // Byte 128 lies in the head of tree 1: 24 header bytes, slot 0 with 84 and 12 bytes of links
    // make 120, and the data file number sits 8 further on, in the low half of the word.
    EXPECT_EQ(c.pageById.word(128) & 0xFFFF, 0u);
    EXPECT_EQ(LastDataFileNumber(c.pi), 0u);
    SetLastDataFileNumber(c.pi, 0x1234);
    EXPECT_EQ(c.pageById.word(128) & 0xFFFF, 0x1234u);
    EXPECT_EQ(c.pi.size(kFormatTree), 0u); // the free-page count is the head's first word
    EXPECT_EQ(CheckPool(c.pi, {kFormatTree}), "");
    EXPECT_EQ(CheckPool(c.st, {}), "");
}

TEST(Catalogue, SecondTreeEndsTheSingleTree)
{
    Catalogue c;
    c.addTrace(100, 7);
    EXPECT_EQ(c.si.singleTree(), 1u);
    EXPECT_EQ(c.st.singleTree(), 1u);
    c.addTrace(200, 8);
    EXPECT_EQ(c.si.singleTree(), kNoSingleTree);
    EXPECT_EQ(c.st.singleTree(), kNoSingleTree);
    // The first subtrace's page trees are each page pool's second tree.
    EXPECT_EQ(c.pi.newTree(), 2u);
    EXPECT_EQ(c.pt.newTree(), 2u);
    EXPECT_EQ(c.pi.singleTree(), kNoSingleTree);
    EXPECT_EQ(c.pt.singleTree(), kNoSingleTree);
    // Trace pools keep their one tree.
    EXPECT_EQ(c.tn.totalSize(), 2u);
    // Two records, one for each trace; the tree's head is not counted.
    EXPECT_EQ(c.ti.totalSize(), 2u);
}

TEST(Catalogue, TracesSharingANameKeyStayInCreationOrder)
{
    Catalogue c;
    c.addTrace(300, 9);
    c.addTrace(100, 5);
    c.addTrace(200, 9);
    std::vector<uint64_t> ids;
    // The end test comes before the key is read, because the end is no record.
    for (auto i = c.tn.find(9u); !(i == c.tn.end()) && i->nameKey == 9; ++i)
        ids.push_back(V(i->traceId));
    // Order by id would give 200 before 300.
    EXPECT_EQ(ids, (std::vector<uint64_t>{300, 200}));
    const auto byId = c.ti.find(uint64_t{200});
    EXPECT_EQ(V(c.tn.valueAt(byId->traceSlot).traceId), 200u);
}

TEST(Catalogue, RecordsLieAtTheirOffsets)
{
    Catalogue c;
    const uint32_t trace = c.addTrace(0x1122334455667788ull, 0xA1B2C3D4);
    SMSubtrace s{};
    s.subtraceId = 0x0102030405060708ull;
    s.pageByIdTree = c.pi.newTree();
    s.pageByTimeTree = c.pt.newTree();
    s.attributeRecord = 77;
    s.writerProcess = 4321;
    s.flags = 1;
    const uint32_t tree = c.tn.valueAt(trace).subtraceByIdTree;
    const uint32_t slot = c.si.insert(tree, s).first.index();
    // The two entries name each other: the record goes in first to get its slot, the time entry
    // carries that slot, and the time entry's own slot is then written back.
    c.si.valueAt(slot).timeSlot = c.st.insert(c.tn.valueAt(trace).subtraceByTimeTree, SMTimePair{{3, 0.5}, slot})
                                      .first.index();

    SMPage p{};
    p.pageKey = 3;
    p.dataFileNumber = 2;
    p.pageIndex = 17;
    p.start = QorTime{10, 0.25};
    p.end = QorTime{11, 0.5};
    p.pageState[0] = 76;
    p.modifiedMask = 0x8000000000000001ull;
    const uint32_t page = c.pi.insert(s.pageByIdTree, p).first.index();

    // Little-endian words at value offsets inside each slot (links take 12).
    const uint64_t tv = 24 + uint64_t(trace) * 44 + 12;
    // The first trace lands in slot 2, after the format tree's head, so tv is 24 + 2 * 44 + 12 =
    // 124 and the low half of the id is read at byte 128.
    EXPECT_EQ(c.traceByName.word(tv + 4), 0x55667788u);
    EXPECT_EQ(c.traceByName.word(tv + 8), 0x11223344u);
    EXPECT_EQ(c.traceByName.word(tv + 12), 0xA1B2C3D4u);
    const uint64_t sv = 24 + uint64_t(slot) * 52 + 12;
    EXPECT_EQ(c.subtraceById.word(sv + 4), 0x05060708u);
    EXPECT_EQ(c.subtraceById.word(sv + 12), s.pageByIdTree);
    EXPECT_EQ(c.subtraceById.word(sv + 20), 77u);
    EXPECT_EQ(c.subtraceById.word(sv + 24), V(c.si.valueAt(slot).timeSlot));
    EXPECT_EQ(c.subtraceById.word(sv + 28), 4321u);
    EXPECT_EQ(c.subtraceById.word(sv + 36), kBlack); // colour word after the value
    const uint64_t tp = 24 + uint64_t(c.si.valueAt(slot).timeSlot) * 36 + 12;
    EXPECT_EQ(c.subtraceByTime.word(tp + 16), slot);
    const uint64_t pv = 24 + uint64_t(page) * 84 + 12;
    EXPECT_EQ(c.pageById.word(pv + 4), 3u);
    // Two 16-bit fields share this word: file 2 in the low half and page index 17 in the high half
    // give 0x00110002.
    EXPECT_EQ(c.pageById.word(pv + 8), 2u | (17u << 16));
    EXPECT_EQ(c.pageById.word(pv + 44), 76u);
    EXPECT_EQ(c.pageById.word(pv + 60), 1u);
    EXPECT_EQ(c.pageById.word(pv + 64), 0x80000000u);
    double seconds;
    const SMPage& back = c.pi.valueAt(page);
    // Copied by memcpy because the double may be unaligned: page slot 3 puts the value at 24 + 3 *
    // 84 + 12 = 288, and 28 more is byte 316, no multiple of 8.
    std::memcpy(&seconds, reinterpret_cast<const char*>(&back) + 28, 8);
    EXPECT_EQ(seconds, 11.0);
}

} // namespace
