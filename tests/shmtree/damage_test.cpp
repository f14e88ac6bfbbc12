// Segments come from files that may be damaged: every fault must end in an
// error, never in a wild access or an endless walk.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "shmtree/catalogue.h"
#include "treecheck.h"

namespace {

TEST(Damage, AttachChecksTheCapacityAgainstTheMapping)
{
    MemSegment seg(SMPageByID::segmentSize(16));
    SMPageByID ok(seg.base(), seg.bytes(), false);
    for (uint32_t capacity : {0u, 1u, 17u, 0xFFFFFFFFu}) {
        seg.setWord(4, capacity);
        EXPECT_EQ(ErrorOf([&] { SMPageByID(seg.base(), seg.bytes()); }), "invalid index") << capacity;
    }
    seg.setWord(4, 16);
    EXPECT_EQ(ErrorOf([&] { SMPageByID(seg.base(), 23); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { SMPageByID(seg.base(), seg.bytes() - 1); }), "invalid index");
    EXPECT_EQ(SMPageByID(seg.base(), seg.bytes()).capacity(), 16u);
}

// A unique tree of keys 1 to 7 (slots 2 to 8, root key 2 in slot 3) with
// one link word overwritten, and the operations that must refuse it.
struct Damaged {
    MemSegment seg{SMPageByID::segmentSize(16)};
    SMPageByID pool{seg.base(), seg.bytes(), false};
    uint32_t tree = pool.newTree();
    Damaged()
    {
        for (uint32_t k = 1; k <= 7; ++k)
            pool.insert(tree, Page(k));
    }
    // Key k lies in slot k + 1; word 0 left, 1 parent, 2 right.
    void setLink(uint32_t key, int word, uint32_t value) { seg.setWord(24 + (key + 1) * 84 + 4 * word, value); }
};

TEST(Damage, OutOfRangeLinksAreRefusedBeforeAnyChange)
{
    struct Case {
        const char* what;
        uint32_t key;
        int word;
        std::function<void(Damaged&)> op;
    };
    // Key 7 is the rightmost leaf, under 6; key 4's right is 6.
    const Case cases[] = {
        {"descent through a bad right link", 6, 2, [](Damaged& d) { d.pool.find(d.tree, 9u); }},
        {"insert through a bad right link", 6, 2, [](Damaged& d) { d.pool.insert(d.tree, Page(9)); }},
        {"bounds through a bad left link", 4, 0, [](Damaged& d) { d.pool.view(d.tree).lower_bound(3); }},
        {"step up through a bad parent", 3, 1, [](Damaged& d) { ++d.pool.find(d.tree, 3u); }},
        {"erase by key through a bad link", 6, 2, [](Damaged& d) { d.pool.erase(d.tree, 9u); }},
        {"destroy through a bad link", 5, 0, [](Damaged& d) { d.pool.destroyTree(d.tree); }},
    };
    for (const Case& c : cases) {
        Damaged d;
        d.setLink(c.key, c.word, 5000);
        const auto freeBefore = FreeList(d.pool);
        EXPECT_EQ(ErrorOf([&] { c.op(d); }), "invalid index") << c.what;
        EXPECT_EQ(FreeList(d.pool), freeBefore) << c.what;
        EXPECT_EQ(d.pool.totalSize(), 7u) << c.what;
    }
}

TEST(Damage, LinkLoopsEndInAnErrorNotAnEndlessWalk)
{
    struct Case {
        const char* what;
        uint32_t key;
        int word;
        uint32_t slot; // the link's new value
        std::function<void(Damaged&)> op;
    };
    auto walk = [](Damaged& d) {
        for (auto i = d.pool.begin(d.tree); !(i == d.pool.end(d.tree)); ++i) {
        }
    };
    auto walkBack = [](Damaged& d) {
        for (auto i = d.pool.end(d.tree); !(i == d.pool.begin(d.tree)); --i) {
        }
    };
    const Case cases[] = {
        {"descent meets a left loop", 1, 0, 3, [](Damaged& d) { d.pool.find(d.tree, 0u); }},
        {"descent meets a right loop", 7, 2, 5, [](Damaged& d) { d.pool.find(d.tree, 9u); }},
        {"forward walk meets a loop", 7, 2, 6, walk},
        {"backward walk meets a loop", 3, 0, 5, walkBack},
        {"whole erase meets a loop", 7, 2, 5, [](Damaged& d) { d.pool.destroyTree(d.tree); }},
        {"whole erase meets a shared node", 7, 2, 6, [](Damaged& d) { d.pool.destroyTree(d.tree); }},
        {"whole erase meets the head", 5, 0, 1, [](Damaged& d) { d.pool.destroyTree(d.tree); }},
        {"erase by key meets a loop", 7, 2, 5, [](Damaged& d) { d.pool.erase(d.tree, 7u); }},
    };
    for (const Case& c : cases) {
        Damaged d;
        d.setLink(c.key, c.word, c.slot);
        const auto freeBefore = FreeList(d.pool);
        EXPECT_EQ(ErrorOf([&] { c.op(d); }), "invalid index") << c.what;
        EXPECT_EQ(FreeList(d.pool), freeBefore) << c.what;
    }
}

TEST(Damage, WholeEraseRefusesALeftSpineThatLoopsThroughTheRoot)
{
    // Every parent link leads back along the loop root -> 1 -> root, so only
    // a bound on the walk ends it.
    Damaged d;
    const uint32_t root = d.seg.word(24 + d.tree * 84 + 4);
    ASSERT_EQ(root, 3u);
    d.setLink(1, 0, root);
    d.setLink(2, 1, 2); // the root's parent: the slot of key 1
    const auto freeBefore = FreeList(d.pool);
    EXPECT_EQ(ErrorOf([&] { d.pool.destroyTree(d.tree); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { d.pool.view(d.tree).erase(d.pool.begin(d.tree), d.pool.end(d.tree)); }),
              "invalid index");
    EXPECT_EQ(FreeList(d.pool), freeBefore);
    EXPECT_EQ(d.pool.totalSize(), 7u);
}

TEST(Damage, AWalkThatKeepsReturningToALongSpineEndsEarly)
{
    // Keys 1 to 3, then a left spine of every free slot hung under key 3
    // whose last node names key 3 as its parent: each step past key 3
    // descends the whole spine and the next climbs straight back, so a
    // bound on steps alone lets the walk cost capacity squared.
    constexpr uint32_t kCapacity = 20000;
    MemSegment seg(SMPageByID::segmentSize(kCapacity));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    const uint32_t tree = pool.newTree();
    for (uint32_t k = 1; k <= 3; ++k)
        pool.insert(tree, Page(k));
    auto link = [&](uint32_t slot, int word, uint32_t value) {
        seg.setWord(24 + uint64_t(slot) * SMPageByID::kNodeSize + 4 * word, value);
    };
    const uint32_t three = pool.find(tree, 3u).index();
    std::vector<uint32_t> spine;
    while (!pool.empty()) {
        uint32_t slot = 0;
        ASSERT_TRUE(pool.pool().slots().indexOf(pool.pool().allocate(), &slot));
        spine.push_back(slot);
    }
    link(three, 2, spine.front());
    for (size_t i = 0; i < spine.size(); ++i) {
        link(spine[i], 0, i + 1 < spine.size() ? spine[i + 1] : 0);
        link(spine[i], 1, i == 0 || i + 1 == spine.size() ? three : spine[i - 1]);
        link(spine[i], 2, 0);
    }
    uint32_t steps = 0;
    EXPECT_EQ(ErrorOf([&] {
                  for (auto i = pool.begin(tree); !(i == pool.end(tree)); ++i)
                      ++steps;
              }),
              "invalid index");
    // Refused after work of the order of the capacity times the height of a
    // sound tree, long before the 2 x capacity steps an iterator may take.
    EXPECT_LT(steps, 1000u);
}

TEST(Damage, AFullPoolIsWalkedToTheEndAndBackByOneIterator)
{
    constexpr uint32_t kCapacity = 20000;
    MemSegment seg(SMPageByID::segmentSize(kCapacity));
    SMPageByID pool(seg.base(), seg.bytes(), false);
    const uint32_t tree = pool.newTree();
    for (uint32_t k = 0; !pool.empty(); ++k)
        pool.insert(tree, Page(k * 7919 % 100003));
    const uint32_t n = pool.size(tree);
    uint32_t forward = 0, back = 0;
    auto i = pool.begin(tree);
    for (; !(i == pool.end(tree)); ++i)
        ++forward;
    while (!(i == pool.begin(tree))) {
        --i;
        ++back;
    }
    EXPECT_EQ(forward, n);
    EXPECT_EQ(back, n);
}

TEST(Damage, BadHeaderWordsAndStoredIndicesAreRefused)
{
    {
        Damaged d; // freeHead past the capacity
        d.seg.setWord(20, 99);
        EXPECT_EQ(ErrorOf([&] { d.pool.insert(d.tree, Page(9)); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.newTree(); }), "invalid index");
        EXPECT_EQ(d.seg.word(20), 99u);
        EXPECT_EQ(d.pool.totalSize(), 7u);
    }
    {
        Damaged d; // a free slot naming a slot past the capacity
        d.seg.setWord(24 + d.seg.word(20) * 84, 1234);
        EXPECT_EQ(ErrorOf([&] { d.pool.pool().allocate(); }), "invalid index");
        EXPECT_EQ(d.pool.size(d.tree), 7u);
    }
    {
        Damaged d; // singleTree past the capacity
        d.seg.setWord(16, 400);
        EXPECT_EQ(ErrorOf([&] { d.pool.find(1u); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.insert(Page(9)); }), "invalid index");
    }
    {
        Damaged d; // the head's root past the capacity
        d.seg.setWord(24 + d.tree * 84 + 4, 77);
        EXPECT_EQ(ErrorOf([&] { d.pool.find(d.tree, 1u); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.destroyTree(d.tree); }), "invalid index");
    }
    Damaged d; // tree and slot indices kept in records
    for (uint32_t bad : {16u, 70000u, kNoSingleTree}) {
        EXPECT_EQ(ErrorOf([&] { d.pool.find(bad, 1u); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.insert(bad, Page(9)); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.size(bad); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.destroyTree(bad); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.iteratorAt(bad); }), "invalid index");
        EXPECT_EQ(ErrorOf([&] { d.pool.valueAt(bad); }), "invalid index");
    }
    EXPECT_EQ(ErrorOf([&] { d.pool.valueAt(0); }), "invalid index");
    EXPECT_EQ(CheckPool(d.pool, {d.tree}), "");
}

TEST(Damage, ErasingTheHeadOrNilIsRefused)
{
    Damaged d;
    EXPECT_EQ(ErrorOf([&] { d.pool.erase(d.tree, d.pool.end(d.tree)); }), "invalid index");
    EXPECT_EQ(ErrorOf([&] { d.pool.erase(d.tree, d.pool.nullIterator()); }), "invalid index");
    EXPECT_EQ(d.pool.totalSize(), 7u);
    EXPECT_EQ(CheckPool(d.pool, {d.tree}), "");
    // Stepping back from the end of an empty tree has no element to reach:
    // it ends on the end or in an error, never in an endless walk.
    const uint32_t empty = d.pool.newTree();
    auto e = d.pool.end(empty);
    const std::string error = ErrorOf([&] { --e; });
    EXPECT_TRUE(error == "invalid index" || (error.empty() && e == d.pool.end(empty)));
}

} // namespace
