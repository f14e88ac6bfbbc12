// Slot pools and their trees on damaged segments: attach, lookups, walks,
// single erasures and whole-tree erasure, as the catalogue runs them under
// the named mutex, where a hang stalls every process of the database.
//
// Input: byte 0 picks how the segment is made. Bit 0 clear: the rest is the
// segment itself (header and slots), attached as found. Bit 0 set: byte 1
// gives a capacity (and in its top bit whether the pool keeps equal keys),
// bytes 2-3 how many keys go into the first tree of a fresh pool (a second
// tree stays empty), the bytes after them the keys; then every 5 bytes that follow overwrite one word of the segment
// (offset byte x 4, little-endian value). The same bytes, read again from
// their start, are the operations run afterwards.
//
// Promises checked: attach accepts exactly the capacities that fit the
// mapping; every failure is "invalid index" or "bad allocation"; lookups and
// walks write nothing; a walk takes no more than twice as many steps as the
// pool has slots;
// a refused whole-tree erasure changes no byte; and on a pool that was not
// damaged every operation succeeds and keeps each tree ordered and counted.
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "shmtree/multitree.h"

namespace {

#pragma pack(push, 1)
struct Value {
    uint32_t key;
    uint8_t tag;
};
#pragma pack(pop)

struct KeyOf {
    uint32_t operator()(const Value& v) const { return v.key; }
};

using Pool = multitree<uint32_t, Value, KeyOf>;

// The input as a stream of bytes, 0 once used up.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() { return u8() | uint32_t(u8()) << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
    const uint8_t* rest() const { return data_ + (pos_ < size_ ? pos_ : size_); }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Runs f; true when it finished, false when it raised one of the pool's own
// errors. Anything else breaks a promise.
template <class F>
bool Try(F f)
{
    try {
        f();
        return true;
    } catch (const std::bad_alloc& e) {
        FUZZ_CHECK(std::string(e.what()) == "bad allocation");
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string(e.what()) == "invalid index");
    }
    return false;
}

struct Segment {
    std::vector<uint8_t> bytes;
    uint8_t* base() { return bytes.data(); }
    std::vector<uint8_t> snapshot() const { return bytes; }
};

// Walks the tree both ways; checks the bound and, on an intact pool, the
// order and the count.
void Walk(Pool& pool, uint32_t tree, bool intact)
{
    const uint32_t capacity = pool.capacity();
    bool multi = false;
    uint32_t size = 0;
    if (!Try([&] {
            multi = pool.isMulti();
            size = pool.size(tree);
        })) {
        FUZZ_CHECK(!intact);
        return;
    }
    uint32_t visited = 0;
    bool sorted = true;
    const bool forward = Try([&] {
        uint32_t last = 0;
        for (auto i = pool.begin(tree); !(i == pool.end(tree)); ++i) {
            const uint32_t key = i->key;
            if (visited > 0 && (key < last || (!multi && key == last)))
                sorted = false;
            last = key;
            ++visited;
        }
    });
    // An iterator stops a walk after twice as many steps as the pool has
    // slots; the walk sees one element more than it steps.
    FUZZ_CHECK(visited <= 2 * capacity + 1);
    if (intact)
        FUZZ_CHECK(forward && sorted && visited == size);
    uint32_t back = 0;
    const bool backward = Try([&] {
        auto i = pool.end(tree);
        while (!(i == pool.begin(tree))) {
            --i;
            ++back;
        }
    });
    FUZZ_CHECK(back <= 2 * capacity);
    if (intact)
        FUZZ_CHECK(backward && back == size);
}

