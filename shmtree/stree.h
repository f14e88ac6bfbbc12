// Red-black trees whose nodes are slots of one pool and whose links are slot
// indices. Several processes change the same trees in turn, and a rebuilt
// catalogue must come out byte for byte as the original, so the algorithms
// are the classic ones of the standard library's ordered containers, kept
// step for step: the same sequence of operations gives the same shape, the
// same colours and the same slots everywhere.
//
// Conventions other processes rely on:
// - nil is slot 0, black, links 0; an erasure may write its parent word;
// - a tree is named by its head slot; the head is red, its parent is the
//   root (0 when empty), its left and right are the leftmost and rightmost
//   nodes (the head itself when empty), the first word of its value is the
//   tree's element count, and values of 16 bytes or more (every catalogue
//   pool's) keep a 64-bit count of its changes, low word in value bytes 4 to
//   7 and high word in bytes 12 to 15: every insert and every erase adds one,
//   so a process that copied the tree knows its copy still holds while the
//   count, the element count and the leftmost node are what they were. 64
//   bits, since a tree that cycles through the same slots (a lifespan ring)
//   would bring a 32-bit count round to a copy's stamp again after 2^31
//   pages. Bytes 8 to 11 stay untouched: the free-page tree of the page
//   pool keeps the highest data-file number there. A new head starts from
//   whatever the slot held, and so does the count of a head that an older
//   build kept with 32 bits;
// - equal keys, where allowed, follow each other in insertion order.
//
// Against a damaged segment every index read is checked against the pool's
// capacity and every walk is bounded, so damage gives "invalid index" rather
// than a wild access or an endless loop. None of this writes anything.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "shmtree/slotpool.h"

// Strict less-than on a key type.
template <class K>
struct _Less {
    bool operator()(const K& a, const K& b) const { return a < b; }
};

// {slot 0 of a mapping, slot index}. Valid until the pool is mapped again;
// the index stays valid. The null iterator has index 0 (nil); end() is the
// iterator on the head.
//
// An iterator takes at most 2 x capacity steps (++ or --, copies included),
// and all its steps together follow at most 2 x capacity x (2 x
// bit_width(capacity) + 2) links: on a sound tree no step follows more links
// than its height, below 2 x log2(capacity + 1). More means the links came
// round in a loop, or keep leading down the same long path (which would make
// a walk cost capacity squared), and raises "invalid index". Any walk over an
// intact tree takes far fewer.
template <class Value>
class TreeIterator {
public:
    using Node = _Node<Value>;

    TreeIterator() = default;
    TreeIterator(const SlotArray<Node>& slots, uint32_t index) : slots_(slots), index_(index) {}

    uint32_t index() const { return index_; }
    bool isNull() const { return index_ == 0; }
    Node* node() const { return slots_.node(index_); }
    Value& operator*() const { return node()->value; }
    Value* operator->() const { return &node()->value; }

    TreeIterator& operator++()
    {
        CriticalSectionLock lock(&treeLock);
        count();
        index_ = Next(slots_, index_, &links_);
        return *this;
    }
    TreeIterator& operator--()
    {
        CriticalSectionLock lock(&treeLock);
        count();
        index_ = Prev(slots_, index_, &links_);
        return *this;
    }
    TreeIterator operator++(int)
    {
        TreeIterator old = *this;
        ++*this;
        return old;
    }
    TreeIterator operator--(int)
    {
        TreeIterator old = *this;
        --*this;
        return old;
    }

    // Equal when they address the same node.
    friend bool operator==(const TreeIterator& a, const TreeIterator& b) { return a.address() == b.address(); }

