/*
 * Tests the storage under the trees: segment sizes, the header words, and the stack of free slots
 * that allocate and freeSlot pop and push. Slot 0 is nil and is never handed out, so a pool of n
 * slots gives n - 1. Constructing a pool with a third argument formats the memory, while two
 * arguments attach to what is there; growth relies on the second form followed by resize. Refused
 * calls are checked by comparing the free list and the header words before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "shmtree/catalogue.h"
#include "treecheck.h"

namespace {

using Pool = SMTraceByName; // 44-byte slots

// The end is excluded: Range(1, 4) gives 1, 2, 3.
std::vector<uint32_t> Range(uint32_t from, uint32_t to)
{
    std::vector<uint32_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(SlotPool, SegmentSizesOfTheCatalogue)
{
    // Each size is a 24-byte header plus the slots: 24 + 16 * 44 = 728.
    EXPECT_EQ(SMTraceByName::segmentSize(16), 728u);
    EXPECT_EQ(SMTraceByID::segmentSize(16), 536u);
    EXPECT_EQ(SMSubtraceByID::segmentSize(32), 1688u);
    EXPECT_EQ(SMSubtraceByTime::segmentSize(32), 1176u);
    EXPECT_EQ(SMPageByID::segmentSize(128), 10776u);
    EXPECT_EQ(SMPageByTime::segmentSize(128), 4632u);
    EXPECT_EQ(SMTraceByName::segmentSize(22), 992u);
    EXPECT_EQ(SMTraceByID::segmentSize(22), 728u);
    EXPECT_EQ(SMTraceByName::capacityFor(992), 22u);
    // One byte short of 22 slots: (991 - 24) / 44 rounds down to 21.
    EXPECT_EQ(SMTraceByName::capacityFor(991), 21u);
    // Less than a header holds no slots, and the subtraction must not wrap.
    EXPECT_EQ(SMTraceByName::capacityFor(10), 0u);
}

TEST(SlotPool, FormatWritesHeaderNilAndAscendingFreeList)
{
    for (unsigned skew : {0u, 1u, 3u}) {
        MemSegment seg(Pool::segmentSize(16), skew);
        Pool p(seg.base(), seg.bytes(), true);
        EXPECT_EQ(seg.word(0), 1u);  // formatMark
        EXPECT_EQ(seg.word(4), 16u); // capacity
        EXPECT_EQ(seg.word(8), 0u);  // elementCount
        EXPECT_EQ(seg.word(12), 1u); // multi
        EXPECT_EQ(seg.word(16), 0u); // singleTree
        EXPECT_EQ(seg.word(20), 1u); // freeHead
        // Slot 0 starts at byte 24. All its words are zero except the last, the colour, which is
        // black.
        for (uint32_t off = 24; off < 24 + 40; off += 4)
            EXPECT_EQ(seg.word(off), 0u) << off;
        EXPECT_EQ(seg.word(24 + 40), kBlack);
        EXPECT_EQ(FreeList(p), Range(1, 16));
        EXPECT_EQ(CheckPool(p, {}), "");
        EXPECT_EQ(p.capacity(), 16u);

        // Formats the same memory again, this time for unique keys.
        Pool unique(seg.base(), seg.bytes(), false);
        EXPECT_EQ(seg.word(12), 0u);
    }
}

TEST(SlotPool, AllocatesInOrderUntilExhausted)
{
    MemSegment seg(Pool::segmentSize(16));
    Pool p(seg.base(), seg.bytes(), false);
    EStack<Pool::Node>& s = p.pool();
    // Fifteen allocations, since nil takes one of the 16 slots.
    for (uint32_t i = 1; i < 16; ++i) {
        uint32_t index;
        ASSERT_TRUE(s.slots().indexOf(s.allocate(), &index));
        EXPECT_EQ(index, i);
    }
    EXPECT_TRUE(s.empty());
    try {
        s.allocate();
        FAIL() << "no error";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    // 0 ends the free list, which works because nil is never on it.
    EXPECT_EQ(seg.word(20), 0u);
}

TEST(SlotPool, FreedSlotsComeBackLastFreedFirst)
{
    MemSegment seg(Pool::segmentSize(16));
    Pool p(seg.base(), seg.bytes(), false);
    EStack<Pool::Node>& s = p.pool();
    // Takes slots 1 to 6, so 7 is the next one never used.
    for (int i = 0; i < 6; ++i)
        s.allocate();
    const auto& a = s.slots();
    ASSERT_TRUE(s.freeSlot(a.node(3)));
    EXPECT_EQ(s.allocate(), a.node(3));
    ASSERT_TRUE(s.freeSlot(a.node(2)));
    ASSERT_TRUE(s.freeSlot(a.node(5)));
    // 5 was freed after 2 and so comes back before it; then the untouched slots go on.
    EXPECT_EQ(s.allocate(), a.node(5));
    EXPECT_EQ(s.allocate(), a.node(2));
    EXPECT_EQ(s.allocate(), a.node(7));
}

TEST(SlotPool, GrowthHandsOutTheNewSlotsFirstAndInOrder)
{
    MemSegment seg(Pool::segmentSize(22));
    Pool small(seg.base(), Pool::segmentSize(16), false);
    EStack<Pool::Node>& s = small.pool();
    // Uses up all 15 slots; slot 5, freed next, is then the whole free list.
    for (int i = 0; i < 15; ++i)
        s.allocate();
    ASSERT_TRUE(s.freeSlot(s.slots().node(5)));

    Pool p(seg.base(), seg.bytes()); // attached again on the larger mapping
    // The capacity comes from the header, not from the length of the mapping.
    EXPECT_EQ(p.capacity(), 16u);
    ASSERT_TRUE(p.resize(22));
    EXPECT_EQ(seg.word(4), 22u);
    // The new slots 16 to 21 go on top of the old free list, which leaves 5 at the bottom.
    std::vector<uint32_t> want = Range(16, 22);
    want.push_back(5);
    EXPECT_EQ(FreeList(p), want);
    uint32_t index;
    p.pool().slots().indexOf(p.pool().allocate(), &index);
    EXPECT_EQ(index, 16u);
}

TEST(SlotPool, RefusedResizeAndAddSlotsChangeNothing)
{
    MemSegment seg(Pool::segmentSize(20));
    Pool p(seg.base(), Pool::segmentSize(16), false);
    EStack<Pool::Node>& s = p.pool();
    const auto& a = s.slots();
    const auto before = FreeList(p);
    // An equal or smaller capacity is refused: resize can't shrink.
    EXPECT_FALSE(p.resize(16));
    EXPECT_FALSE(p.resize(10));
    EXPECT_FALSE(p.resize(0));
    EXPECT_FALSE(p.resize(17)); // the mapping holds only 16
    Pool wide(seg.base(), seg.bytes());
    // This handle sees room for 20 slots, so 21 is one too many.
    EXPECT_FALSE(wide.resize(21));

    EXPECT_FALSE(s.addSlots(a.node(4), 0));
    // Points 4 bytes into slot 4, which is not the start of any slot.
    EXPECT_FALSE(s.addSlots(reinterpret_cast<Pool::Node*>(reinterpret_cast<char*>(a.node(4)) + 4), 1));
    EXPECT_FALSE(s.addSlots(a.node(0), 2)); // nil is never free
    // Slots 15 and 16 are asked for, but the capacity is 16 and the last slot is 15.
    EXPECT_FALSE(s.addSlots(a.node(15), 2)); // past the capacity
    EXPECT_FALSE(s.addSlots(nullptr, 1));
    EXPECT_FALSE(s.removeSlots(a.node(3), 2));
    EXPECT_EQ(seg.word(4), 16u);
    EXPECT_EQ(FreeList(p), before);
}

TEST(SlotPool, FormatRefusesFewerThanTwoSlots)
{
    MemSegment seg(Pool::segmentSize(1));
    EXPECT_THROW(Pool(seg.base(), seg.bytes(), false), std::bad_alloc);
    // The refusal comes before any write, so the header words still hold what the memory held
    // before.
    EXPECT_EQ(seg.word(0), 0xA5A5A5A5u);
    EXPECT_EQ(seg.word(20), 0xA5A5A5A5u);
    // Two slots are the least that work: nil and one free slot.
    Pool two(seg.base(), Pool::segmentSize(2), false);
    EXPECT_EQ(FreeList(two), std::vector<uint32_t>{1});
}

} // namespace
