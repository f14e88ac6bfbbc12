// A slot pool: one segment of shared memory (the whole of one pool file) that
// holds a 24-byte header and then an array of equal slots, slot 0 being the
// nil node shared by all trees of the pool. Free slots form a stack threaded
// through their first word.
//
// Every process maps the segment at an address of its own, and maps it again
// whenever the pool grows, so nothing inside the segment is an address: slots
// name each other by index, and every access turns an index into an address
// anew. The segment is read as packed little-endian words, so it works at any
// base address.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shmtree/shmerrors.h"

// Segments are read in place, so the host's byte order must be the files'.
static_assert(std::endian::native == std::endian::little);

#pragma pack(push, 1)
struct SMPoolHeader {
    uint32_t formatMark;   // 1 once formatted; not examined on attach
    uint32_t capacity;     // slots in the segment, nil slot 0 included
    uint32_t elementCount; // value nodes of all trees together, heads not counted
    uint32_t multi;        // non-zero: the pool's trees keep equal keys
    uint32_t singleTree;   // 0, the first tree's head, or kNoSingleTree
    uint32_t freeHead;     // top of the free-slot stack, 0 when none is free
};
#pragma pack(pop)
static_assert(sizeof(SMPoolHeader) == 24);
static_assert(offsetof(SMPoolHeader, capacity) == 4);
static_assert(offsetof(SMPoolHeader, elementCount) == 8);
static_assert(offsetof(SMPoolHeader, multi) == 12);
static_assert(offsetof(SMPoolHeader, singleTree) == 16);
static_assert(offsetof(SMPoolHeader, freeHead) == 20);

// singleTree once the pool has held more than one tree; never reset.
constexpr uint32_t kNoSingleTree = 0xFFFFFFFF;

constexpr uint32_t kRed = 0;
constexpr uint32_t kBlack = 1;

// One slot: a tree node or a tree head. A head keeps the root in `parent`,
// the leftmost and rightmost nodes in `left` and `right`, colour red, and the
// tree's element count in the first word of `value`. A free slot keeps the
// next free index in `left`.
#pragma pack(push, 1)
template <class V>
struct _Node {
    uint32_t left;
    uint32_t parent;
    uint32_t right;
    V value;
    uint32_t colour;
};
#pragma pack(pop)

// The slot array of one mapping: slot 0's address and the number of slots
// that may be followed. Every index read from the segment passes through
// checked(), so a damaged link raises "invalid index" instead of reaching
// outside the mapping.
template <class Node>
struct SlotArray {
    char* slot0 = nullptr;
    uint32_t limit = 0;

    Node* node(uint32_t i) const { return reinterpret_cast<Node*>(slot0 + size_t(i) * sizeof(Node)); }
    uint32_t checked(uint32_t i) const
    {
        if (i >= limit)
            ThrowInvalidIndex();
        return i;
    }
    uint32_t left(uint32_t i) const { return checked(node(i)->left); }
    uint32_t parent(uint32_t i) const { return checked(node(i)->parent); }
    uint32_t right(uint32_t i) const { return checked(node(i)->right); }
    bool isRed(uint32_t i) const { return node(i)->colour == kRed; }
    SMPoolHeader* header() const { return reinterpret_cast<SMPoolHeader*>(slot0 - sizeof(SMPoolHeader)); }

    // Index of a slot address of this array; a null address gives 0.
    // Returns false for an address outside the array or inside a slot.
    bool indexOf(const Node* n, uint32_t* index) const
    {
        if (!n) {
            *index = 0;
            return true;
        }
        const uintptr_t p = reinterpret_cast<uintptr_t>(n);
        const uintptr_t s = reinterpret_cast<uintptr_t>(slot0);
        if (p < s || (p - s) % sizeof(Node) != 0 || (p - s) / sizeof(Node) >= limit)
            return false;
        *index = static_cast<uint32_t>((p - s) / sizeof(Node));
        return true;
    }
};

// Abstract slot allocator over one slot array (a slot is passed and returned
// as its address in this mapping).
template <class Node>
class SlotPool {
public:
    virtual bool removeSlots(Node* first, uint32_t count) = 0;
    virtual Node* allocate() = 0;
    virtual bool addSlots(Node* first, uint32_t count) = 0;
    virtual bool freeSlot(Node* slot) = 0;
    virtual bool empty() = 0;

    const SlotArray<Node>& slots() const { return slots_; }
    // Raised by a growth before the new slots are put on the stack.
    void setLimit(uint32_t limit) { slots_.limit = limit; }

protected:
    SlotPool() = default;
    SlotPool(char* slot0, uint32_t limit) : slots_{slot0, limit} {}
    SlotPool(const SlotPool&) = default;
    SlotPool& operator=(const SlotPool&) = default;
    ~SlotPool() = default;

    SlotArray<Node> slots_;
};

// The free-slot stack. Its top is the header's freeHead, the word just before
// slot 0; the stack keeps no state of its own beyond the slot array.
template <class Node>
class EStack : public SlotPool<Node> {
public:
    EStack() = default;
    // Attach to an existing slot array of `capacity` slots; writes nothing.
    EStack(char* slot0, uint32_t capacity) : SlotPool<Node>(slot0, capacity) {}

    // Write the free list over a slot area of `bytes` bytes: slots 1 to n - 1
    // chained in ascending order. Fewer than two slots cannot hold a pool
    // (freeHead would name a slot past the end): "bad allocation", nothing
    // written.
    static EStack format(char* slot0, uint64_t bytes)
    {
        const uint64_t slots = bytes / sizeof(Node);
        if (slots < 2)
            ThrowBadAllocation();
        const uint32_t n = slots > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(slots);
        EStack s(slot0, n);
        s.slots_.header()->freeHead = 1;
        for (uint32_t i = 1; i + 1 < n; ++i)
            s.slots_.node(i)->left = i + 1;
        s.slots_.node(n - 1)->left = 0;
        return s;
    }

    // A pool never shrinks.
    bool removeSlots(Node*, uint32_t) override { return false; }

    // The top of the stack; the slot is not cleared.
    Node* allocate() override
    {
        SMPoolHeader* h = this->slots_.header();
        const uint32_t top = h->freeHead;
        if (top == 0)
            ThrowBadAllocation();
        this->slots_.checked(top);
        Node* n = this->slots_.node(top);
        h->freeHead = this->slots_.left(top);
        return n;
    }

    // Pushes first + count - 1 down to first, so that they are handed out in
    // ascending order before the slots that were free already. Refuses a
    // count of 0, an address off a slot boundary, and slots outside 1 to
    // limit - 1 (slot 0 is nil and never free).
    bool addSlots(Node* first, uint32_t count) override
    {
        uint32_t f;
        if (count == 0 || !first || !this->slots_.indexOf(first, &f) || f == 0 ||
            uint64_t(f) + count > this->slots_.limit)
            return false;
        SMPoolHeader* h = this->slots_.header();
        for (uint32_t i = f + count; i-- > f;) {
            this->slots_.node(i)->left = h->freeHead;
            h->freeHead = i;
        }
        return true;
    }

    // The freed slot is the next one handed out.
    bool freeSlot(Node* slot) override { return addSlots(slot, 1); }

    bool empty() override { return this->slots_.header()->freeHead == 0; }
};
