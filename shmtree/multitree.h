// multitree: the per-process handle on one pool segment. It formats or
// attaches the segment, owns its free-slot stack, names the pool's trees by
// their head slots (the tree index; 0 names no tree), and keeps the header's
// elementCount equal to the sum of the trees' counts.
//
// How a caller uses it (every call made under the database's named mutex):
//
//   Sizes. A segment of C slots needs segmentSize(C) = 24 + C x kNodeSize
//   bytes; its pool file is at least that long.
//
//   Format a new segment of C slots: map segmentSize(C) bytes and assign
//   multitree(base, segmentSize(C), multi); then create the trees the pool
//   needs at format time with newTree() (see catalogue.h for the catalogue's
//   pools, which does both).
//
//   Attach an existing segment: multitree(base, mappedLength). The header's
//   capacity must fit the mapped length, else "invalid index".
//
//   Grow: when empty() reports no free slot, extend the file to
//   segmentSize(newCapacity), map it again (usually at a new address),
//   attach a new handle on the new mapping with its new length, assign it
//   over the old one and call resize(newCapacity). Every address and
//   iterator taken before is stale afterwards; tree and slot indices stay
//   valid, so records keep indices and turn them into addresses again with
//   valueAt() or iteratorAt().
//
//   Trees: newTree() returns the new tree's index, which the owning record
//   stores; insert/erase/find/begin/end/size take it. view(tree) gives the
//   tree itself for bounds and walks (a bare view does not keep
//   elementCount). Pools that hold exactly one tree (the trace pools) use the
//   single-tree forms without an index.
//
// Errors: "bad allocation" (std::bad_alloc) when a slot is needed and none is
// free; "invalid index" (std::runtime_error) for tree index 0 where a tree is
// required and for any index, link or walk of a damaged segment; "NULL
// pointer" (std::runtime_error) for a null base or an unattached handle.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "shmtree/slotpool.h"
#include "shmtree/stree.h"

template <class Key, class Value, class Kfn>
class multitree {
public:
    using Node = _Node<Value>;
    using Tree = _Stree<Key, Value, Kfn, _Less<Key>>;
    using iterator = typename Tree::iterator;
    using key_type = Key;
    using value_type = Value;
    using key_function = Kfn;
    using key_compare = _Less<Key>;

    static constexpr uint32_t kNodeSize = sizeof(Node);

    // Bytes of a segment of `capacity` slots.
    static constexpr uint64_t segmentSize(uint32_t capacity)
    {
        return sizeof(SMPoolHeader) + uint64_t(capacity) * kNodeSize;
    }
    // Slots that fit in `bytes` bytes of segment.
    static constexpr uint32_t capacityFor(uint64_t bytes)
    {
        if (bytes < sizeof(SMPoolHeader))
            return 0;
        const uint64_t n = (bytes - sizeof(SMPoolHeader)) / kNodeSize;
        return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
    }

    // Unattached: every operation but attached() raises "NULL pointer".
    multitree() = default;

    // Attach to the segment mapped at `base` with `length` bytes; writes
    // nothing. A capacity below 2 or larger than the mapping holds: "invalid
    // index".
    multitree(void* base, uint64_t length)
    {
        if (!base)
            ThrowNullPointer();
        char* b = static_cast<char*>(base);
        const uint32_t room = capacityFor(length);
        uint32_t capacity = 0;
        if (length >= sizeof(SMPoolHeader))
            capacity = reinterpret_cast<SMPoolHeader*>(b)->capacity;
        if (capacity < 2 || capacity > room)
            ThrowInvalidIndex();
        attach(b, room, EStack<Node>(b + sizeof(SMPoolHeader), capacity));
    }

    // Format the segment of `bytes` bytes at `base` with no tree; `multi`
    // lets its trees keep equal keys. Fewer than two slots: "bad allocation",
    // nothing written.
    multitree(void* base, uint64_t bytes, bool multi)
    {
        if (!base)
            ThrowNullPointer();
        char* b = static_cast<char*>(base);
        const uint32_t capacity = capacityFor(bytes);
        EStack<Node> stack = EStack<Node>::format(b + sizeof(SMPoolHeader), uint64_t(capacity) * kNodeSize);
        SMPoolHeader* h = reinterpret_cast<SMPoolHeader*>(b);
        h->capacity = capacity;
        h->elementCount = 0;
        h->multi = multi ? 1 : 0;
        h->singleTree = 0;
        h->formatMark = 1;
        Node* nil = stack.slots().node(0);
        std::memset(static_cast<void*>(nil), 0, sizeof(Node));
        nil->colour = kBlack;
        attach(b, capacity, stack);
    }

    bool attached() const { return base_ != nullptr; }
    void* base() const { return base_; }
    // Slots in the segment, nil included, as checked when attached or grown.
    uint32_t capacity() const { return stack().slots().limit; }
    bool isMulti() const { return header()->multi != 0; }
    uint32_t singleTree() const { return header()->singleTree; }
    // No free slot: grow before inserting or creating a tree.
    bool empty() { return stack().empty(); }
    EStack<Node>& pool() { return stack(); }