void Run(Segment& seg, Pool& pool, Bytes ops, bool intact, const std::vector<uint32_t>& trees)
{
    for (int n = 0; n < 24 && !ops.empty(); ++n) {
        const uint8_t op = ops.u8();
        // A tree the pool made, or any index the input names.
        const uint32_t pick = ops.u8();
        const uint32_t tree = (intact || pick < 0xF0) && !trees.empty() ? trees[pick % trees.size()] : ops.u16();
        const uint32_t key = ops.u8() % 64;
        const std::vector<uint8_t> before = seg.snapshot();
        switch (op % 8) {
        case 0: { // lookups write nothing
            const bool ok = Try([&] {
                pool.find(tree, key);
                pool.view(tree).lower_bound(key);
                pool.view(tree).upper_bound(key);
            });
            FUZZ_CHECK(seg.bytes == before);
            if (intact)
                FUZZ_CHECK(ok);
            break;
        }
        case 1:
            Walk(pool, tree, intact);
            FUZZ_CHECK(seg.bytes == before);
            break;
        case 2: { // insert; an intact pool refuses only when full
            const bool ok = Try([&] { pool.insert(tree, Value{key, static_cast<uint8_t>(n)}); });
            if (intact && !ok) {
                FUZZ_CHECK(pool.empty());
                FUZZ_CHECK(seg.bytes == before);
            }
            break;
        }
        case 3: { // erase by key
            uint32_t had = 0;
            Try([&] {
                for (auto i = pool.find(tree, key); !(i == pool.end(tree)) && i->key == key; ++i)
                    ++had;
            });
            uint32_t erased = 0;
            const bool ok = Try([&] { erased = pool.erase(tree, key); });
            if (intact)
                FUZZ_CHECK(ok && erased == had);
            break;
        }
        case 4: { // erase one element: on a damaged pool at any slot named
            const uint32_t slot = ops.u8();
            if (!intact) {
                Try([&] { pool.erase(tree, pool.iteratorAt(slot)); });
                break;
            }
            const auto found = pool.find(tree, key);
            if (!(found == pool.end(tree)))
                FUZZ_CHECK(Try([&] { pool.erase(tree, found); }));
            break;
        }
        case 5: { // whole-tree erasure: all or nothing
            if (!Try([&] { pool.destroyTree(tree); }))
                FUZZ_CHECK(seg.bytes == before);
            else if (intact)
                return; // the tree index is free again; the walks stop here
            break;
        }
        case 6: {
            const bool ok = Try([&] { pool.newTree(); });
            if (intact && !ok)
                FUZZ_CHECK(pool.empty());
            break;
        }
        default: { // stored indices
            const uint32_t slot = ops.u16();
            Try([&] { pool.valueAt(slot); });
            Try([&] { ++pool.iteratorAt(slot); });
            FUZZ_CHECK(seg.bytes == before);
            break;
        }
        }
    }
}

void AsFound(const uint8_t* data, size_t size)
{
    if (size == 0)
        return; // no mapping
    Segment seg{std::vector<uint8_t>(data, data + size)};
    uint32_t capacity = 0;
    if (size >= sizeof(SMPoolHeader))
        std::memcpy(&capacity, data + offsetof(SMPoolHeader, capacity), 4);
    Pool pool;
    const bool attached = Try([&] { pool = Pool(seg.base(), size); });
    FUZZ_CHECK(attached == (capacity >= 2 && capacity <= Pool::capacityFor(size)));
    if (!attached)
        return;
    std::vector<uint32_t> trees;
    for (uint32_t t = 1; t < capacity && t < 8; ++t)
        trees.push_back(t);
    Run(seg, pool, Bytes(data + sizeof(SMPoolHeader), size - sizeof(SMPoolHeader)), false, trees);
}

void Built(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    const uint8_t shape = in.u8();
    const uint32_t capacity = 4 + shape % 60;
    uint32_t keys = in.u16() % 80;
    Segment seg{std::vector<uint8_t>(Pool::segmentSize(capacity))};
    Pool made(seg.base(), seg.bytes.size(), (shape & 0x80) != 0);
    std::vector<uint32_t> trees{made.newTree()};
    for (; keys > 0 && !made.empty(); --keys) {
        const uint8_t k = in.u8();
        made.insert(trees[0], Value{k % 64u, k});
    }
    if (!made.empty())
        trees.push_back(made.newTree());

    bool damaged = false;
    while (in.left() >= 5) {
        const uint32_t offset = in.u8() * 4u;
        const uint32_t word = in.u32();
        if (offset + 4 > seg.bytes.size())
            continue;
        std::memcpy(seg.base() + offset, &word, 4);
        damaged = true;
    }
    Pool pool;
    const bool attached = Try([&] { pool = Pool(seg.base(), seg.bytes.size()); });
    if (!damaged)
        FUZZ_CHECK(attached);
    if (attached)
        Run(seg, pool, Bytes(data, size), !damaged, trees);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        Built(data + 1, size - 1);
    else
        AsFound(data + 1, size - 1);
    return 0;
}
