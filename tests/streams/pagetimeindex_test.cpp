// The seek index's copy of a page-by-time tree answers every time exactly as
// the descent of the tree does, equal start times, block edges and times
// that are not numbers included, and is made only once seeks at one state of
// the tree pay for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "shmtree/catalogue.h"
#include "streams/pagetimeindex.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A page pool pair in process memory with one subtrace's two trees.
struct Pools {
    explicit Pools(uint32_t capacity)
        : idBytes(SMPageByID::segmentSize(capacity)), timeBytes(SMPageByTime::segmentSize(capacity))
    {
        FormatPagePools(&pages, idBytes.data(), &times, timeBytes.data(), capacity);
        idTree = pages.newTree();
        timeTree = times.newTree();
    }
    void add(QorTime start)
    {
        SMPage page{};
        page.pageKey = nextKey++;
        const uint32_t slot = pages.insert(idTree, page).first.index();
        SMTimePair node{};
        std::memcpy(&node.start, &start, sizeof start);
        node.slot = slot;
        times.insert(timeTree, node);
    }
    // Erases the element at position k of the tree, page and node.
    void erase(uint32_t k)
    {
        auto it = times.begin(timeTree);
        while (k-- > 0)
            ++it;
        pages.erase(idTree, pages.iteratorAt(it->slot));
        times.erase(timeTree, it);
    }
    std::vector<QorTime> keys()
    {
        std::vector<QorTime> out;
        for (auto it = times.begin(timeTree); !(it == times.end(timeTree)); ++it) {
            QorTime t;
            std::memcpy(&t, &it->start, sizeof t);
            out.push_back(t);
        }
        return out;
    }

    std::vector<unsigned char> idBytes, timeBytes;
    SMPageByID pages;
    SMPageByTime times;
    uint32_t idTree = 0, timeTree = 0, nextKey = 0;
};

// Seeks until the copy is made; false when it never is.
bool Warm(PageTimeIndex& index, Pools& p)
{
    PageTimeIndex::Choice c;
    for (uint32_t i = 0; i <= p.times.size(p.timeTree) / 16 + 1; ++i)
        index.find(p.times, p.pages, p.timeTree, QorTime{0, 0}, &c);
    return index.bytes() != 0;
}

// Each key, its neighbours in both halves, and the times beyond every key.
std::vector<QorTime> Probes(const std::vector<QorTime>& keys)
{
    std::vector<QorTime> out = {{-kInf, 0}, {kInf, 0}, {0, -kInf}, {-1e300, 0}, {1e300, 0}, {-0.0, 0}, {0, -0.0}};
    for (const QorTime& k : keys) {
        out.push_back(k);
        out.push_back({k.seconds, std::nextafter(k.fraction, -kInf)});
        out.push_back({k.seconds, std::nextafter(k.fraction, kInf)});
        out.push_back({std::nextafter(k.seconds, -kInf), k.fraction});
        out.push_back({std::nextafter(k.seconds, kInf), k.fraction});
        out.push_back({k.seconds + 0.5, 0});
        // Not numbers: the descent decides these.
        out.push_back({kNaN, k.fraction});
        out.push_back({k.seconds, kNaN});
    }
    return out;
}

void ExpectSameAsTheDescent(PageTimeIndex& index, Pools& p)
{
    for (const QorTime& t : Probes(p.keys())) {
        SCOPED_TRACE(testing::Message() << t.seconds << " + " << t.fraction);
        const PageTimeIndex::Choice want = PageTimeIndex::Descend(p.times, p.pages, p.timeTree, t);
        PageTimeIndex::Choice got{};
        ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, t, &got));
        EXPECT_EQ(got.node, want.node);
        EXPECT_EQ(got.page, want.page);
        EXPECT_EQ(got.pageKey, want.pageKey);
        EXPECT_EQ(std::memcmp(&got.start, &want.start, sizeof got.start), 0);
    }
}

TEST(PageTimeIndex, AnswersAsTheDescentOnRandomTrees)
{
    std::mt19937 random(21);
    // Sizes around the blocks of 16 and the groups of 256; few distinct
    // times, so that runs of equal starts cross block edges.
    for (const uint32_t size : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 250u, 256u, 257u, 1000u, 4200u}) {
        SCOPED_TRACE(size);
        Pools p(2 * size + 64);
        std::uniform_int_distribution<int> second(0, static_cast<int>(size / 4 + 1));
        std::uniform_int_distribution<int> quarter(0, 3);
        for (uint32_t i = 0; i < size + size / 3; ++i) {
            const double s = second(random);
            // 0 and -0 are one time.
            p.add(QorTime{s == 0 && quarter(random) == 0 ? -0.0 : s, quarter(random) * 0.25});
        }
        for (uint32_t i = 0; i < size / 3; ++i)
            p.erase(std::uniform_int_distribution<uint32_t>(0, p.times.size(p.timeTree) - 1)(random));
        PageTimeIndex index;
        ASSERT_TRUE(Warm(index, p));
        ExpectSameAsTheDescent(index, p);
    }
}

