// Hand-built flattened entries for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes I32(int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}
inline Bytes F64(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return I32(static_cast<int32_t>(u)) + I32(static_cast<int32_t>(u >> 32));
}
inline Bytes Raw(std::initializer_list<uint8_t> b) { return Bytes(b); }
inline Bytes Pad(Bytes b)
{
    if (b.size() % 2)
        b.push_back(0);
    return b;
}
// An entry: its length word, then the body.
inline Bytes Ent(const Bytes& body) { return I32(static_cast<int32_t>(4 + body.size())) + body; }
// Counted narrow text, padded to even.
inline Bytes Str(const std::string& s) { return Pad(I32(static_cast<int32_t>(s.size())) + Bytes(s.begin(), s.end())); }
inline Bytes NameItem(const std::string& name) { return U16(0x4003) + Ent(U16(0x900) + Str(name)); }
// A named attribute item whose value is descriptor + data.
inline Bytes Attr(const std::string& name, const Bytes& value) { return U16(0x4002) + Ent(NameItem(name) + value); }

// A heap copy of exactly the bytes, so that the sanitizer sees any read past them.
inline std::unique_ptr<uint8_t[]> Exact(const Bytes& b)
{
    auto p = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
    if (!b.empty())
        std::memcpy(p.get(), b.data(), b.size());
    return p;
}
