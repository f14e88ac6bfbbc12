/*
 * Converts between string arrays and a length-prefixed byte form. Writing appends straight to the
 * buffer, while parsing gathers the strings in a local vector and hands them over only once the
 * whole list has been read.
 */
#include "foundation/stringlist.h"

#include <cstring>

#include "foundation/exception.h"

namespace {

void AppendBigEndian(Buffer* out, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    out->append(bytes, sizeof bytes);
}

uint32_t ReadBigEndian(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace

void SerializeStringList(const char** strings, int32_t count, Buffer* out)
{
    // As a u32 it would announce four billion strings that never follow.
    if (count < 0)
        throw Exception("SerializeStringList", E_INVALIDARG);
    AppendBigEndian(out, static_cast<uint32_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t n = static_cast<uint32_t>(std::strlen(strings[i]));
        AppendBigEndian(out, n);
        out->append(strings[i], n);
    }
}

// Null bytes with length 0 are not a pointer error; they fail as too short. Bytes left over after
// the last string are ignored.
HRESULT ParseStringList(const void* bytes, uint32_t length, std::vector<AString>* out)
{
    if (!out || (!bytes && length > 0))
        return E_POINTER;
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (length < 4)
        return E_FAIL;
    const uint32_t count = ReadBigEndian(p);
    // From here on pos never passes length, so length - pos cannot wrap. With length 12 there is
    // room for (12 - 4) / 4 = 2 strings, and a count of 3 is refused.
    uint32_t pos = 4;
    // Every string needs at least its length field, so a count that cannot
    // fit is refused before anything is reserved for it.
    if (count > (length - pos) / 4)
        return E_FAIL;
    std::vector<AString> strings;
    strings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (length - pos < 4)
            return E_FAIL;
        const uint32_t n = ReadBigEndian(p + pos);
        pos += 4;
        // Compared with the bytes that remain, because pos + n could wrap for a huge n and pass
        // the test.
        if (n > length - pos)
            return E_FAIL;
        strings.emplace_back(reinterpret_cast<const char*>(p + pos), n);
        pos += n;
    }
    out->insert(out->end(), strings.begin(), strings.end());
    return S_OK;
}