TEST(PageTimeIndex, IsMadeOnlyWhenSeeksAtOneStatePayForIt)
{
    Pools p(512);
    for (uint32_t i = 0; i < 160; ++i)
        p.add(QorTime{double(i), 0});
    PageTimeIndex index;
    PageTimeIndex::Choice c;
    // 160 pages: the descent for ten seeks, the copy at the eleventh.
    for (uint32_t i = 0; i < 10; ++i)
        index.find(p.times, p.pages, p.timeTree, QorTime{double(i), 0}, &c);
    EXPECT_EQ(index.bytes(), 0u);
    p.add(QorTime{160, 0}); // the count starts again
    for (uint32_t i = 0; i < 10; ++i)
        index.find(p.times, p.pages, p.timeTree, QorTime{double(i), 0}, &c);
    EXPECT_EQ(index.bytes(), 0u);
    index.find(p.times, p.pages, p.timeTree, QorTime{5, 0}, &c);
    EXPECT_NE(index.bytes(), 0u);
    // A change after the copy: the descent answers, with the new page. Here
    // the size and the first page stand; the change count tells.
    p.erase(50);
    p.add(QorTime{170, 0});
    ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, QorTime{175, 0}, &c));
    EXPECT_EQ(c.start.seconds, 170);
    p.add(QorTime{190, 0});
    ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, QorTime{195, 0}, &c));
    EXPECT_EQ(c.start.seconds, 190);
    EXPECT_EQ(c.pageKey, 162u);
    p.erase(0);
    p.erase(0);
    ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, QorTime{-5, 0}, &c));
    EXPECT_EQ(c.start.seconds, 2);
    ExpectSameAsTheDescent(index, p);
    // An empty tree has no choice.
    Pools empty(16);
    EXPECT_FALSE(index.find(empty.times, empty.pages, empty.timeTree, QorTime{0, 0}, &c));
}

// A lifespan ring cycles its tree through the same slots: 2^31 pages later
// (2^32 changes) the size, the first node and a 32-bit change count all
// read as when the copy was made. The count starts near the old limit; the
// last step writes the low word as those changes leave it, which a 32-bit
// count cannot tell from the copy's stamp.
TEST(PageTimeIndex, CopyIsNotTrustedAgainAfterTwoToThe32Changes)
{
    Pools p(128);
    const uint64_t head = sizeof(SMPoolHeader) + uint64_t(p.timeTree) * SMPageByTime::kNodeSize + 12;
    auto setLowWord = [&](uint32_t word) { std::memcpy(p.timeBytes.data() + head + 4, &word, sizeof word); };
    auto setHighWord = [&](uint32_t word) { std::memcpy(p.timeBytes.data() + head + 12, &word, sizeof word); };
    for (uint32_t i = 0; i < 40; ++i)
        p.add(QorTime{double(i), 0});
    setLowWord(0xFFFFFFFE);
    setHighWord(0);
    PageTimeIndex index;
    ASSERT_TRUE(Warm(index, p));
    // One page leaves the middle and a later one comes: size and first page
    // stand, the count crosses 2^32.
    p.erase(20);
    p.add(QorTime{100, 0});
    setLowWord(0xFFFFFFFE);
    PageTimeIndex::Choice c;
    ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, QorTime{150, 0}, &c));
    EXPECT_EQ(c.start.seconds, 100);
    ASSERT_TRUE(index.find(p.times, p.pages, p.timeTree, QorTime{20.5, 0}, &c));
    EXPECT_EQ(c.start.seconds, 19);
    ExpectSameAsTheDescent(index, p);
}

// Keys out of any order (a NaN start) would make the copy's search differ
// from the descent: such a tree is never copied.
TEST(PageTimeIndex, TreeWithAStartThatIsNotANumberIsNeverCopied)
{
    Pools p(128);
    for (uint32_t i = 0; i < 40; ++i)
        p.add(QorTime{i == 20 ? kNaN : double(i), 0});
    PageTimeIndex index;
    EXPECT_FALSE(Warm(index, p));
    EXPECT_FALSE(Warm(index, p));
    ExpectSameAsTheDescent(index, p);
}

} // namespace
