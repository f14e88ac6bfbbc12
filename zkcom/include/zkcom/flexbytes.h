// Little-endian loads and stores on flattened entries. Entries are only
// 2-byte aligned, so every access is a byte copy, never a cast.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline int16_t LoadI16(const uint8_t* p) { return static_cast<int16_t>(LoadU16(p)); }
inline uint32_t LoadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
inline uint64_t LoadU64(const uint8_t* p)
{
    return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline int64_t LoadI64(const uint8_t* p) { return static_cast<int64_t>(LoadU64(p)); }
inline float LoadF32(const uint8_t* p) { return std::bit_cast<float>(LoadU32(p)); }
// Through memory, not a returned double: that passes the x87 registers of
// 32-bit x86 wherever the call is not inlined, and they turn a signalling NaN
// quiet; ids travel in the bits of doubles.
inline void LoadF64(const uint8_t* p, double* out)
{
    const uint64_t bits = LoadU64(p);
    std::memcpy(out, &bits, sizeof bits);
}

inline void StoreU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreI32(uint8_t* p, int32_t v) { StoreU32(p, static_cast<uint32_t>(v)); }
inline void StoreU64(uint8_t* p, uint64_t v)
{
    StoreU32(p, static_cast<uint32_t>(v));
    StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void StoreF32(uint8_t* p, float v) { StoreU32(p, std::bit_cast<uint32_t>(v)); }
inline void StoreF64(uint8_t* p, double v) { StoreU64(p, std::bit_cast<uint64_t>(v)); }

inline constexpr int64_t RoundEven(int64_t n) { return n + (n & 1); }
// An element's slot in an array: rounded up to even, except that 1-byte
// elements are packed.
inline constexpr int64_t FlexSlotSize(int64_t n) { return n == 1 ? 1 : RoundEven(n); }