    // The in-order neighbours, by parent links. An iterator passes the links
    // it has followed so far, which then must stay within its budget.
    static uint32_t _Min(const SlotArray<Node>& s, uint32_t x, uint64_t* links = nullptr)
    {
        for (uint32_t steps = 0; s.left(x) != 0; x = s.left(x))
            Bound(s, &steps, links);
        return x;
    }
    static uint32_t _Max(const SlotArray<Node>& s, uint32_t x, uint64_t* links = nullptr)
    {
        for (uint32_t steps = 0; s.right(x) != 0; x = s.right(x))
            Bound(s, &steps, links);
        return x;
    }
    static uint32_t Next(const SlotArray<Node>& s, uint32_t cur, uint64_t* links = nullptr)
    {
        if (s.right(cur) != 0)
            return _Min(s, s.right(cur), links);
        uint32_t p = s.parent(cur);
        for (uint32_t steps = 0; cur == s.right(p);) {
            Bound(s, &steps, links);
            cur = p;
            p = s.parent(cur);
        }
        // From the rightmost node the climb ends at the head, whose right
        // is that node: the test keeps the walk on the head (end).
        if (s.right(cur) != p)
            cur = p;
        return cur;
    }
    static uint32_t Prev(const SlotArray<Node>& s, uint32_t cur, uint64_t* links = nullptr)
    {
        if (s.isRed(cur) && s.parent(s.parent(cur)) == cur)
            return s.right(cur); // cur is a head: end() steps back to the rightmost node
        if (s.left(cur) != 0)
            return _Max(s, s.left(cur), links);
        uint32_t p = s.parent(cur);
        for (uint32_t steps = 0; cur == s.left(p);) {
            Bound(s, &steps, links);
            cur = p;
            p = s.parent(cur);
        }
        return p;
    }

    // A path longer than the pool has slots repeats a slot.
    static void Bound(const SlotArray<Node>& s, uint32_t* steps, uint64_t* links = nullptr)
    {
        if (++*steps > s.limit)
            ThrowInvalidIndex();
        if (links && ++*links > 2 * uint64_t(s.limit) * (2 * std::bit_width(s.limit) + 2))
            ThrowInvalidIndex();
    }

private:
    uintptr_t address() const { return reinterpret_cast<uintptr_t>(slots_.slot0) + uintptr_t(index_) * sizeof(Node); }
    void count()
    {
        if (++steps_ > 2 * uint64_t(slots_.limit))
            ThrowInvalidIndex();
    }

    SlotArray<Node> slots_;
    uint32_t index_ = 0;
    uint64_t steps_ = 0;
    uint64_t links_ = 0;
};

// A view on one tree of a pool, built per call and never stored (it points
// at the handle's stack and at one mapping of the segment). Its
// operations change the tree's own element count (the head's first word);
// the pool-wide elementCount is kept by multitree, so code that changes a
// tree through a bare view adjusts it itself.
template <class Key, class Value, class Kfn, class Less>
class _Stree {
public:
    using Node = _Node<Value>;
    using iterator = TreeIterator<Value>;

    static_assert(alignof(Value) == 1, "values lie packed in the segment");
    static_assert(sizeof(Value) >= 4, "the head keeps its count in the value's first word");
    // Values of 16 bytes or more (every catalogue pool's) leave the head room
    // for its change count.
    static constexpr bool kCountsChanges = sizeof(Value) >= 16;
    static constexpr size_t kChangesLow = 4;
    static constexpr size_t kChangesHigh = 12;

    // A view on tree `tree` (its head's slot index) of `pool`; index 0 makes
    // a new empty tree whose index is then headIndex(). An index outside the
    // pool raises "invalid index".
    _Stree(SlotPool<Node>* pool, uint32_t tree, bool multi) : pool_(pool), slots_(pool->slots()), multi_(multi)
    {
        CriticalSectionLock lock(&treeLock);
        if (tree == 0)
            _Buyhead();
        else
            head_ = slots_.checked(tree);
    }

    uint32_t headIndex() const { return head_; }
    uint32_t size() const
    {
        uint32_t n;
        std::memcpy(&n, &slots_.node(head_)->value, sizeof n);
        return n;
    }
    uint64_t changes() const
    {
        static_assert(kCountsChanges);
        const char* value = reinterpret_cast<const char*>(&slots_.node(head_)->value);
        uint32_t low, high;
        std::memcpy(&low, value + kChangesLow, sizeof low);
        std::memcpy(&high, value + kChangesHigh, sizeof high);
        return uint64_t(high) << 32 | low;
    }

    iterator begin() const { return it(slots_.left(head_)); }
    iterator end() const { return it(head_); }

    std::pair<iterator, bool> insert(const Value& value)
    {
        CriticalSectionLock lock(&treeLock);
        const Key k = Kfn()(value);
        uint32_t x = root();
        uint32_t y = head_;
        bool goLeft = true;
        for (uint32_t steps = 0; x != 0;) {
            iterator::Bound(slots_, &steps);
            y = x;
            goLeft = less_(k, key(x));
            x = goLeft ? slots_.left(x) : slots_.right(x); // an equal key goes right
        }
        if (multi_)
            return {it(_Insert(x, y, value)), true};
        uint32_t p = y;
        if (goLeft) {
            if (p == slots_.left(head_))
                return {it(_Insert(x, y, value)), true};
            p = iterator::Prev(slots_, p);
        }
        if (less_(key(p), k))
            return {it(_Insert(x, y, value)), true};
        return {it(p), false};
    }

