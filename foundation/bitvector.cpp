/*
 * Turns a vector of digital channels into bytes and back, either whole or as a difference from a
 * previous vector of the same size. pack and unpack carry the channel count; encodeDelta and
 * decodeDelta leave it out and take it from previous, so both ends must hold the same previous
 * value. Above 8 channels the first bit of a delta tells a list of changed indexes from a full
 * copy. The cursor moves only on success.
 */
#include "foundation/bitvector.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace Quorvel {

namespace {

// Least-significant bit first; each byte is cleared when its first bit is
// written, so a form leaves no stale high bits behind it.
class BitWriter {
public:
    // A start in mid-byte continues that byte and keeps its lower bits, which lets the change
    // indexes follow directly on the unary count.
    explicit BitWriter(uint8_t* out, uint32_t bit = 0) : out_(out), bit_(bit) {}
    void put(uint32_t value, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t& byte = out_[bit_ >> 3];
            if ((bit_ & 7) == 0)
                byte = 0;
            byte |= static_cast<uint8_t>(((value >> i) & 1u) << (bit_ & 7));
            ++bit_;
        }
    }

private:
    uint8_t* out_;
    uint32_t bit_;
};

// The caller has checked that every bit it reads lies before the end.
uint32_t GetBits(const uint8_t* in, uint32_t bit, uint32_t count)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i, ++bit)
        value |= static_cast<uint32_t>((in[bit >> 3] >> (bit & 7)) & 1u) << i;
    return value;
}

} // namespace

void BitVector::resize(uint16_t n)
{
    // Added channels start at 0. The index width has to follow the size at once, because the
    // change list is written and read with it.
    bits_.resize(n, 0);
    w_ = IndexWidth(n);
}

uint32_t BitVector::packedSize() const { return 2u + (size() + 7u) / 8u; }

bool BitVector::pack(uint8_t** cursor, uint8_t* end) const
{
    uint8_t* p = *cursor;
    // Room is checked before the first write. Ten channels take 4 bytes: two for the count, low
    // byte first, and two for the bits.
    if (end < p || static_cast<size_t>(end - p) < packedSize())
        return false;
    const uint16_t n = size();
    p[0] = static_cast<uint8_t>(n & 0xFF);
    p[1] = static_cast<uint8_t>(n >> 8);
    for (uint32_t k = 0; k < (n + 7u) / 8u; ++k)
        p[2 + k] = getByte(k);
    *cursor = p + packedSize();
    return true;
}

bool BitVector::unpack(uint8_t** cursor, uint8_t* end)
{
    uint8_t* p = *cursor;
    if (end < p || end - p < 2)
        return false;
    const uint16_t n = static_cast<uint16_t>(p[0] | (p[1] << 8));
    const uint32_t bytes = (n + 7u) / 8u;
    // Tested before resize, so input that is too short leaves both the vector and the cursor as
    // they were.
    if (static_cast<size_t>(end - p - 2) < bytes)
        return false;
    resize(n);
    for (uint32_t k = 0; k < bytes; ++k)
        setByte(p[2 + k], k);
    *cursor = p + 2 + bytes;
    return true;
}

// The list holds changes + 1 ones, a zero and w_ bits a change; the 9 is the 2 extra bits plus 7
// for rounding up. Three changes with 6-bit indexes make 23 bits, and (3 + 18 + 9) / 8 gives 3
// bytes.
uint32_t BitVector::changeListBytes(uint32_t changes) const { return (changes + changes * w_ + 9u) / 8u; }

// Above 8 channels a flag bit is added: 16 channels need 17 bits, so (16 + 8) / 8 gives 3 bytes.
uint32_t BitVector::fullBytes() const { return size() > 8 ? (size() + 8u) / 8u : 1u; }

uint8_t BitVector::getByte(uint32_t k) const
{
    const uint32_t first = 8u * k;
    const uint32_t last = std::min<uint32_t>(first + 8u, size());
    uint8_t byte = 0;
    for (uint32_t i = first; i < last; ++i)
        byte |= static_cast<uint8_t>((bits_[i] ? 1u : 0u) << (i - first));
    return byte;
}

void BitVector::setByte(uint8_t byte, uint32_t k)
{
    const uint32_t first = 8u * k;
    const uint32_t last = std::min<uint32_t>(first + 8u, size());
    for (uint32_t i = first; i < last; ++i)
        bits_[i] = (byte >> (i - first)) & 1u;
}

uint32_t BitVector::countChanges(const BitVector& previous) const
{
    assert(previous.size() == size());
    uint32_t changes = 0;
    for (uint32_t i = 0; i < size(); ++i)
        changes += (bits_[i] != 0) != (previous.bits_[i] != 0);
    return changes;
}

