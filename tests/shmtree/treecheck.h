// Test helpers for pool segments: an in-memory segment, a full invariant
// check of a pool and its trees, a printed tree shape, a page record and the
// text of a raised error.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "shmtree/catalogue.h"
#include "shmtree/multitree.h"

// A page record of key; tag rides in its holder count.
inline SMPage Page(uint32_t key, uint32_t tag = 0)
{
    SMPage p{};
    p.pageKey = key;
    p.holders = tag;
    return p;
}

// What f raised, as its text; empty when it raised nothing.
template <class F>
std::string ErrorOf(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// A copy of a packed field: gtest binds its arguments to references, which
// must not point at misaligned fields.
template <class T>
T V(T v)
{
    return v;
}

// A segment in process memory. `skew` moves the base off every natural
// alignment, since a segment must work at any address.
class MemSegment {
public:
    explicit MemSegment(uint64_t bytes, unsigned skew = 0) : bytes_(bytes), buf_(bytes + 16, 0xA5), skew_(skew) {}
    void* base() { return buf_.data() + skew_; }
    uint64_t bytes() const { return bytes_; }
    uint32_t word(uint64_t offset) const
    {
        uint32_t w;
        std::memcpy(&w, buf_.data() + skew_ + offset, 4);
        return w;
    }
    void setWord(uint64_t offset, uint32_t w) { std::memcpy(buf_.data() + skew_ + offset, &w, 4); }

private:
    uint64_t bytes_;
    std::vector<unsigned char> buf_;
    unsigned skew_;
};

template <class H>
struct PoolView {
    using Node = typename H::Node;
    H& h;
    SMPoolHeader* header() const { return static_cast<SMPoolHeader*>(h.base()); }
    Node* node(uint32_t i) const
    {
        return reinterpret_cast<Node*>(static_cast<char*>(h.base()) + sizeof(SMPoolHeader) + size_t(i) * sizeof(Node));
    }
    uint32_t count(uint32_t head) const
    {
        uint32_t n;
        std::memcpy(&n, &node(head)->value, 4);
        return n;
    }
};

// The free list in stack order.
template <class H>
std::vector<uint32_t> FreeList(H& h)
{
    PoolView<H> v{h};
    std::vector<uint32_t> out;
    for (uint32_t i = v.header()->freeHead; i != 0 && out.size() <= v.header()->capacity; i = v.node(i)->left)
        out.push_back(i);
    return out;
}

// Checks every invariant of the pool whose trees are `trees`: header, nil,
// free list, each tree's links, colours, black heights, key order, leftmost,
// rightmost and count, that every slot is in exactly one place, and the
// pool-wide element count. Returns "" or the first fault found.
template <class H>
std::string CheckPool(H& h, const std::vector<uint32_t>& trees)
{
    using Node = typename H::Node;
    PoolView<H> v{h};
    const SMPoolHeader* hd = v.header();
    const uint32_t cap = hd->capacity;
    std::ostringstream err;
    if (cap < 2 || cap != h.capacity())
        return "capacity";
    const Node* nil = v.node(0);
    if (nil->left != 0 || nil->right != 0 || nil->colour != kBlack)
        return "nil slot changed";

    std::vector<int> owner(cap, 0); // 0 unseen, 1 free, 2 head, 3 node
    owner[0] = -1;
    uint32_t freeCount = 0;
    for (uint32_t i = hd->freeHead; i != 0; i = v.node(i)->left) {
        if (i >= cap || owner[i] != 0)
            return "free list leaves the pool or loops";
        owner[i] = 1;
        ++freeCount;
    }

    uint64_t nodes = 0, counted = 0;
    for (uint32_t t : trees) {
        if (t == 0 || t >= cap || owner[t] != 0)
            return "bad head";
        owner[t] = 2;
        const Node* head = v.node(t);
        if (head->colour != kRed)
            return "head not red";
        counted += v.count(t);
        if (head->parent == 0) {
            if (head->left != t || head->right != t || v.count(t) != 0)
                return "empty head";
            continue;
        }
        const uint32_t root = head->parent;
        if (root >= cap || v.node(root)->parent != t || v.node(root)->colour != kBlack)
            return "root";
        std::vector<uint32_t> inorder;
        std::string fault;
        // Returns the black height, or -1 on a fault.
        auto walk = [&](auto&& self, uint32_t x, uint32_t parent) -> int {
            if (x == 0)
                return 1;
            if (x >= cap || owner[x] != 0) {
                fault = "node out of pool or in two places";
                return -1;
            }
            owner[x] = 3;
            const Node* n = v.node(x);
            if (n->parent != parent) {
                fault = "parent link";
                return -1;
            }
            if (n->colour != kRed && n->colour != kBlack) {
                fault = "colour word";
                return -1;
            }
            if (n->colour == kRed && ((n->left && v.node(n->left)->colour == kRed) ||
                                      (n->right && v.node(n->right)->colour == kRed))) {
                fault = "red node with red child";
                return -1;
            }
            const int l = self(self, n->left, x);
            if (l < 0)
                return -1;
            inorder.push_back(x);
            const int r = self(self, n->right, x);
            if (r < 0)
                return -1;
            if (l != r) {
                fault = "black heights differ";
                return -1;
            }
            return l + (n->colour == kBlack ? 1 : 0);
        };
        if (walk(walk, root, t) < 0)
            return fault;
        if (inorder.front() != head->left || inorder.back() != head->right)
            return "leftmost or rightmost";
        if (inorder.size() != v.count(t))
            return "tree count";
        typename H::key_function kfn;
        typename H::key_compare less;
        for (size_t i = 1; i < inorder.size(); ++i) {
            const auto a = kfn(v.node(inorder[i - 1])->value);
            const auto b = kfn(v.node(inorder[i])->value);
            if (less(b, a) || (!h.isMulti() && !less(a, b)))
                return "key order";
        }
        nodes += inorder.size();
    }
    if (freeCount + nodes + trees.size() + 1 != cap) {
        err << "slots lost: free " << freeCount << " nodes " << nodes << " heads " << trees.size() << " cap " << cap;
        return err.str();
    }
    if (counted != hd->elementCount)
        return "elementCount";
    return "";
}

// The tree printed as key and colour, children in brackets, nil as "-":
// inserting 1 to 3 gives "2B(1R,3R)".
template <class H, class Label>
std::string Shape(H& h, uint32_t tree, Label label)
{
    PoolView<H> v{h};
    auto rec = [&](auto&& self, uint32_t x) -> std::string {
        if (x == 0)
            return "-";
        const auto* n = v.node(x);
        std::string s = label(n->value) + (n->colour == kRed ? "R" : "B");
        if (n->left || n->right)
            s += "(" + self(self, n->left) + "," + self(self, n->right) + ")";
        return s;
    };
    return rec(rec, v.node(tree)->parent);
}