    // Erases the element at `where` and returns the one after it. The head
    // and nil are no elements: "invalid index", nothing changed.
    iterator erase(iterator where)
    {
        CriticalSectionLock lock(&treeLock);
        const uint32_t z = slots_.checked(where.index());
        if (z == 0 || z == head_)
            ThrowInvalidIndex();
        iterator next = where;
        ++next;

        uint32_t y = z;
        uint32_t x;
        if (slots_.left(y) == 0)
            x = slots_.right(y);
        else if (slots_.right(y) == 0)
            x = slots_.left(y);
        else {
            y = iterator::_Min(slots_, slots_.right(z));
            x = slots_.right(y);
        }

        if (y != z) {
            // Two children: the successor y takes z's place; no value moves,
            // so iterators on other elements stay valid.
            n(slots_.left(z))->parent = y;
            n(y)->left = slots_.left(z);
            if (y == slots_.right(z))
                n(x)->parent = y;
            else {
                n(x)->parent = slots_.parent(y);
                n(slots_.parent(y))->left = x;
                n(y)->right = slots_.right(z);
                n(slots_.right(z))->parent = y;
            }
            replaceChild(z, y);
            n(y)->parent = slots_.parent(z);
            const uint32_t colour = n(y)->colour; // packed: no std::swap on the fields
            n(y)->colour = n(z)->colour;
            n(z)->colour = colour;
            y = z;
        } else {
            // At most one child; x may be nil, whose parent word then leads
            // the rebalancing back up.
            n(x)->parent = slots_.parent(y);
            replaceChild(z, x);
            if (slots_.left(head_) == z)
                n(head_)->left = slots_.right(z) == 0 ? slots_.parent(z) : iterator::_Min(slots_, x);
            if (slots_.right(head_) == z)
                n(head_)->right = slots_.left(z) == 0 ? slots_.parent(z) : iterator::_Max(slots_, x);
        }

        if (!slots_.isRed(y)) {
            for (uint32_t steps = 0; x != root() && !slots_.isRed(x); x = slots_.parent(x)) {
                iterator::Bound(slots_, &steps);
                const uint32_t px = slots_.parent(x);
                if (x == slots_.left(px)) {
                    uint32_t w = slots_.right(px);
                    if (slots_.isRed(w)) {
                        n(w)->colour = kBlack;
                        n(px)->colour = kRed;
                        rotateLeft(px);
                        w = slots_.right(slots_.parent(x));
                    }
                    if (!slots_.isRed(slots_.left(w)) && !slots_.isRed(slots_.right(w)))
                        n(w)->colour = kRed;
                    else {
                        if (!slots_.isRed(slots_.right(w))) {
                            n(slots_.left(w))->colour = kBlack;
                            n(w)->colour = kRed;
                            rotateRight(w);
                            w = slots_.right(slots_.parent(x));
                        }
                        const uint32_t p = slots_.parent(x);
                        n(w)->colour = n(p)->colour;
                        n(p)->colour = kBlack;
                        n(slots_.right(w))->colour = kBlack;
                        rotateLeft(p);
                        break;
                    }
                } else {
                    uint32_t w = slots_.left(px);
                    if (slots_.isRed(w)) {
                        n(w)->colour = kBlack;
                        n(px)->colour = kRed;
                        rotateRight(px);
                        w = slots_.left(slots_.parent(x));
                    }
                    if (!slots_.isRed(slots_.right(w)) && !slots_.isRed(slots_.left(w)))
                        n(w)->colour = kRed;
                    else {
                        if (!slots_.isRed(slots_.left(w))) {
                            n(slots_.right(w))->colour = kBlack;
                            n(w)->colour = kRed;
                            rotateLeft(w);
                            w = slots_.left(slots_.parent(x));
                        }
                        const uint32_t p = slots_.parent(x);
                        n(w)->colour = n(p)->colour;
                        n(p)->colour = kBlack;
                        n(slots_.left(w))->colour = kBlack;
                        rotateRight(p);
                        break;
                    }
                }
            }
            n(x)->colour = kBlack;
        }

        pool_->freeSlot(n(y));
        setSize(size() - 1);
        noteChange();
        return next;
    }

