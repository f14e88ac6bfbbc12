/*
 * Computes the numeric keys and system-object settings the rest of the program names things by.
 * Name keys run UTF-16 text through the table-driven CRC, and 64-bit ids are folded from a fresh
 * GUID. The kernel-name prefix and the mutex access settings each come from a pure function of the
 * platform facts, wrapped by a function that evaluates it once and keeps the answer for the
 * process.
 */
#include "foundation/ids.h"

#include <array>
#include <cstring>
#include <mutex>

#include "foundation/refcount.h"
#include "platform/com.h"
#include "platform/text.h"

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// Being constexpr, the table is ready before any static initialiser runs, so a CRC may be taken
// that early.
constexpr std::array<uint32_t, 256> crcTable = MakeCrcTable();

CriticalSection securityDescriptorLock;
OpenSecurityDescriptor securityDescriptor;
bool securityDescriptorBuilt = false;

} // namespace

uint32_t Crc32(const void* data, uint32_t length, uint32_t seed)
{
    // The inversion here and on return cancel between calls, so a result passed as the next seed
    // continues the same CRC. Crc32OfWideString relies on this to feed two bytes at a time,
    // starting from 0.
    uint32_t crc = ~seed;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ crcTable[(crc ^ bytes[i]) & 0xFF];
    return ~crc;
}

uint32_t Crc32OfWideString(const WCHAR16* text)
{
    const size_t n = WideLength(text);
    uint8_t unit[2];
    uint32_t crc = 0;
    // Byte order is fixed little-endian whatever the host's.
    for (size_t i = 0; i < n; ++i) {
        unit[0] = static_cast<uint8_t>(text[i] & 0xFF);
        unit[1] = static_cast<uint8_t>(text[i] >> 8);
        crc = Crc32(unit, 2, crc);
    }
    return crc;
}

uint32_t ComputeNameCrc(const WCHAR16* name) { return Crc32OfWideString(name); }

uint64_t UniqueIdFromGuid(const GUID& guid)
{
    uint8_t bytes[16];
    std::memcpy(bytes, &guid, sizeof bytes);
    const uint32_t low = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    // Bytes 4 to 7 are the base of the high word; the fold then only sets bits, never clears them.
    // For example b = 93 tests bit 5 of byte 15 and sets bit 31.
    uint32_t high = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                    static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    // Fold every third of the 96 bits of bytes 4 to 15 into the high word.
    for (uint32_t b = 0; b < 96; b += 3)
        if ((bytes[4 + b / 8] >> (b % 8)) & 1)
            high |= 1u << (b / 3);
    return static_cast<uint64_t>(high) << 32 | low;
}

uint64_t NewUniqueId()
{
    GUID guid;
    if (FAILED(Com::CoCreateGuid(&guid)))
        return 0;
    return UniqueIdFromGuid(guid);
}

bool DecideTerminalServices(const OsFacts& facts)
{
    if (!facts.versionKnown || facts.platformId != VER_PLATFORM_WIN32_NT)
        return false;
    if (facts.majorVersion < 5)
        return facts.productSuite && *facts.productSuite == "Terminal Server";
    if (facts.minorVersion >= 1)
        return true;
    // An unset suite flag counts as no.
    return facts.terminalSuite.value_or(false);
}

bool IsTerminalServices()
{
    static std::once_flag decided;
    static bool answer = false;
    // Threads arriving during the first call wait for its answer.
    std::call_once(decided, [] { answer = DecideTerminalServices(CurrentOsFacts()); });
    return answer;
}

AString MakeKernelObjectName(const char* name)
{
    if (IsTerminalServices())
        return AString("Global\\") + name;
    return AString(name);
}

OpenSecurityDescriptor BuildOpenSecurityDescriptor(const OsFacts& facts)
{
    if (facts.versionKnown && facts.platformId == VER_PLATFORM_WIN32_WINDOWS)
        return OpenSecurityDescriptor{false, 0};
    return OpenSecurityDescriptor{true, 0644};
}

const OpenSecurityDescriptor* GetOpenSecurityDescriptor()
{
    CriticalSectionLock lock(&securityDescriptorLock);
    if (!securityDescriptorBuilt) {
        securityDescriptor = BuildOpenSecurityDescriptor(CurrentOsFacts());
        securityDescriptorBuilt = true;
    }
    // The pointer stays usable after the lock is released, because the static object is written
    // only once.
    return &securityDescriptor;
}
