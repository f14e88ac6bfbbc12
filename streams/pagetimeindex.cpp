#include "streams/pagetimeindex.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

QorTime GetTime(const void* field)
{
    QorTime t;
    std::memcpy(&t, field, sizeof t);
    return t;
}

bool IsNumber(const QorTime& t) { return !std::isnan(t.seconds) && !std::isnan(t.fraction); }

// QorTime's order for times that are numbers, without a branch: random seeks
// would mispredict most of them.
bool Before(const QorTime& a, const QorTime& b)
{
    return (a.seconds < b.seconds) | ((a.seconds == b.seconds) & (a.fraction < b.fraction));
}

// Past the last page of the last block: never before any time, so counting
// the starts before t over the whole block counts only real pages.
constexpr QorTime kPast{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};

} // namespace

bool PageTimeIndex::find(SMPageByTime& times, SMPageByID& pages, uint32_t tree, QorTime t, Choice* out)
{
    const SMPageByTime::Tree view = times.view(tree);
    const Stamp stamp{tree, view.changes(), view.size(), view.begin().index()};
    if (stamp.size == 0)
        return false;
    // A time that is not a number orders the keys by its other half alone:
    // only the descent knows where that leads.
    *out = IsNumber(t) && ready(view, pages, stamp) ? choose(t) : Descend(times, pages, tree, t);
    return true;
}

bool PageTimeIndex::ready(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp)
{
    if (built_ && stamp == stamp_)
        return true;
    if (!(stamp == pending_)) {
        pending_ = stamp;
        seeks_ = 0;
    }
    // Counted up to the size and no further: a tree that cannot be copied is
    // tried once per state.
    if (seeks_ > stamp.size / kSeeksPerCopy)
        return false;
    if (++seeks_ <= stamp.size / kSeeksPerCopy)
        return false;
    return build(tree, pages, stamp);
}

bool PageTimeIndex::build(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp)
{
    built_ = false;
    if (!fill(tree, pages, stamp)) {
        std::vector<Block>().swap(blocks_);
        std::vector<QorTime>().swap(firsts_);
        std::vector<QorTime>().swap(tops_);
        return false;
    }
    stamp_ = stamp;
    built_ = true;
    return true;
}

bool PageTimeIndex::fill(const SMPageByTime::Tree& tree, SMPageByID& pages, const Stamp& stamp)
{
    const uint32_t n = stamp.size;
    blocks_.resize((uint64_t(n) + kBlock - 1) / kBlock);
    firsts_.resize((blocks_.size() + kBlock - 1) / kBlock * kBlock);
    tops_.resize(firsts_.size() / kBlock);
    uint32_t i = 0;
    QorTime before{0, 0};
    const auto end = tree.end();
    for (auto it = tree.begin(); !(it == end); ++it, ++i) {
        const QorTime start = GetTime(&it->start);
        // The descent and a binary search over the tree's order agree only
        // on keys that stand in order under a strict weak order.
        if (i == n || !IsNumber(start) || (i > 0 && start < before))
            return false;
        Block& b = blocks_[i / kBlock];
        b.start[i % kBlock] = start;
        b.node[i % kBlock] = it.index();
        b.page[i % kBlock] = it->slot;
        // A page keeps its number while it is in the tree.
        b.pageKey[i % kBlock] = pages.valueAt(it->slot).pageKey;
        before = start;
    }
    if (i != n || n == 0)
        return false;
    for (; i % kBlock != 0; ++i) {
        Block& b = blocks_[i / kBlock];
        b.start[i % kBlock] = kPast;
        b.node[i % kBlock] = 0;
        b.page[i % kBlock] = 0;
        b.pageKey[i % kBlock] = 0;
    }
    for (size_t k = 0; k < firsts_.size(); ++k)
        firsts_[k] = k < blocks_.size() ? blocks_[k].start[0] : kPast;
    for (size_t k = 0; k < tops_.size(); ++k)
        tops_[k] = firsts_[k * kBlock];
    return true;
}

PageTimeIndex::Choice PageTimeIndex::choose(QorTime t) const
{
    // Groups of blocks whose first page starts before t: a search without
    // branches over the tops (cached), then a count over one group's firsts.
    const QorTime* base = tops_.data();
    for (size_t len = tops_.size(); len > 1;) {
        const size_t half = len / 2;
        base = Before(base[half], t) ? base + half : base;
        len -= half;
    }
    const size_t groups = static_cast<size_t>(base - tops_.data()) + (Before(*base, t) ? 1 : 0);
    size_t before = 0; // blocks whose first page starts before t
    if (groups != 0) {
        const QorTime* firsts = &firsts_[(groups - 1) * kBlock];
        uint32_t count = 0;
        for (uint32_t k = 0; k < kBlock; ++k)
            count += Before(firsts[k], t) ? 1 : 0;
        before = (groups - 1) * kBlock + count;
    }
    // The first page starting at t or later, as the tree's lower bound.
    uint32_t at = 0;
    if (before != 0) {
        const Block& b = blocks_[before - 1];
        __builtin_prefetch(b.node);
        __builtin_prefetch(b.page);
        __builtin_prefetch(b.pageKey);
        uint32_t count = 0;
        for (uint32_t k = 0; k < kBlock; ++k)
            count += Before(b.start[k], t) ? 1 : 0;
        at = static_cast<uint32_t>(before - 1) * kBlock + count;
    }
    if (at == stamp_.size)
        --at;
    else if (at > 0 && Before(t, blocks_[at / kBlock].start[at % kBlock]))
        --at;
    const Block& b = blocks_[at / kBlock];
    return Choice{b.node[at % kBlock], b.page[at % kBlock], b.pageKey[at % kBlock], b.start[at % kBlock]};
}

uint64_t PageTimeIndex::bytes() const
{
    return blocks_.capacity() * sizeof(Block) + (firsts_.capacity() + tops_.capacity()) * sizeof(QorTime);
}

PageTimeIndex::Choice PageTimeIndex::Descend(const SMPageByTime::Tree& tree, QorTime t)
{
    auto chosen = tree.lower_bound(t);
    if (chosen == tree.end())
        --chosen;
    else if (t < GetTime(&chosen->start) && !(chosen == tree.begin()))
        --chosen;
    return Choice{chosen.index(), chosen->slot, 0, GetTime(&chosen->start)};
}

PageTimeIndex::Choice PageTimeIndex::Descend(SMPageByTime& times, SMPageByID& pages, uint32_t tree, QorTime t)
{
    Choice c = Descend(times.view(tree), t);
    c.pageKey = pages.valueAt(c.page).pageKey;
    return c;
}