    // Erases [first, last). The whole tree goes at once, giving its slots
    // back in descending key order; any other range element by element.
    iterator erase(iterator first, iterator last)
    {
        CriticalSectionLock lock(&treeLock);
        if (slots_.left(head_) == head_ || !(first == begin()) || !(last == end())) {
            for (uint32_t steps = 0; !(first == last);) {
                iterator::Bound(slots_, &steps);
                first = erase(first);
            }
            return last;
        }
        _Erase(root());
        n(head_)->parent = 0;
        n(head_)->left = head_;
        n(head_)->right = head_;
        setSize(0);
        noteChange();
        return begin();
    }

    // Erases every element with key k; returns how many there were.
    uint32_t erase(const Key& k)
    {
        CriticalSectionLock lock(&treeLock);
        const iterator lo = lower_bound(k);
        const iterator hi = upper_bound(k);
        uint32_t count = 0;
        for (iterator i = lo; !(i == hi); ++i)
            ++count;
        erase(lo, hi);
        return count;
    }

    iterator lower_bound(const Key& k) const { return it(_Lbound(k)); }
    iterator upper_bound(const Key& k) const { return it(_Ubound(k)); }

    // The first element with key k, or end().
    iterator find(const Key& k) const
    {
        CriticalSectionLock lock(&treeLock);
        const uint32_t p = _Lbound(k);
        return (p == head_ || less_(k, key(p))) ? end() : it(p);
    }

private:
    Node* n(uint32_t i) const { return slots_.node(i); }
    iterator it(uint32_t i) const { return iterator(slots_, i); }
    uint32_t root() const { return slots_.parent(head_); }
    Key key(uint32_t i) const { return Kfn()(n(i)->value); }
    void setSize(uint32_t count) { std::memcpy(&n(head_)->value, &count, sizeof count); }
    void noteChange()
    {
        if constexpr (kCountsChanges) {
            const uint64_t count = changes() + 1;
            const uint32_t low = static_cast<uint32_t>(count);
            const uint32_t high = static_cast<uint32_t>(count >> 32);
            char* value = reinterpret_cast<char*>(&n(head_)->value);
            std::memcpy(value + kChangesLow, &low, sizeof low);
            std::memcpy(value + kChangesHigh, &high, sizeof high);
        }
    }

    void _Buyhead()
    {
        Node* h = pool_->allocate();
        slots_.indexOf(h, &head_);
        h->parent = 0;
        h->colour = kRed;
        setSize(0);
        h->left = head_;
        h->right = head_;
    }

    uint32_t _Buynode(uint32_t parent, uint32_t colour)
    {
        Node* z = pool_->allocate();
        uint32_t i = 0;
        slots_.indexOf(z, &i);
        z->parent = parent;
        z->colour = colour;
        return i;
    }

    // Links a new node for `value` under y; x is the nil link the descent
    // ended on.
    uint32_t _Insert(uint32_t x, uint32_t y, const Value& value)
    {
        const uint32_t z = _Buynode(y, kRed);
        n(z)->left = 0;
        n(z)->right = 0;
        std::memcpy(&n(z)->value, &value, sizeof(Value));
        setSize(size() + 1);
        noteChange();

        if (y == head_ || x != 0 || less_(key(z), key(y))) {
            n(y)->left = z;
            if (y == head_) {
                n(head_)->parent = z;
                n(head_)->right = z;
            } else if (y == slots_.left(head_))
                n(head_)->left = z;
        } else {
            n(y)->right = z;
            if (y == slots_.right(head_))
                n(head_)->right = z;
        }

        for (uint32_t steps = 0, c = z; c != root() && slots_.isRed(slots_.parent(c));) {
            iterator::Bound(slots_, &steps);
            const uint32_t px = slots_.parent(c);
            const uint32_t g = slots_.parent(px);
            if (px == slots_.left(g)) {
                const uint32_t u = slots_.right(g);
                if (slots_.isRed(u)) {
                    n(px)->colour = kBlack;
                    n(u)->colour = kBlack;
                    n(g)->colour = kRed;
                    c = g;
                } else {
                    if (c == slots_.right(px)) {
                        c = px;
                        rotateLeft(c);
                    }
                    n(slots_.parent(c))->colour = kBlack;
                    n(slots_.parent(slots_.parent(c)))->colour = kRed;
                    rotateRight(slots_.parent(slots_.parent(c)));
                }
            } else {
                const uint32_t u = slots_.left(g);
                if (slots_.isRed(u)) {
                    n(px)->colour = kBlack;
                    n(u)->colour = kBlack;
                    n(g)->colour = kRed;
                    c = g;
                } else {
                    if (c == slots_.left(px)) {
                        c = px;
                        rotateRight(c);
                    }
                    n(slots_.parent(c))->colour = kBlack;
                    n(slots_.parent(slots_.parent(c)))->colour = kRed;
                    rotateLeft(slots_.parent(slots_.parent(c)));
                }
            }
        }
        n(root())->colour = kBlack;
        return z;
    }