uint32_t BitVector::deltaSize(const BitVector& previous) const
{
    if (size() <= 8)
        return 1;
    const uint32_t list = changeListBytes(countChanges(previous));
    const uint32_t full = fullBytes();
    // For 64 channels the full form takes 9 bytes and the limit is 4, so a list of 3 bytes is
    // chosen and one of 4 is not. Below 24 channels the limit is at most 1 and the full form is
    // always used.
    return list < full / 2 ? list : full;
}

// Returns the number of bits written, closing zero included: 10 ones become 0xFF 0x03 and the
// result is 11.
uint32_t BitVector::writeUnaryCount(uint32_t ones, uint8_t* out)
{
    std::memset(out, 0xFF, ones / 8);
    BitWriter tail(out, ones & ~7u);
    tail.put(0xFF, ones & 7u);
    tail.put(0, 1);
    return ones + 1;
}

bool BitVector::readUnaryCount(const uint8_t* begin, const uint8_t* end, uint32_t* ones)
{
    uint32_t count = 0;
    for (const uint8_t* p = begin; p < end; ++p) {
        // The first byte other than 0xFF holds the closing zero: 0xFF 0x03 counts 8 + 2 = 10. A
        // run that reaches the end without one is a failure.
        if (*p != 0xFF) {
            for (uint8_t b = *p; b & 1u; b >>= 1)
                ++count;
            *ones = count;
            return true;
        }
        count += 8;
    }
    return false;
}

bool BitVector::encodeDelta(const BitVector& previous, BitVector* copyTo, uint16_t, uint8_t** cursor,
                            uint8_t* end) const
{
    uint8_t* p = *cursor;
    const uint32_t changes = size() > 8 ? countChanges(previous) : 0;
    const uint32_t bytes = deltaSize(previous);
    if (end < p || static_cast<size_t>(end - p) < bytes)
        return false;

    if (size() <= 8) {
        p[0] = getByte(0);
    } else if (bytes < fullBytes()) {
        // One more 1 than there are changes, so the first bit is 1 even when nothing changed and
        // decodeDelta can recognise the list.
        BitWriter out(p, writeUnaryCount(changes + 1, p));
        for (uint32_t i = 0; i < size(); ++i)
            if ((bits_[i] != 0) != (previous.bits_[i] != 0))
                out.put(i, w_);
    } else {
        BitWriter out(p);
        out.put(0, 1);
        for (uint32_t k = 0; 8u * k < size(); ++k)
            out.put(getByte(k), std::min<uint32_t>(8u, size() - 8u * k));
    }
    *cursor = p + bytes;
    // previous has been read for the last time by now, so copyTo may point to it.
    if (copyTo)
        *copyTo = *this;
    return true;
}

bool BitVector::decodeDelta(const BitVector& previous, uint16_t, uint8_t** cursor, uint8_t* end)
{
    uint8_t* p = *cursor;
    if (end <= p)
        return false;
    resize(previous.size());
    const uint16_t n = size();

    if (n <= 8) {
        setByte(p[0], 0);
        *cursor = p + 1;
        return true;
    }

    if (p[0] & 1u) {
        uint32_t ones = 0;
        if (!readUnaryCount(p, end, &ones))
            return false;
        const uint32_t changes = ones - 1;
        // In 64 bits: a long run of damaged 0xFF bytes must not wrap the size.
        const uint64_t bytes = (uint64_t{changes} * (w_ + 1u) + 9u) / 8u;
        if (static_cast<uint64_t>(end - p) < bytes)
            return false;
        const uint32_t first = ones + 1;
        // A damaged index must not flip a channel outside the vector.
        for (uint32_t c = 0; c < changes; ++c)
            if (GetBits(p, first + c * w_, w_) >= n)
                return false;
        // By now the indexes have been checked, so no flip is left half done. When previous is
        // this vector, its values are already in place.
        if (&previous != this)
            bits_ = previous.bits_;
        for (uint32_t c = 0; c < changes; ++c) {
            uint8_t& bit = bits_[GetBits(p, first + c * w_, w_)];
            bit = bit ? 0 : 1;
        }
        *cursor = p + bytes;
        return true;
    }

    // A full form cut short is accepted and the channels it lacks become 0: 20 channels need 3
    // bytes, and with 2 left 15 channels are read and the last 5 cleared.
    const uint32_t bytes = std::min<size_t>(fullBytes(), static_cast<size_t>(end - p));
    const uint32_t available = std::min<uint32_t>(8u * bytes - 1u, n);
    for (uint32_t i = 0; i < n; ++i)
        bits_[i] = i < available ? static_cast<uint8_t>(GetBits(p, i + 1, 1)) : 0;
    *cursor = p + bytes;
    return true;
}

} // namespace Quorvel
