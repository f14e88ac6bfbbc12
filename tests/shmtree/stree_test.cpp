/*
 * Checks the red-black trees themselves: the links of the head, exact shapes and colours, the
 * order of equal keys, bounds, stepping, and the order in which erased slots return. Shape writes
 * a tree as text, each node with its label and colour and its children in brackets. Fixed cases
 * compare that text with known shapes, and the random tests compare it after each step with the
 * same text made from libstdc++'s set and multiset. Tests of one unique tree start from
 * UniqueTree.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "shmtree/catalogue.h"
#include "treecheck.h"

namespace {

// The tag is kept in openCount, outside the key, to show which of several equal keys an element
// is.
SMTrace Trace(uint32_t key, uint32_t tag)
{
    SMTrace t{};
    t.nameKey = key;
    t.openCount = tag;
    return t;
}

std::string PageKey(const SMPage& p)
{
    return std::to_string(p.pageKey);
}

// A unique pool with one tree (head slot 1).
struct UniqueTree {
    // The members are initialised in this order: the pool needs the segment, and the tree needs
    // the pool.
    MemSegment seg{SMPageByID::segmentSize(64), 1};
    SMPageByID pool{seg.base(), seg.bytes(), false};
    uint32_t tree = pool.newTree();
};

TEST(Stree, NewTreeHasTheEmptyHead)
{
    UniqueTree t;
    EXPECT_EQ(t.tree, 1u);
    // The tree's index is the slot of its head, so iteratorAt reaches the head itself.
    auto* head = t.pool.iteratorAt(t.tree).node();
    EXPECT_EQ(V(head->parent), 0u);
    // With no root the parent is nil, and both ends point back to the head, which is why begin
    // equals end.
    EXPECT_EQ(V(head->left), t.tree);
    EXPECT_EQ(V(head->right), t.tree);
    EXPECT_EQ(V(head->colour), kRed);
    EXPECT_EQ(t.pool.size(t.tree), 0u);
    EXPECT_TRUE(t.pool.begin(t.tree) == t.pool.end(t.tree));
    EXPECT_EQ(CheckPool(t.pool, {t.tree}), "");
}

TEST(Stree, AscendingInsertsGiveTheClassicShapes)
{
    // A leaf is written without brackets and a missing child as a dash. For n = 3, key 3 comes in
    // red below the red 2, so a rotation lifts 2 to a black root over the red 1 and 3: 2B(1R,3R).
    struct Case {
        uint32_t n;
        const char* shape;
    };
    const Case cases[] = {
        {3, "2B(1R,3R)"},
        {7, "2B(1B,4R(3B,6B(5R,7R)))"},
        {10, "4B(2B(1B,3B),6B(5B,8R(7B,9B(-,10R))))"},
    };
    for (const auto& c : cases) {
        UniqueTree t;
        for (uint32_t k = 1; k <= c.n; ++k)
            ASSERT_TRUE(t.pool.insert(t.tree, Page(k)).second);
        EXPECT_EQ(Shape(t.pool, t.tree, PageKey), c.shape);
        EXPECT_EQ(CheckPool(t.pool, {t.tree}), "");
        // Nodes take the slots in insertion order after the head.
        EXPECT_EQ(t.pool.find(t.tree, 1).index(), 2u);
        EXPECT_EQ(t.pool.find(t.tree, c.n).index(), c.n + 1);
    }
}

TEST(Stree, EqualKeysKeepInsertionOrderAndEraseTogether)
{
    MemSegment seg(SMTraceByName::segmentSize(16));
    SMTraceByName pool(seg.base(), seg.bytes(), true);
    const uint32_t tree = pool.newTree();
    pool.insert(tree, Trace(5, 0));
    pool.insert(tree, Trace(7, 1));
    pool.insert(tree, Trace(5, 2));
    pool.insert(tree, Trace(3, 3));
    pool.insert(tree, Trace(5, 4));
    std::vector<uint32_t> tags;
    for (auto i = pool.begin(tree); !(i == pool.end(tree)); ++i)
        tags.push_back(V(i->openCount));
    // The keys 5, 7, 5, 3, 5 carry tags 0 to 4. Sorted, 3 has tag 3, the 5s keep tags 0, 2, 4 in
    // insertion order, and 7 has tag 1.
    EXPECT_EQ(tags, (std::vector<uint32_t>{3, 0, 2, 4, 1}));
    // find gives the oldest of the equal keys.
    EXPECT_EQ(V(pool.find(tree, 5)->openCount), 0u);
    EXPECT_EQ(pool.erase(tree, 5), 3u);
    EXPECT_EQ(pool.size(tree), 2u);
    EXPECT_EQ(pool.totalSize(), 2u);
    EXPECT_EQ(CheckPool(pool, {tree}), "");
    EXPECT_EQ(pool.erase(tree, 3) + pool.erase(tree, 7), 2u);
    EXPECT_TRUE(pool.begin(tree) == pool.end(tree));
    EXPECT_EQ(CheckPool(pool, {tree}), "");
}

TEST(Stree, UniqueTreeRefusesAnEqualKeyWithoutTakingASlot)
{
    UniqueTree t;
    for (uint32_t k : {20, 10, 30})
        t.pool.insert(t.tree, Page(k));
    const auto freeBefore = FreeList(t.pool);
    // The 99 would show if the refused insert overwrote the stored page; holders must still be 0
    // in the element returned.
    const auto r = t.pool.insert(t.tree, Page(10, 99));
    EXPECT_FALSE(r.second);
    EXPECT_EQ(V(r.first->pageKey), 10u);
    EXPECT_EQ(V(r.first->holders), 0u);
    EXPECT_EQ(t.pool.size(t.tree), 3u);
    EXPECT_EQ(t.pool.totalSize(), 3u);
    // An unchanged free list shows that no slot was lost to the refused insert.
    EXPECT_EQ(FreeList(t.pool), freeBefore);
}

TEST(Stree, ErasingTheOnlyElementRestoresTheEmptyHead)
{
    UniqueTree t;
    const auto it = t.pool.insert(t.tree, Page(42)).first;
    const uint32_t slot = it.index();
    EXPECT_TRUE(t.pool.erase(t.tree, it) == t.pool.end(t.tree));
    auto* head = t.pool.iteratorAt(t.tree).node();
    EXPECT_EQ(V(head->parent), 0u);
    EXPECT_EQ(V(head->left), t.tree);
    EXPECT_EQ(V(head->right), t.tree);
    // The freed slot is on top of the stack, so the next insert gets it again.
    EXPECT_EQ(FreeList(t.pool).front(), slot);
    EXPECT_EQ(t.pool.insert(t.tree, Page(43)).first.index(), slot);
}

TEST(Stree, WholeTreeEraseGivesEverySlotBackInDescendingKeyOrder)
{
    UniqueTree t;
    // The pages take slots 2 to 7 in this order, so by ascending key the slots are 3, 5, 7, 2, 6,
    // 4.
    for (uint32_t k : {4, 1, 6, 2, 5, 3})
        t.pool.insert(t.tree, Page(k));
    std::vector<uint32_t> slotsByKey;
    // Collected before the erase, as the walk needs the nodes still linked.
    for (auto i = t.pool.begin(t.tree); !(i == t.pool.end(t.tree)); ++i)
        slotsByKey.push_back(i.index());
    const auto before = FreeList(t.pool);
    auto view = t.pool.view(t.tree);
    EXPECT_TRUE(view.erase(view.begin(), view.end()) == view.end());
    EXPECT_EQ(view.size(), 0u);
    // The last slot given back (the smallest key) is the first handed out.
    std::vector<uint32_t> want(slotsByKey.begin(), slotsByKey.end());
    // The freed slots lie above the earlier free ones: 3, 5, 7, 2, 6, 4, then 8 and up.
    want.insert(want.end(), before.begin(), before.end());
    EXPECT_EQ(FreeList(t.pool), want);
}

TEST(Stree, BoundsAndSteppingAtTheEnds)
{
    UniqueTree t;
    for (uint32_t k : {10, 20, 30, 40})
        t.pool.insert(t.tree, Page(k));
    auto v = t.pool.view(t.tree);
    EXPECT_TRUE(v.lower_bound(41) == v.end());
    EXPECT_EQ(V(v.lower_bound(20)->pageKey), 20u);
    // For a key not present, the bound is the next larger one; find gives the end instead, as for
    // 25 below.
    EXPECT_EQ(V(v.lower_bound(21)->pageKey), 30u);
    EXPECT_EQ(V(v.upper_bound(20)->pageKey), 30u);
    EXPECT_EQ(V(v.lower_bound(0)->pageKey), 10u);
    EXPECT_TRUE(t.pool.find(t.tree, 25) == t.pool.end(t.tree));
    auto last = v.end();
    // Stepping back from the end gives the greatest key, and stepping on from there returns to the
    // end.
    --last;
    EXPECT_EQ(V(last->pageKey), 40u);
    ++last;
    EXPECT_TRUE(last == v.end());
}

TEST(Stree, TimeKeysOrderBySecondsThenFraction)
{
    MemSegment seg(SMPageByTime::segmentSize(16));
    SMPageByTime pool(seg.base(), seg.bytes(), true);
    const uint32_t tree = pool.newTree();
    const QorTime times[] = {{5, 0.5}, {4, 0.75}, {5, 0.25}, {-1, -0.5}, {5, 0.5}};
    for (uint32_t i = 0; i < 5; ++i)
        pool.insert(tree, SMTimePair{times[i], i});
    std::vector<uint32_t> order;
    for (auto i = pool.begin(tree); !(i == pool.end(tree)); ++i)
        order.push_back(V(i->slot));
    // In order: -1 (index 3), 4 and 0.75 (1), 5 and 0.25 (2), then the two equal times 5 and 0.5
    // as inserted (0, 4).
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 1, 2, 0, 4}));
    EXPECT_EQ(V(pool.find(tree, QorTime{5, 0.5})->slot), 0u);
    EXPECT_EQ(CheckPool(pool, {tree}), "");
}

// libstdc++'s ordered containers run the same classic algorithms, so their
// node structure is the reference for the exact shape after any sequence.
struct Item {
    uint32_t key, tag;
};
// Compares the key alone, so items with different tags count as equal, as in the pool.
struct ByKey {
    bool operator()(const Item& a, const Item& b) const { return a.key < b.key; }
};
template <class Set>
std::string StdShape(const Set& s)
{
    // An empty set has no root, and the climb below would follow a null parent.
    if (s.empty())
        return "-";
    const std::_Rb_tree_node_base* x = s.begin()._M_node;
    // In libstdc++ the root and the header are each other's parent, so the climb from the leftmost
    // node stops at the node that is its own grandparent, the root.
    while (x->_M_parent->_M_parent != x)
        x = x->_M_parent;
    // A lambda can't name itself, so it gets itself as an argument to recurse.
    auto rec = [](auto&& self, const std::_Rb_tree_node_base* n) -> std::string {
        if (!n)
            return "-";
        const Item& it = *static_cast<const std::_Rb_tree_node<Item>*>(n)->_M_valptr();
        std::string r = std::to_string(it.key) + ":" + std::to_string(it.tag) + (n->_M_color == std::_S_red ? "R" : "B");
        // Must match the text Shape produces, down to leaves without brackets, because the two
        // strings are compared directly.
        if (n->_M_left || n->_M_right)
            r += "(" + self(self, n->_M_left) + "," + self(self, n->_M_right) + ")";
        return r;
    };
    return rec(rec, x);
}

template <class Pool, class Set, class Make, class Label>
void RandomAgainstStd(bool multi, Make make, Label label, uint32_t seed)
{
    // Four seeds in a row give each skew from 0 to 3 once. Of the 80 slots, 78 can hold elements.
    MemSegment seg(Pool::segmentSize(80), seed % 4);
    Pool pool(seg.base(), seg.bytes(), multi);
    const uint32_t tree = pool.newTree();
    Set ref;
    std::mt19937 rng(seed);
    for (uint32_t step = 0; step < 4000; ++step) {
        // 0 to 4 insert, 5 to 7 erase at a position, and 8 and 9 erase by key.
        const uint32_t op = rng() % 10;
        const uint32_t key = rng() % 40;
        if (op < 5) {
            // Skipped before either side changes, so the pool and the reference stay equal. A
            // unique tree never gets here, having at most 40 keys.
            if (pool.empty())
                continue;
            const bool stored = pool.insert(tree, make(key, step)).second;
            const size_t before = ref.size();
            ref.insert(Item{key, step});
            // A multiset grows with every insert, a set only for a new key; the pool's flag has to
            // agree in both cases.
            ASSERT_EQ(stored, ref.size() != before);
        } else if (op < 8) {
            if (ref.empty())
                continue;
            const size_t at = rng() % ref.size();
            auto r = ref.begin();
            auto p = pool.begin(tree);
            // Both iterators advance together, so they stand on the same element when it is
            // erased.
            for (size_t i = 0; i < at; ++i, ++r, ++p) {
            }
            r = ref.erase(r);
            p = pool.erase(tree, p);
            // Both erases return the following element, so they must reach the end together.
            ASSERT_EQ(p == pool.end(tree), r == ref.end());
        } else {
            // The tag 0 is ignored by ByKey; all items with this key go, and the counts returned
            // must match.
            ASSERT_EQ(pool.erase(tree, key), ref.erase(Item{key, 0}));
        }
        // Comparing the shape, not just the order, also catches a wrong rotation or colour that
        // still leaves the keys sorted.
        ASSERT_EQ(Shape(pool, tree, label), StdShape(ref)) << "step " << step;
        ASSERT_EQ(CheckPool(pool, {tree}), "") << "step " << step;
        ASSERT_EQ(pool.size(tree), ref.size());
    }
}

TEST(Stree, RandomUniqueSequencesGiveTheReferenceShape)
{
    auto make = [](uint32_t k, uint32_t tag) { return Page(k, tag); };
    // Writes key and tag as StdShape does. The tag in holders shows that a refused equal key left
    // the first page in place.
    auto label = [](const SMPage& p) { return std::to_string(p.pageKey) + ":" + std::to_string(p.holders); };
    for (uint32_t seed = 1; seed <= 4; ++seed)
        RandomAgainstStd<SMPageByID, std::set<Item, ByKey>>(false, make, label, seed);
}

TEST(Stree, RandomMultiSequencesGiveTheReferenceShape)
{
    auto make = [](uint32_t k, uint32_t tag) { return Trace(k, tag); };
    // Here the tag shows the place of each equal key, which the key alone would hide.
    auto label = [](const SMTrace& t) { return std::to_string(t.nameKey) + ":" + std::to_string(t.openCount); };
    for (uint32_t seed = 11; seed <= 14; ++seed)
        RandomAgainstStd<SMTraceByName, std::multiset<Item, ByKey>>(true, make, label, seed);
}

} // namespace