    // A new empty tree; returns its index.
    uint32_t newTree()
    {
        Tree t(&stack(), 0, false);
        const uint32_t index = t.headIndex();
        if (index != 0)
            header()->singleTree = header()->singleTree != 0 ? kNoSingleTree : index;
        return index;
    }

    // Raise the capacity to n slots after the segment was mapped again with
    // room for them; the new slots are handed out first, in ascending order.
    // False, nothing changed, when n is not above the capacity or the
    // mapping does not hold n slots.
    bool resize(uint32_t n)
    {
        EStack<Node>& s = stack();
        const uint32_t capacity = s.slots().limit;
        if (n <= capacity)
            return s.removeSlots(s.slots().node(n), capacity - n);
        if (n > mapped_)
            return false;
        s.setLimit(n);
        if (!s.addSlots(s.slots().node(capacity), n - capacity)) {
            s.setLimit(capacity);
            return false;
        }
        header()->capacity = n;
        return true;
    }

    // The tree itself, for bounds and walks. Index 0 or one outside the pool:
    // "invalid index".
    Tree view(uint32_t tree)
    {
        if (tree == 0)
            ThrowInvalidIndex();
        return Tree(&stack(), tree, isMulti());
    }

    // Adds a copy of value; an equal key in a unique tree gives that element
    // and false.
    std::pair<iterator, bool> insert(uint32_t tree, const Value& value)
    {
        auto r = view(tree).insert(value);
        if (r.second)
            header()->elementCount += 1;
        return r;
    }

    // Erases one element; returns the one that followed it.
    iterator erase(uint32_t tree, iterator where)
    {
        iterator next = view(tree).erase(where);
        header()->elementCount -= 1;
        return next;
    }

    // Erases every element with key k; returns how many.
    uint32_t erase(uint32_t tree, const Key& k)
    {
        const uint32_t n = view(tree).erase(k);
        header()->elementCount -= n;
        return n;
    }

    // The first element with key k, or end(tree).
    iterator find(uint32_t tree, const Key& k) { return view(tree).find(k); }

    iterator begin(uint32_t tree) { return tree == 0 ? nullIterator() : view(tree).begin(); }
    iterator end(uint32_t tree) { return tree == 0 ? nullIterator() : view(tree).end(); }

    // Erases all elements of the tree and gives its head back; the index may
    // be handed out again by the next allocation. Index 0: false.
    bool destroyTree(uint32_t tree)
    {
        if (tree == 0)
            return false;
        Tree t = view(tree);
        const uint32_t n = t.size();
        t.erase(t.begin(), t.end());
        header()->elementCount -= n;
        return stack().freeSlot(stack().slots().node(tree));
    }

    uint32_t size(uint32_t tree) { return tree == 0 ? 0 : view(tree).size(); }
    // The tree's change count (see stree.h); 0 for index 0.
    uint64_t changes(uint32_t tree) { return tree == 0 ? 0 : view(tree).changes(); }
    uint32_t totalSize() const { return header()->elementCount; }
    iterator nullIterator() const { return iterator(stack().slots(), 0); }

    // Iterator and value at a slot index kept in a record. An index outside
    // the pool, or nil for a value: "invalid index".
    iterator iteratorAt(uint32_t slot) const { return iterator(stack().slots(), stack().slots().checked(slot)); }
    Value& valueAt(uint32_t slot) const
    {
        if (slot == 0)
            ThrowInvalidIndex();
        return stack().slots().node(stack().slots().checked(slot))->value;
    }

    // The single-tree forms: they act on the pool's one tree while it has
    // exactly one (singleTree names it) and otherwise change nothing and give
    // the null iterator.
    std::pair<iterator, bool> insert(const Value& value)
    {
        const uint32_t t = single();
        return t ? insert(t, value) : std::pair<iterator, bool>(nullIterator(), false);
    }
    iterator erase(iterator where)
    {
        const uint32_t t = single();
        return t ? erase(t, where) : nullIterator();
    }
    iterator find(const Key& k)
    {
        const uint32_t t = single();
        return t ? find(t, k) : nullIterator();
    }
    iterator begin()
    {
        const uint32_t t = single();
        return t ? begin(t) : nullIterator();
    }
    iterator end()
    {
        const uint32_t t = single();
        return t ? end(t) : nullIterator();
    }

private:
    void attach(char* base, uint32_t mapped, const EStack<Node>& stack)
    {
        base_ = base;
        mapped_ = mapped;
        stack_ = stack;
    }
    SMPoolHeader* header() const
    {
        if (!base_)
            ThrowNullPointer();
        return reinterpret_cast<SMPoolHeader*>(base_);
    }
    EStack<Node>& stack()
    {
        header();
        return stack_;
    }
    const EStack<Node>& stack() const
    {
        header();
        return stack_;
    }
    uint32_t single() const
    {
        const uint32_t t = header()->singleTree;
        return t == kNoSingleTree ? 0 : t;
    }

    char* base_ = nullptr;
    uint32_t mapped_ = 0; // slots the mapping holds, at least the capacity
    EStack<Node> stack_;
};
