#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <random>

#include "shmtree/catalogue.h"
#include "treecheck.h"

namespace {

// The tag lands in the slot field, which takes no part in the ordering, so it tells elements with
// equal times apart.
SMTimePair At(double seconds, uint32_t tag)
{
    return SMTimePair{QorTime{seconds, 0}, tag};
}

TEST(Multitree, SingleTreeWordFollowsTreeCreation)
{
    MemSegment seg(SMPageByID::segmentSize(16));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    EXPECT_EQ(pool.newTree(), 1u);
    // The word names a tree while it is the pool's only one; a second tree replaces it with
    // kNoSingleTree.
    EXPECT_EQ(pool.singleTree(), 1u);
    EXPECT_EQ(pool.newTree(), 2u);
    EXPECT_EQ(pool.singleTree(), kNoSingleTree);
    EXPECT_TRUE(pool.destroyTree(1));
    EXPECT_TRUE(pool.destroyTree(2));
    EXPECT_EQ(pool.singleTree(), kNoSingleTree);
    EXPECT_EQ(CheckPool(pool, {}), "");
}

// Index 0 is the nil slot and can't be a tree. Calls that would change or search a tree raise an
// error, while destroyTree, end and size answer with false, a null iterator and 0.
TEST(Multitree, TreeIndexZeroIsRefusedOrHarmless)
{
    MemSegment seg(SMPageByID::segmentSize(16));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    const uint32_t t = pool.newTree();
    pool.insert(t, Page(1));
    // Compared again at the end, to show that the refused insert took no slot.
    const auto freeBefore = FreeList(pool);
    EXPECT_EQ(ErrorOf([&] { pool.insert(0, Page(2)); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { pool.erase(0, 1u); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { pool.erase(0, pool.begin(t)); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { pool.find(0, 1u); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { pool.view(0); }), "invalid index");
    EXPECT_FALSE(pool.destroyTree(0));
    EXPECT_TRUE(pool.end(0).isNull());
    EXPECT_EQ(pool.size(0), 0u);
    EXPECT_EQ(pool.totalSize(), 1u);
    EXPECT_EQ(FreeList(pool), freeBefore);
    EXPECT_EQ(CheckPool(pool, {t}), "");
}

TEST(Multitree, ElementCountFollowsEveryTreeChange)
{
    MemSegment seg(SMPageByTime::segmentSize(32));
    SMPageByTime pool(seg.base(), seg.bytes(), true);
    const uint32_t a = pool.newTree();
    const uint32_t b = pool.newTree();
    for (uint32_t i = 0; i < 3; ++i) {
        // Tree a gets three equal times and tree b the times 0, 1 and 2, so one erase by key
        // empties a and leaves b alone.
        pool.insert(a, At(7, i));
        pool.insert(b, At(i, i));
    }
    EXPECT_EQ(pool.totalSize(), 6u);
    EXPECT_EQ(pool.erase(a, QorTime{7, 0}), 3u);
    EXPECT_EQ(pool.totalSize(), 3u);
    EXPECT_EQ(pool.size(a), 0u);
    pool.erase(b, pool.begin(b));
    // totalSize counts over all trees: 6, less the 3 equal keys of a, less the first of b.
    EXPECT_EQ(pool.totalSize(), 2u);
    EXPECT_EQ(CheckPool(pool, {a, b}), "");

    MemSegment useg(SMPageByID::segmentSize(16));
    SMPageByID unique(useg.base(), useg.bytes(), false);
    const uint32_t u = unique.newTree();
    EXPECT_TRUE(unique.insert(u, Page(4)).second);
    // A refused equal key must leave the count as it was.
    EXPECT_FALSE(unique.insert(u, Page(4)).second);
    EXPECT_EQ(unique.totalSize(), 1u);
}

// A process that copied a tree trusts its copy while the head's change count
// stands: every operation that adds or takes away an element moves it, by
// one per element, in the tree changed alone; lookups and walks leave it.
TEST(Multitree, ChangeCountMovesWithEveryInsertAndErase)
{
    MemSegment seg(SMPageByTime::segmentSize(64));
    SMPageByTime pool(seg.base(), seg.bytes(), true);
    const uint32_t t = pool.newTree();
    const uint32_t other = pool.newTree();
    pool.insert(other, At(1, 1));
    struct Step {
        const char* what;
        std::function<void()> change;
        uint32_t moves;
    } steps[] = {
        {"insert", [&] { pool.insert(t, At(5, 1)); }, 1},
        {"insert of an equal key", [&] { pool.insert(t, At(5, 2)); }, 1},
        {"inserts", [&] { for (uint32_t i = 0; i < 6; ++i) pool.insert(t, At(i, 10 + i)); }, 6},
        {"lookups and walks", [&] {
             pool.find(t, QorTime{5, 0});
             pool.view(t).lower_bound(QorTime{3, 0});
             pool.view(t).upper_bound(QorTime{3, 0});
             for (auto it = pool.begin(t); !(it == pool.end(t)); ++it) {
             }
         }, 0},
        {"erase at an iterator", [&] { pool.erase(t, pool.begin(t)); }, 1},
        {"erase by key", [&] { EXPECT_EQ(pool.erase(t, QorTime{5, 0}), 3u); }, 3},
        {"erase of a range", [&] {
             auto first = pool.begin(t);
             ++first;
             pool.view(t).erase(first, pool.end(t));
             pool.view(other).insert(At(2, 2)); // a bare view counts too
         }, 3},
        {"erase of the whole tree", [&] { pool.view(t).erase(pool.begin(t), pool.end(t)); }, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const uint64_t before = pool.changes(t);
        const uint64_t otherBefore = pool.changes(other);
        s.change();
        EXPECT_EQ(pool.changes(t) - before, s.moves);
        EXPECT_EQ(pool.changes(other), otherBefore + (std::string(s.what) == "erase of a range" ? 1u : 0u));
    }
    EXPECT_EQ(pool.changes(0), 0u);
}

// The change count is 64 bits, low word at value byte 4 and high word at
// byte 12 of the head: a count that an older build kept in 32 bits goes on
// past 2^32 instead of coming round to a copy's stamp, and the highest
// data-file number of the page pool's free-page tree (value bytes 8 and 9)
// is never touched.
TEST(Multitree, ChangeCountGoesOnPastTheOld32BitLimit)
{
    MemSegment seg(SMPageByTime::segmentSize(64));
    SMPageByTime pool(seg.base(), seg.bytes(), true);
    const uint32_t t = pool.newTree();
    const uint64_t value = sizeof(SMPoolHeader) + uint64_t(t) * SMPageByTime::kNodeSize + 12;
    seg.setWord(value + 4, 0xFFFFFFFE);
    seg.setWord(value + 12, 0);
    const uint64_t before = pool.changes(t);
    EXPECT_EQ(before, 0xFFFFFFFEu);
    pool.insert(t, At(9, 9));
    pool.erase(t, pool.begin(t));
    pool.insert(t, At(9, 9));
    EXPECT_EQ(pool.changes(t), before + 3);
    EXPECT_EQ(pool.changes(t), 0x100000001u);

    MemSegment idSeg(SMPageByID::segmentSize(64));
    MemSegment timeSeg(SMPageByTime::segmentSize(64));
    SMPageByID pages;
    SMPageByTime times;
    FormatPagePools(&pages, idSeg.base(), &times, timeSeg.base(), 64);
    SetLastDataFileNumber(pages, 0xBEEF);
    const uint64_t free = sizeof(SMPoolHeader) + uint64_t(kFormatTree) * SMPageByID::kNodeSize + 12;
    idSeg.setWord(free + 4, 0xFFFFFFFF);
    const uint64_t start = pages.changes(kFormatTree);
    for (uint32_t i = 0; i < 3; ++i)
        pages.insert(kFormatTree, Page(i));
    EXPECT_EQ(pages.changes(kFormatTree), start + 3);
    EXPECT_EQ(LastDataFileNumber(pages), 0xBEEF);
}

TEST(Multitree, DestroyTreeGivesBackItsNodesAndHead)
{
    MemSegment seg(SMPageByID::segmentSize(32));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    const uint32_t keep = pool.newTree();
    const uint32_t t = pool.newTree();
    pool.insert(keep, Page(100));
    for (uint32_t k = 1; k <= 5; ++k)
        pool.insert(t, Page(k));
    const size_t freeBefore = FreeList(pool).size();
    EXPECT_TRUE(pool.destroyTree(t));
    EXPECT_EQ(pool.totalSize(), 1u);
    // Five nodes and the head come back.
    EXPECT_EQ(FreeList(pool).size(), freeBefore + 6);
    // The head is freed last, so it lies on top of the stack and the next newTree gets the same
    // index again.
    EXPECT_EQ(FreeList(pool).front(), t);
    EXPECT_EQ(pool.newTree(), t);
    EXPECT_EQ(CheckPool(pool, {keep, t}), "");
}

// The calls without a tree index work on the tree named by the single-tree word. With no tree or
// with two they give a null iterator or a false flag, raise no error and leave the pool unchanged.
TEST(Multitree, SingleTreeOperationsNeedExactlyOneTree)
{
    MemSegment seg(SMPageByID::segmentSize(16));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    EXPECT_FALSE(pool.insert(Page(1)).second); // no tree yet
    const uint32_t t = pool.newTree();
    EXPECT_TRUE(pool.insert(Page(1)).second);
    EXPECT_TRUE(pool.insert(Page(2)).second);
    EXPECT_EQ(V(pool.find(2u)->pageKey), 2u);
    EXPECT_EQ(pool.begin().index(), pool.find(1u).index());
    // erase returns the element after the erased one, here page 2.
    EXPECT_TRUE(pool.erase(pool.begin()) == pool.find(2u));
    EXPECT_TRUE(pool.end() == pool.end(t));

    pool.newTree();
    const auto freeBefore = FreeList(pool);
    const auto r = pool.insert(Page(3));
    EXPECT_FALSE(r.second);
    EXPECT_TRUE(r.first.isNull());
    EXPECT_TRUE(pool.find(2u).isNull());
    EXPECT_TRUE(pool.begin().isNull() && pool.end().isNull());
    // The new tree has index 2: it took the slot freed by page 1. Even an iterator from that tree
    // is refused by the form of erase that names no tree.
    EXPECT_TRUE(pool.erase(pool.find(2, 2u)).isNull());
    EXPECT_EQ(pool.size(t), 1u);
    EXPECT_EQ(FreeList(pool), freeBefore);
}

TEST(Multitree, NullBaseAndUnattachedHandle)
{
    EXPECT_EQ(ErrorOf([] { SMTraceByName(nullptr, 728); }), "NULL pointer");
    // Attaching and formatting both check the base first.
    EXPECT_EQ(ErrorOf([] { SMTraceByName(nullptr, 728, true); }), "NULL pointer");
    SMTraceByName none;
    EXPECT_FALSE(none.attached());
    EXPECT_EQ(ErrorOf([&] { none.newTree(); }), "NULL pointer");
    EXPECT_EQ(ErrorOf([&] { none.totalSize(); }), "NULL pointer");
}

TEST(Multitree, ExhaustedPoolRaisesBadAllocationAndChangesNothing)
{
    MemSegment seg(SMPageByID::segmentSize(4));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    const uint32_t t = pool.newTree();
    pool.insert(t, Page(1));
    pool.insert(t, Page(2));
    // Four slots are nil, the head and two pages, so nothing is left for a third page or a second
    // tree.
    EXPECT_TRUE(pool.empty());
    EXPECT_THROW(pool.insert(t, Page(3)), std::bad_alloc);
    EXPECT_THROW(pool.newTree(), std::bad_alloc);
    // The failed calls must not have counted an element or replaced the single-tree word before
    // they ran out of slots.
    EXPECT_EQ(pool.totalSize(), 2u);
    EXPECT_EQ(pool.singleTree(), t);
    EXPECT_EQ(CheckPool(pool, {t}), "");
}

// Many trees of one pool changed at random, against one ordered reference
// per tree, growing the pool whenever its stack runs dry.
TEST(Multitree, RandomTreesOfOnePoolKeepEveryInvariant)
{
    constexpr uint32_t kMax = 400;
    // Allocated once at the largest size. The pool first covers a front part of it, so growing
    // needs no new memory and no copy.
    MemSegment seg(SMPageByTime::segmentSize(kMax), 3);
    uint32_t capacity = 16;
    SMPageByTime pool(seg.base(), SMPageByTime::segmentSize(capacity), true);
    std::map<uint32_t, std::multimap<double, uint32_t>> ref;
    std::mt19937 rng(7);
    // The capacities run 16, 22, 31, 43, 60 and so on up to 330; the step after that would be 466,
    // above kMax.
    auto grow = [&] {
        const uint32_t next = static_cast<uint32_t>(capacity * 1.4142136);
        ASSERT_LE(next, kMax);
        // resize refuses a capacity that the attached length can't hold, so the handle is attached
        // with the larger length first.
        pool = SMPageByTime(seg.base(), SMPageByTime::segmentSize(next));
        ASSERT_TRUE(pool.resize(next));
        capacity = next;
    };
    for (uint32_t step = 0; step < 3000; ++step) {
        // Of 20 values, 0 makes a tree, 1 destroys one, 2 to 11 insert, 12 to 15 erase by key, and
        // 16 to 19 look up a key and erase the one element found.
        const uint32_t op = rng() % 20;
        if (op == 0 || ref.empty()) {
            if (pool.empty())
                grow();
            // Indexing the map is enough to create the empty reference for the new tree.
            ref[pool.newTree()];
        } else {
            auto t = ref.begin();
            std::advance(t, rng() % ref.size());
            // Eight possible keys make equal ones frequent.
            const double key = rng() % 8;
            if (op == 1) {
                EXPECT_TRUE(pool.destroyTree(t->first));
                ref.erase(t);
            } else if (op < 12) {
                if (pool.empty())
                    grow();
                // The step number is unique, so a change in the order of equal keys shows up in
                // the comparison below.
                pool.insert(t->first, SMTimePair{QorTime{key, 0}, step});
                t->second.emplace(key, step);
            } else if (op < 16) {
                EXPECT_EQ(pool.erase(t->first, QorTime{key, 0}), t->second.erase(key));
            } else if (!t->second.empty()) {
                auto it = pool.find(t->first, QorTime{key, 0});
                // Both finds have to pick the same one of several equal keys. libstdc++ gives the
                // first, as the pool does.
                auto r = t->second.find(key);
                ASSERT_EQ(it == pool.end(t->first), r == t->second.end());
                if (r != t->second.end()) {
                    EXPECT_EQ(V(it->slot), r->second);
                    pool.erase(t->first, it);
                    t->second.erase(r);
                }
            }
        }
        std::vector<uint32_t> trees;
        for (const auto& [tree, values] : ref) {
            trees.push_back(tree);
            std::vector<std::pair<double, uint32_t>> got, want(values.begin(), values.end());
            // Every tree is walked after every step, not just the changed one, so damage to a
            // neighbour is caught at once.
            for (auto i = pool.begin(tree); !(i == pool.end(tree)); ++i)
                got.emplace_back(QorTime(i->start).seconds, V(i->slot));
            ASSERT_EQ(got, want) << "step " << step;
        }
        ASSERT_EQ(CheckPool(pool, trees), "") << "step " << step;
    }
    // Makes sure the run really reached the growth path.
    EXPECT_GT(capacity, 16u);
}

} // namespace
