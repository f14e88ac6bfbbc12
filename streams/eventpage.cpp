/*
 * Packs event times as distances from a reference time r and unpacks them again. With a nonzero
 * tick length p, Choose picks a tick count of 1 to 4 bytes, an 8-byte delta or a 17-byte absolute
 * time, and the low bits of the first byte tell the decoder which. With p 0 the time is 16
 * untagged bytes. Both directions need the same r and p.
 */
#include "streams/eventpage.h"

#include <cstring>

namespace {

constexpr double kTickLimit = 268435456.0;       // 2^28: the four-byte form's range
// In ticks. The delta form loses the low five bits of its double, a relative error below 2^-47, so
// under this limit a positive delta is off by less than one tick.
constexpr double kAbsoluteLimit = 140737488355328.0; // 2^47
constexpr uint8_t kDeltaTag = 0x0F;
constexpr uint8_t kAbsoluteTag = 0xFF;

double Seconds(QorTime t) { return t.seconds + t.fraction; }

// The tick form's length (1 to 4) with its count in *n, else 8 or 17; the
// delta in seconds goes to *d.
uint32_t Choose(QorTime t, QorTime r, double p, uint32_t* n, double* d)
{
    *d = Seconds(t - r);
    // Rounds to the nearest tick: a delta of 2.6 ticks gives 3.1, cut to 3.
    const double e = *d / p + 0.5;
    if (e < kTickLimit) {
        // Truncation toward zero: above -1 the count is 0 or more; below it
        // is negative and fits no length (and would not fit an int32 either).
        if (e > -1.0) {
            *n = static_cast<uint32_t>(static_cast<int32_t>(e));
            for (uint32_t len = 1; len <= 4; ++len)
                if (*n < (1u << (7 * len)))
                    return len;
        }
    }
    return e >= kAbsoluteLimit ? 17 : 8;
}

void PutF64(uint8_t* out, double v) { std::memcpy(out, &v, 8); }

double GetF64(const uint8_t* in)
{
    double v;
    std::memcpy(&v, in, 8);
    return v;
}

} // namespace

EventPageState UnpackEventPageState(const uint8_t bytes[16])
{
    EventPageState s;
    std::memcpy(&s, bytes, sizeof s);
    return s;
}

void PackEventPageState(const EventPageState& state, uint32_t out[4]) { std::memcpy(out, &state, sizeof state); }

// Shares Choose with EncodeEventTime, which checks no bounds, so this is the room to have ready
// before encoding.
uint32_t EventTimeFieldSize(QorTime t, QorTime r, double p)
{
    if (p == 0)
        return 16;
    uint32_t n = 0;
    double d = 0;
    return Choose(t, r, p, &n, &d);
}

QorTime EncodeEventTime(QorTime t, QorTime r, double p, uint8_t** cursor)
{
    uint8_t* out = *cursor;
    if (p == 0) {
        PutF64(out, t.fraction);
        PutF64(out + 8, t.seconds);
        *cursor = out + 16;
        return t;
    }
    uint32_t n = 0;
    double d = 0;
    const uint32_t len = Choose(t, r, p, &n, &d);
    if (len <= 4) {
        // The low len bits are len - 1 ones and a zero. A count of 300 needs len 2: 300 << 2 | 1
        // is 0x4B1, stored as B1 04.
        const uint32_t code = (n << len) | ((1u << (len - 1)) - 1);
        for (uint32_t i = 0; i < len; ++i)
            out[i] = static_cast<uint8_t>(code >> (8 * i));
        *cursor = out + len;
        return r + static_cast<double>(n) * p;
    }
    if (len == 17) {
        out[0] = kAbsoluteTag;
        PutF64(out + 1, t.fraction);
        PutF64(out + 9, t.seconds);
        *cursor = out + 17;
        return t;
    }
    PutF64(out, d);
    out[0] = static_cast<uint8_t>((out[0] & 0xE0) | kDeltaTag);
    *cursor = out + 8;
    // The tag bits are cleared as the decoder does, so the caller gets the time that will be read
    // back, not t.
    uint8_t cleared[8];
    std::memcpy(cleared, out, 8);
    cleared[0] &= 0xE0;
    return r + GetF64(cleared);
}

bool DecodeEventTime(QorTime r, double p, const uint8_t** cursor, const uint8_t* end, QorTime* out)
{
    const uint8_t* in = *cursor;
    if (end <= in)
        return false;
    const size_t left = static_cast<size_t>(end - in);
    if (p == 0) {
        if (left < 16)
            return false;
        *out = QorTime{GetF64(in + 8), GetF64(in)};
        *cursor = in + 16;
        return true;
    }
    const uint8_t b = in[0];
    uint32_t len = 0;
    if ((b & 0x01) == 0)
        len = 1;
    else if ((b & 0x03) == 0x01)
        len = 2;
    else if ((b & 0x07) == 0x03)
        len = 3;
    else if ((b & 0x0F) == 0x07)
        len = 4;
    if (len != 0) {
        if (left < len)
            return false;
        // B1 04 gives 0x4B1 again, and shifting out the two tag bits leaves 300.
        uint32_t code = 0;
        for (uint32_t i = 0; i < len; ++i)
            code |= static_cast<uint32_t>(in[i]) << (8 * i);
        *out = r + static_cast<double>(code >> len) * p;
        *cursor = in + len;
        return true;
    }
    if ((b & 0x1F) == kDeltaTag) {
        if (left < 8)
            return false;
        uint8_t cleared[8];
        std::memcpy(cleared, in, 8);
        cleared[0] &= 0xE0;
        *out = r + GetF64(cleared);
        *cursor = in + 8;
        return true;
    }
    if (b == kAbsoluteTag) {
        if (left < 17)
            return false;
        *out = QorTime{GetF64(in + 9), GetF64(in + 1)};
        *cursor = in + 17;
        return true;
    }
    // A first byte such as 0x1F matches no form; as with truncated input, cursor and *out are
    // unchanged.
    return false;
}
