// Bit vectors from event pages: both persisted forms decoded from outside
// bytes held in a block of exactly their size, and every vector made from
// the input encoded and decoded back.
//
// Input: byte 0 picks the form (bit 0: plain or delta; bit 1: the delta is
// decoded into the previous vector itself, as the event reader does; bits 2
// to 7 all set: lengths past 511); for a delta, bytes 1-2 are the length of
// the previous vector and the next (length + 7) / 8 bytes its bits. What
// follows is the form; for the round trip its bytes are also the bits of the
// vector that is encoded and decoded back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/bitvector.h"
#include "fuzzcheck.h"

using Quorvel::BitVector;

namespace {

// A plain copy, not a loop: every traced comparison slows the run.
std::vector<uint8_t> Bits(const BitVector& v)
{
    return v.size() ? std::vector<uint8_t>(v.at(0), v.at(0) + v.size()) : std::vector<uint8_t>();
}

BitVector FromBytes(uint16_t n, const uint8_t* bytes, size_t size)
{
    BitVector v(n);
    for (uint32_t k = 0; 8u * k < n && k < size; ++k)
        v.setByte(bytes[k], k);
    return v;
}

// The form in a heap block of exactly its size, so that a read at its end
// is seen.
struct Form {
    explicit Form(const uint8_t* data, size_t size) : bytes(new uint8_t[size ? size : 1]), size(size)
    {
        if (size)
            std::memcpy(bytes.get(), data, size);
    }
    uint8_t* begin() const { return bytes.get(); }
    uint8_t* end() const { return bytes.get() + size; }
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

void Plain(const uint8_t* data, size_t size)
{
    const Form form(data, size);
    BitVector v(3);
    *v.at(1) = 1;
    uint8_t* cursor = form.begin();
    if (!v.unpack(&cursor, form.end())) {
        FUZZ_CHECK(cursor == form.begin());
        FUZZ_CHECK(v.size() == 3 && *v.at(1) == 1);
        return;
    }
    const size_t used = static_cast<size_t>(cursor - form.begin());
    FUZZ_CHECK(used == v.packedSize() && used <= size);
    FUZZ_CHECK(v.size() == (data[0] | data[1] << 8));
    // Packing it again gives the form, less the unused bits of its last byte.
    std::vector<uint8_t> again(used);
    uint8_t* out = again.data();
    FUZZ_CHECK(v.pack(&out, again.data() + used) && out == again.data() + used);
    for (size_t k = 0; k < used; ++k) {
        const unsigned bits = k < 2 || 8 * (k - 2) + 8 <= v.size() ? 8 : v.size() % 8;
        FUZZ_CHECK(again[k] == (data[k] & ((1u << bits) - 1)));
    }
}

void Delta(const BitVector& previous, bool inPlace, const uint8_t* data, size_t size)
{
    const Form form(data, size);
    BitVector v = previous;
    const std::vector<uint8_t> before = Bits(v);
    uint8_t* cursor = form.begin();
    const bool ok = inPlace ? v.decodeDelta(v, 0, &cursor, form.end())
                            : v.decodeDelta(previous, 0, &cursor, form.end());
    FUZZ_CHECK(v.size() == previous.size());
    if (!ok) {
        FUZZ_CHECK(cursor == form.begin());
        FUZZ_CHECK(Bits(v) == before);
        return;
    }
    FUZZ_CHECK(cursor > form.begin() && cursor <= form.end());
}

void RoundTrip(const BitVector& previous, const uint8_t* data, size_t size)
{
    const BitVector next = FromBytes(previous.size(), data, size);
    const uint32_t bytes = next.deltaSize(previous);
    std::vector<uint8_t> form(bytes);
    uint8_t* cursor = form.data();
    // One byte short is refused with nothing written.
    if (bytes > 0) {
        FUZZ_CHECK(!next.encodeDelta(previous, nullptr, 0, &cursor, form.data() + bytes - 1));
        FUZZ_CHECK(cursor == form.data());
    }
    BitVector copy;
    FUZZ_CHECK(next.encodeDelta(previous, &copy, 0, &cursor, form.data() + bytes));
    FUZZ_CHECK(cursor == form.data() + bytes);
    FUZZ_CHECK(Bits(copy) == Bits(next));

    const Form stored(form.data(), form.size());
    BitVector back = previous;
    cursor = stored.begin();
    FUZZ_CHECK(back.decodeDelta(back, 0, &cursor, stored.end()));
    FUZZ_CHECK(cursor == stored.end());
    FUZZ_CHECK(Bits(back) == Bits(next));

    std::vector<uint8_t> packed(next.packedSize());
    cursor = packed.data();
    FUZZ_CHECK(next.pack(&cursor, packed.data() + packed.size()));
    const Form plain(packed.data(), packed.size());
    cursor = plain.begin();
    FUZZ_CHECK(back.unpack(&cursor, plain.end()) && cursor == plain.end());
    FUZZ_CHECK(Bits(back) == Bits(next));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (!(mode & 1)) {
        Plain(data, size);
        return 0;
    }
    if (size < 2)
        return 0;
    // Every bit costs a traced comparison: long vectors only when asked for.
    const uint16_t mask = (mode & 0xFC) == 0xFC ? 0xFFFF : 0x01FF;
    const auto n = static_cast<uint16_t>((data[0] | data[1] << 8) & mask);
    data += 2;
    size -= 2;
    const size_t prevBytes = std::min<size_t>((n + 7u) / 8u, size);
    const BitVector previous = FromBytes(n, data, prevBytes);
    data += prevBytes;
    size -= prevBytes;
    Delta(previous, (mode & 2) != 0, data, size);
    RoundTrip(previous, data, size);
    return 0;
}