    // Gives back every slot of the subtree under x: right subtrees recurse,
    // left spines loop. A first pass walks the same way without freeing and
    // refuses a damaged subtree before any slot goes back: a child whose
    // parent link does not lead back (the root's to the head), a slot
    // reached twice (it would go on the free list twice), a depth that no
    // red-black tree of 32-bit counts reaches, or more nodes than the pool
    // has slots, whatever shape the links take.
    void _Erase(uint32_t x)
    {
        uint32_t steps = 0;
        eraseWalk(x, head_, 0, false, &steps);
        eraseWalk(x, head_, 0, true, &steps);
    }
    void eraseWalk(uint32_t x, uint32_t from, unsigned depth, bool give, uint32_t* steps)
    {
        constexpr unsigned kMaxDepth = 96; // red-black height <= 2 log2(n + 1) <= 64
        if (depth > kMaxDepth)
            ThrowInvalidIndex();
        while (x != 0) {
            const uint32_t l = slots_.left(x);
            const uint32_t r = slots_.right(x);
            if (!give) {
                iterator::Bound(slots_, steps);
                if (x == head_ || slots_.parent(x) != from || (l == r && l != 0))
                    ThrowInvalidIndex();
            }
            eraseWalk(r, x, depth + 1, give, steps);
            if (give)
                pool_->freeSlot(n(x));
            from = x;
            x = l;
        }
    }

    uint32_t _Lbound(const Key& k) const
    {
        CriticalSectionLock lock(&treeLock);
        uint32_t x = root();
        uint32_t y = head_;
        for (uint32_t steps = 0; x != 0;) {
            iterator::Bound(slots_, &steps);
            if (less_(key(x), k))
                x = slots_.right(x);
            else {
                y = x;
                x = slots_.left(x);
            }
        }
        return y;
    }

    uint32_t _Ubound(const Key& k) const
    {
        CriticalSectionLock lock(&treeLock);
        uint32_t x = root();
        uint32_t y = head_;
        for (uint32_t steps = 0; x != 0;) {
            iterator::Bound(slots_, &steps);
            if (less_(k, key(x))) {
                y = x;
                x = slots_.left(x);
            } else
                x = slots_.right(x);
        }
        return y;
    }

    // Links y where x was: the root, or x's parent's left or right child.
    void replaceChild(uint32_t x, uint32_t y)
    {
        const uint32_t p = slots_.parent(x);
        if (x == root())
            n(head_)->parent = y;
        else if (x == slots_.left(p))
            n(p)->left = y;
        else
            n(p)->right = y;
    }

    void rotateLeft(uint32_t x)
    {
        const uint32_t y = slots_.right(x);
        n(x)->right = slots_.left(y);
        if (slots_.left(y) != 0)
            n(slots_.left(y))->parent = x;
        n(y)->parent = slots_.parent(x);
        replaceChild(x, y);
        n(y)->left = x;
        n(x)->parent = y;
    }

    void rotateRight(uint32_t x)
    {
        const uint32_t y = slots_.left(x);
        n(x)->left = slots_.right(y);
        if (slots_.right(y) != 0)
            n(slots_.right(y))->parent = x;
        n(y)->parent = slots_.parent(x);
        replaceChild(x, y);
        n(y)->right = x;
        n(x)->parent = y;
    }

    SlotPool<Node>* pool_;
    SlotArray<Node> slots_;
    Less less_;
    uint32_t head_ = 0;
    bool multi_;
};
