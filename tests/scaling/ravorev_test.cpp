/*
 * Tests the conversion of 16-bit samples to floats by a slope and an offset per channel, from the
 * saved bytes to the scaled output. Save packs the scales into a blob, a manager restores the blob
 * to a handle, and scaling needs that manager, handle and restored channel count to agree. Refused
 * restores and scalings return 0, and a refused scaling must leave the output samples as they
 * were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "scaling/ravorev.h"

namespace {

// Packs in two calls: a null buffer of size 0 asks for the byte count, then a buffer of just that
// size is filled and the same count must come back. Both vectors need equal length, as n is taken
// from slopes alone.
std::vector<unsigned char> Save(const std::vector<double>& slopes, const std::vector<double>& offsets)
{
    int32_t n = static_cast<int32_t>(slopes.size());
    int32_t size = saveScalesToString(n, slopes.data(), offsets.data(), nullptr, 0);
    std::vector<unsigned char> blob(size);
    EXPECT_EQ(saveScalesToString(n, slopes.data(), offsets.data(), blob.data(), size), size);
    return blob;
}

void PutI16(std::vector<unsigned char>& raw, int16_t v)
{
    // Low byte first, so -4 (0xFFFC) is stored as FC FF.
    raw.push_back(static_cast<unsigned char>(uint16_t(v) & 0xFF));
    raw.push_back(static_cast<unsigned char>(uint16_t(v) >> 8));
}

TEST(RaVorev, BlobLayoutIsFixed)
{
    // One channel takes 28 bytes: a 12-byte head with the count in bytes 8 to 11, low byte first,
    // then 8 bytes for each of the two doubles.
    std::vector<unsigned char> blob = Save({0.5}, {-2.0});
    const unsigned char expected[] = {'R', 'V', 'S', 'C', 1, 0, 0, 0, 1, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0xE0, 0x3F,  // 0.5
                                      0, 0, 0, 0, 0, 0, 0, 0xC0};    // -2.0
    ASSERT_EQ(blob.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(blob.data(), expected, sizeof expected), 0);
}

TEST(RaVorev, RestoresAndScalesKnownValues)
{
    std::vector<unsigned char> blob = Save({0.5, -1.0, 0.001}, {10.0, 0.0, -3.0});
    uint32_t manager = createScalerManager();
    ASSERT_NE(manager, 0u);
    uint32_t value = 99;
    uint32_t scales = restoreScalesFromString(manager, blob.data(), int32_t(blob.size()), &value);
    ASSERT_NE(scales, 0u);
    EXPECT_EQ(value, 3u);

    // Two scans, samples at the i16 extremes; an odd start address checks
    // that the raw buffer needs no alignment.
    std::vector<unsigned char> raw{0};
    for (int16_t v : {int16_t(2), int16_t(-32768), int16_t(32767), int16_t(-4), int16_t(7), int16_t(0)})
        PutI16(raw, v);
    std::vector<float> out(7, 42.0f);
    EXPECT_EQ(scaleAndSetBufferAttributes(manager, scales, value, 2, raw.data() + 1, out.data()), 2);
    // Each result is sample * slope + offset, with the channels interleaved within a scan: 2 * 0.5
    // + 10 = 11 for channel 0 in the first scan, -4 * 0.5 + 10 = 8 for it in the second.
    const float expected[] = {11.0f, 32768.0f, float(32767 * 0.001 - 3.0), 8.0f, -7.0f, -3.0f};
    for (int i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(out[6], 42.0f) << "wrote past the scans asked for";
    EXPECT_EQ(deleteScalerManager(manager), 1u);
}

TEST(RaVorev, RefusesDamagedBlobs)
{
    std::vector<unsigned char> good = Save({1.0, 2.0}, {3.0, 4.0});
    auto with = [&](size_t at, unsigned char byte) {
        std::vector<unsigned char> b = good;
        b[at] = byte;
        return b;
    };
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    std::vector<unsigned char> nanSlope = good;
    double nan = std::numeric_limits<double>::quiet_NaN();
    std::memcpy(nanSlope.data() + 12, &nan, 8);
    std::vector<unsigned char> hugeCount = with(11, 0xFF);
    std::vector<unsigned char> zeroCount = good;
    // Cut down to the head, so that the length agrees with a count of 0 and the count itself has
    // to be the reason for the refusal.
    zeroCount.resize(12);
    zeroCount[8] = 0;

    // The good blob has 12 + 2 * 16 = 44 bytes. A count of 3 would need 60 and a count of 1 only
    // 28, so both disagree with the length.
    const std::vector<unsigned char> cases[] = {with(0, 'X'), with(4, 2), with(8, 3), with(8, 1),
                                                hugeCount, zeroCount, longer, nanSlope};
    uint32_t manager = createScalerManager();
    for (size_t i = 0; i < std::size(cases); ++i) {
        uint32_t value = 7;
        EXPECT_EQ(restoreScalesFromString(manager, cases[i].data(), int32_t(cases[i].size()), &value), 0u) << i;
        EXPECT_EQ(value, 0u) << i;
    }
    // Every truncation, each in a buffer of exactly its size so that a read
    // past the end shows under the address sanitizer.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<unsigned char> cut(good.begin(), good.begin() + n);
        EXPECT_EQ(restoreScalesFromString(manager, n ? cut.data() : nullptr, int32_t(n), nullptr), 0u) << n;
    }
    EXPECT_EQ(restoreScalesFromString(manager, good.data(), -1, nullptr), 0u);
    EXPECT_EQ(restoreScalesFromString(manager, nullptr, int32_t(good.size()), nullptr), 0u);
    EXPECT_NE(restoreScalesFromString(manager, good.data(), int32_t(good.size()), nullptr), 0u);
    deleteScalerManager(manager);
}

TEST(RaVorev, UnknownHandlesAndMismatchesWriteNothing)
{
    std::vector<unsigned char> blob = Save({1.0, 1.0}, {0.0, 0.0});
    uint32_t manager = createScalerManager();
    uint32_t other = createScalerManager();
    EXPECT_NE(manager, other);
    uint32_t value = 0;
    uint32_t scales = restoreScalesFromString(manager, blob.data(), int32_t(blob.size()), &value);
    ASSERT_NE(scales, 0u);

    // Four samples of 0x0101, that is 257, so a call wrongly accepted would replace the -1 in out.
    // The wrong count of 4 below is paired with one scan to stay within both buffers.
    std::vector<unsigned char> raw(8, 1);
    std::vector<float> out(4, -1.0f);
    struct Call {
        uint32_t manager, scales, value;
        int32_t scans;
    } calls[] = {
        {0, scales, value, 2},       {other, scales, value, 2}, {manager, 0, value, 2},
        {manager, scales + 1, value, 2}, {manager, scales, 1, 2},   {manager, scales, 4, 1},
        {manager, scales, value, 0}, {manager, scales, value, -5},
    };
    for (const Call& c : calls)
        EXPECT_EQ(scaleAndSetBufferAttributes(c.manager, c.scales, c.value, c.scans, raw.data(), out.data()), 0);
    EXPECT_EQ(scaleAndSetBufferAttributes(manager, scales, value, 2, nullptr, out.data()), 0);
    EXPECT_EQ(scaleAndSetBufferAttributes(manager, scales, value, 2, raw.data(), nullptr), 0);
    for (float f : out)
        EXPECT_EQ(f, -1.0f);

    EXPECT_EQ(restoreScalesFromString(other + 1000, blob.data(), int32_t(blob.size()), &value), 0u);
    EXPECT_EQ(deleteScalerManager(manager), 1u);
    EXPECT_EQ(deleteScalerManager(manager), 0u);
    EXPECT_EQ(scaleAndSetBufferAttributes(manager, scales, 2, 2, raw.data(), out.data()), 0);
    EXPECT_EQ(out[0], -1.0f);
    // A fresh manager never takes the handle of a deleted one.
    uint32_t fresh = createScalerManager();
    EXPECT_NE(fresh, manager);
    deleteScalerManager(fresh);
    deleteScalerManager(other);
}

TEST(RaVorev, SaveRefusesBadArguments)
{
    double one = 1.0, inf = std::numeric_limits<double>::infinity();
    unsigned char small[12];
    EXPECT_EQ(saveScalesToString(0, &one, &one, nullptr, 0), 0);
    EXPECT_EQ(saveScalesToString(-1, &one, &one, nullptr, 0), 0);
    EXPECT_EQ(saveScalesToString(1, nullptr, &one, nullptr, 0), 0);
    EXPECT_EQ(saveScalesToString(1, &one, &inf, nullptr, 0), 0);
    // The arrays hold one double each, so this count must be refused before a second element is
    // read. The size, 12 + 16 * n, would not fit an int32_t either.
    EXPECT_EQ(saveScalesToString(std::numeric_limits<int32_t>::max(), &one, &one, nullptr, 0), 0);
    // Too small a buffer is left alone; the size needed comes back.
    std::memset(small, 0xAA, sizeof small);
    // Twelve bytes have room for the head but not for the channel, so a head written ahead of the
    // size check would show.
    EXPECT_EQ(saveScalesToString(1, &one, &one, small, sizeof small), 28);
    for (unsigned char b : small)
        EXPECT_EQ(b, 0xAA);
}

} // namespace
