/*
 * Pins down the byte formats of a bit vector that holds one byte per channel in memory and is
 * stored either whole (pack, unpack) or as a difference from a previous vector (encodeDelta,
 * decodeDelta). Encoder and decoder must be given equal previous vectors, since a change list
 * names only the channels to flip. Both directions move a caller's cursor towards an end pointer,
 * and the tests check the cursor as well as the bytes to show how much was used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/bitvector.h"

using Quorvel::BitVector;

namespace {

using Bytes = std::vector<uint8_t>;

BitVector Make(uint16_t n, std::initializer_list<uint16_t> set)
{
    BitVector v(n);
    for (uint16_t i : set)
        *v.at(i) = 1;
    return v;
}

Bytes Channels(const BitVector& v)
{
    Bytes out;
    for (uint16_t i = 0; i < v.size(); ++i)
        out.push_back(*v.at(i));
    return out;
}

// The buffer is exactly deltaSize long, so the cursor landing on its end proves that the size
// computed in advance and the bytes written agree. Passing null as the second argument leaves no
// copy of the value behind.
Bytes EncodeDelta(const BitVector& v, const BitVector& previous)
{
    Bytes out(v.deltaSize(previous));
    uint8_t* cursor = out.data();
    EXPECT_TRUE(v.encodeDelta(previous, nullptr, 1, &cursor, out.data() + out.size()));
    EXPECT_EQ(cursor, out.data() + out.size());
    return out;
}

// The exact-size heap copy lets the sanitizer catch any read past the end.
bool DecodeDelta(BitVector* v, const BitVector& previous, const Bytes& bytes, size_t* used)
{
    std::vector<uint8_t> copy(bytes);
    uint8_t* cursor = copy.data();
    const bool ok = v->decodeDelta(previous, 1, &cursor, copy.data() + copy.size());
    *used = static_cast<size_t>(cursor - copy.data());
    return ok;
}

// From three channels on, the width is the smallest w with 2^w not below the length: 64 channels
// need 6 bits, 65 need 7. One or two channels give 0.
TEST(BitVectorTest, IndexWidthFollowsLength)
{
    const std::pair<uint16_t, uint16_t> cases[] = {{0, 0},  {1, 0},  {2, 0},  {3, 2},  {8, 3},     {9, 4},
                                                   {16, 4}, {17, 5}, {32, 5}, {64, 6}, {65, 7}, {65535, 16}};
    for (auto [n, w] : cases)
        EXPECT_EQ(BitVector(n).indexWidth(), w) << n;
}

TEST(BitVectorTest, DeltaFormsAndRoundTrip)
{
    struct Case {
        const char* what;
        BitVector previous, value;
        Bytes expected;
    };
    // Bits fill each byte from the lowest up. A full form is a 0 bit and then one bit per channel.
    // A change list is one more 1 bit than there are changes, a 0 bit, then the indexes. For
    // channels 5 and 40 of 64 that is 1110, 101000 and 000101 in stream order: 16 bits, giving 57
    // A0. With ten channels and one change, the list takes 1 byte and the full form 2, so the list
    // is not below half and the full form is used.
    const Case cases[] = {
        {"eight channels or fewer: one plain byte", BitVector(3), Make(3, {0, 2}), {0x05}},
        {"list not below half the full size: full", BitVector(10), Make(10, {3}), {0x10, 0x00}},
        {"two changes among 64: change list", BitVector(64), Make(64, {5, 40}), {0x57, 0xA0}},
        {"no change: count only", Make(64, {1, 63}), Make(64, {1, 63}), {0x01}},
        {"last channel of a full form", BitVector(16), Make(16, {0, 7, 8, 15}), {0x02, 0x03, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EncodeDelta(c.value, c.previous), c.expected);
        BitVector decoded;
        size_t used = 0;
        ASSERT_TRUE(DecodeDelta(&decoded, c.previous, c.expected, &used));
        EXPECT_EQ(used, c.expected.size());
        EXPECT_EQ(Channels(decoded), Channels(c.value));
    }
}

TEST(BitVectorTest, EightCountBitsFillAWholeByte)
{
    // Seven changes: eight one-bits, so the zero-bit opens the second byte.
    BitVector previous(1000);
    BitVector value = Make(1000, {0, 1, 2, 500, 997, 998, 999});
    const Bytes bytes = EncodeDelta(value, previous);
    // Ten-bit indexes make this 8 + 1 + 70 = 79 bits, so 10 bytes, against 126 for the full form.
    ASSERT_EQ(bytes.size(), value.changeListBytes(7));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1] & 1, 0);
    BitVector decoded;
    size_t used = 0;
    ASSERT_TRUE(DecodeDelta(&decoded, previous, bytes, &used));
    EXPECT_EQ(Channels(decoded), Channels(value));
}

TEST(BitVectorTest, RandomRoundTripAgainstPrevious)
{
    std::mt19937 random(7);
    // Each length is above 8, so the single plain byte is out of play; 64 and 65 lie on either
    // side of a change in index width. Density 0 gives no changes and 50 flips about half the
    // channels, which brings out both delta forms. The fixed seed repeats the same vectors on
    // every run.
    for (uint16_t n : {9, 17, 64, 65, 300, 4099}) {
        for (int density : {0, 1, 5, 50}) {
            BitVector previous(n), value(n);
            for (uint16_t i = 0; i < n; ++i) {
                *previous.at(i) = random() % 2;
                *value.at(i) = static_cast<int>(random() % 100) < density ? !*previous.at(i) : *previous.at(i);
            }
            const Bytes bytes = EncodeDelta(value, previous);
            BitVector decoded;
            size_t used = 0;
            ASSERT_TRUE(DecodeDelta(&decoded, previous, bytes, &used)) << n << " " << density;
            EXPECT_EQ(used, bytes.size());
            EXPECT_EQ(Channels(decoded), Channels(value)) << n << " " << density;
        }
    }
}

TEST(BitVectorTest, EncodeCopiesIntoTheWritersPrevious)
{
    const BitVector value = Make(300, {0, 299});
    BitVector previous(300);
    Bytes out(value.deltaSize(previous));
    uint8_t* cursor = out.data();
    // The same vector is the baseline and the destination, so it may be overwritten only after the
    // comparison is done. Afterwards the difference is empty and takes one byte.
    ASSERT_TRUE(value.encodeDelta(previous, &previous, 1, &cursor, out.data() + out.size()));
    EXPECT_EQ(Channels(previous), Channels(value));
    EXPECT_EQ(value.deltaSize(previous), 1u);
}

TEST(BitVectorTest, ShortRoomWritesNothing)
{
    const BitVector value = Make(64, {5, 40});
    const BitVector previous(64);
    Bytes out(8, 0xEE);
    uint8_t* cursor = out.data();
    EXPECT_FALSE(value.encodeDelta(previous, nullptr, 1, &cursor, out.data() + 1));
    EXPECT_FALSE(value.pack(&cursor, out.data() + value.packedSize() - 1));
    EXPECT_EQ(cursor, out.data());
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST(BitVectorTest, PlainFormResizesToItsLength)
{
    const BitVector value = Make(3, {0, 2});
    Bytes bytes(value.packedSize());
    uint8_t* cursor = bytes.data();
    ASSERT_TRUE(value.pack(&cursor, bytes.data() + bytes.size()));
    // A 16-bit length, low byte first, then one bit per channel: channels 0 and 2 give 05.
    EXPECT_EQ(bytes, (Bytes{0x03, 0x00, 0x05}));

    BitVector larger = Make(20, {19}), smaller(1);
    for (BitVector* target : {&larger, &smaller}) {
        cursor = bytes.data();
        ASSERT_TRUE(target->unpack(&cursor, bytes.data() + bytes.size()));
        EXPECT_EQ(cursor, bytes.data() + 3);
        EXPECT_EQ(Channels(*target), (Bytes{1, 0, 1}));
    }
}

TEST(BitVectorTest, PlainFormRunningPastEndIsRefused)
{
    BitVector target = Make(2, {1});
    // The first input ends inside the length. The second announces nine channels, which need two
    // bytes, and has one. Neither may resize or alter the target.
    for (const Bytes& bytes : {Bytes{0x09}, Bytes{0x09, 0x00, 0xFF}}) {
        Bytes copy(bytes);
        uint8_t* cursor = copy.data();
        EXPECT_FALSE(target.unpack(&cursor, copy.data() + copy.size()));
        EXPECT_EQ(cursor, copy.data());
        EXPECT_EQ(Channels(target), (Bytes{0, 1}));
    }
}

TEST(BitVectorTest, DamagedDeltaFormsStayInBounds)
{
    struct Case {
        const char* what;
        uint16_t n; // 40 and 64 both have 6-bit indexes
        Bytes bytes;
        bool ok;
        size_t used;
    };
    // FB 01 reads as two 1 bits and a 0, so one change, followed by six 1 bits, index 63: the last
    // of 64 channels but outside 40. The lone 07 announces two changes, which need 16 bits. FE 03
    // opens with a 0 bit and is accepted although a full form of 64 channels takes 9 bytes; its
    // nine 1 bits set channels 0 to 8.
    const Case cases[] = {
        {"nothing to read", 64, {}, false, 0},
        {"count runs to the end", 64, {0xFF, 0xFF}, false, 0},
        {"fewer bytes than the list needs", 64, {0x07}, false, 0},
        {"index of the last channel", 64, {0xFB, 0x01}, true, 2},
        {"index outside the vector", 40, {0xFB, 0x01}, false, 0},
        {"full form cut short", 64, {0xFE, 0x03}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BitVector target;
        size_t used = 0;
        EXPECT_EQ(DecodeDelta(&target, BitVector(c.n), c.bytes, &used), c.ok);
        EXPECT_EQ(used, c.used);
    }

    BitVector cut;
    size_t used = 0;
    ASSERT_TRUE(DecodeDelta(&cut, BitVector(64), {0xFE, 0x03}, &used));
    Bytes expected(64, 0);
    for (int i = 0; i < 9; ++i)
        expected[i] = 1;
    EXPECT_EQ(Channels(cut), expected) << "channels without bits read 0";
}

TEST(BitVectorTest, UnpackedKeyThenChangeListInPlace)
{
    // The reader's way: an empty vector takes a key record, then decodes the
    // next delta against itself; the indexes must be read at the new width.
    const BitVector key = Make(64, {1});
    Bytes plain(key.packedSize());
    uint8_t* cursor = plain.data();
    ASSERT_TRUE(key.pack(&cursor, plain.data() + plain.size()));

    BitVector current;
    cursor = plain.data();
    ASSERT_TRUE(current.unpack(&cursor, plain.data() + plain.size()));
    EXPECT_EQ(current.indexWidth(), 6);

    const BitVector next = Make(64, {5, 40});
    const Bytes delta = EncodeDelta(next, key);
    ASSERT_EQ(delta.size(), 3u) << "three changes: a change list";
    size_t used = 0;
    // Source and target are the same vector, so decoding must not clear the target before it has
    // used the old channel values.
    ASSERT_TRUE(DecodeDelta(&current, current, delta, &used));
    EXPECT_EQ(Channels(current), Channels(next));
}

} // namespace
