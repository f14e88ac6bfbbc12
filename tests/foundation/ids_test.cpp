/*
 * Checks name CRCs, 64-bit ids made from GUIDs, the terminal services decision and the shared
 * security descriptor. Hand-made GUIDs and OsFacts take the place of the machine's own, so that
 * each rule can be tested alone. The GUID source is shared state, and a test that replaces it has
 * to put the default back.
 */
#include <gtest/gtest.h>

#include <set>

#include "foundation/ids.h"
#include "platform/com.h"

namespace {

TEST(Crc32, NameKeysOverUtf16CodeUnits)
{
    EXPECT_EQ(ComputeNameCrc(u""), 0x00000000u);
    EXPECT_EQ(ComputeNameCrc(u"abc"), 0xAD957AB0u);
    EXPECT_NE(ComputeNameCrc(u"abc"), ComputeNameCrc(u"ABC"));
    // The well-known CRC-32 check value for these nine digits; the last argument is the seed.
    EXPECT_EQ(Crc32("123456789", 9, 0), 0xCBF43926u);
    // A seed continues a running CRC.
    EXPECT_EQ(Crc32("6789", 4, Crc32("12345", 5, 0)), 0xCBF43926u);
}

// Bytes go in by memory offset and the rest stay zero, so 78 56 34 12 at offsets 0 to 3 reads as
// 0x12345678 on a little-endian machine.
GUID GuidFromBytes(std::initializer_list<std::pair<int, uint8_t>> set)
{
    uint8_t bytes[16] = {};
    for (auto [i, v] : set)
        bytes[i] = v;
    GUID g;
    std::memcpy(&g, bytes, 16);
    return g;
}

// The low word is the GUID's first four bytes, the high word bytes 4 to 7 with more bits folded
// in. Counting bits from byte 4, bit n also lands on bit n / 3 when 3 divides n. Byte 4 = 0x08 is
// bit 3, so bits 3 and 1 give 0xA; byte 15 = 0x20 is bit 93 and lands on bit 31.
TEST(NewUniqueId, FoldsEveryThirdBitIntoTheHighWord)
{
    struct Case {
        GUID guid;
        uint64_t id;
    } cases[] = {
        {GuidFromBytes({}), 0},
        {GuidFromBytes({{4, 0x08}}), 0x0000000A00000000ULL},
        {GuidFromBytes({{15, 0x20}}), 0x8000000000000000ULL},
        {GuidFromBytes({{0, 0x78}, {1, 0x56}, {2, 0x34}, {3, 0x12}}), 0x12345678ULL},
        {GuidFromBytes({{7, 0x40}}), (0x40000000ULL | (1ULL << 10)) << 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UniqueIdFromGuid(c.guid), c.id);
}

TEST(NewUniqueId, InjectedSourceAndFailure)
{
    SetGuidSource([](GUID* g) {
        *g = GuidFromBytes({{4, 0x08}});
        return S_OK;
    });
    EXPECT_EQ(NewUniqueId(), 0x0000000A00000000ULL);
    SetGuidSource([](GUID*) { return E_FAIL; });
    EXPECT_EQ(NewUniqueId(), 0u);
    // An empty function restores the default source; without it the ids would stay 0 here and in
    // later tests.
    SetGuidSource({});
    std::set<uint64_t> seen;
    for (int i = 0; i < 100; ++i)
        seen.insert(NewUniqueId());
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TerminalServices, DecisionFromThePlatformFacts)
{
    // NT 5.1, 5.2 and 6.1 to 6.3 answer true without the suite flag, 5.0 and 6.0 need it, and 4.0
    // goes by the product suite's text. Other platforms answer false even with the flag set.
    struct Case {
        uint32_t platform, major, minor;
        std::optional<bool> suite;
        std::optional<std::string> productSuite;
        bool answer;
    } cases[] = {
        {VER_PLATFORM_WIN32_NT, 5, 1, false, {}, true},
        {VER_PLATFORM_WIN32_NT, 5, 2, false, {}, true},
        {VER_PLATFORM_WIN32_NT, 6, 1, {}, {}, true},
        {VER_PLATFORM_WIN32_NT, 6, 2, false, {}, true},
        {VER_PLATFORM_WIN32_NT, 6, 3, false, {}, true},
        {VER_PLATFORM_WIN32_NT, 5, 0, false, {}, false},
        {VER_PLATFORM_WIN32_NT, 5, 0, true, {}, true},
        {VER_PLATFORM_WIN32_NT, 6, 0, true, {}, true},
        {VER_PLATFORM_WIN32_NT, 10, 0, false, {}, false},
        {VER_PLATFORM_WIN32_NT, 10, 0, {}, {}, false},
        {VER_PLATFORM_WIN32_NT, 4, 0, {}, std::string("Terminal Server"), true},
        {VER_PLATFORM_WIN32_NT, 4, 0, {}, std::string("Enterprise"), false},
        {VER_PLATFORM_WIN32_NT, 4, 0, {}, {}, false},
        {VER_PLATFORM_WIN32_WINDOWS, 5, 1, true, {}, false},
        {kPlatformPosix, 6, 1, true, {}, false},
    };
    for (const auto& c : cases) {
        OsFacts f;
        f.platformId = c.platform;
        f.majorVersion = c.major;
        f.minorVersion = c.minor;
        f.terminalSuite = c.suite;
        f.productSuite = c.productSuite;
        EXPECT_EQ(DecideTerminalServices(f), c.answer) << c.platform << " " << c.major << "." << c.minor;
    }
    // Version 6.1 would answer true, so the false comes from versionKnown alone.
    OsFacts unknown;
    unknown.versionKnown = false;
    unknown.platformId = VER_PLATFORM_WIN32_NT;
    unknown.majorVersion = 6;
    unknown.minorVersion = 1;
    EXPECT_FALSE(DecideTerminalServices(unknown));
}

TEST(TerminalServices, ThisMachineNeedsNoPrefix)
{
    EXPECT_FALSE(IsTerminalServices());
    EXPECT_STREQ(MakeKernelObjectName("quorvel/db").c_str(), "quorvel/db");
}

TEST(SecurityDescriptor, BuiltOnceWithOwnerOnlyWrites)
{
    const OpenSecurityDescriptor* a = GetOpenSecurityDescriptor();
    const OpenSecurityDescriptor* b = GetOpenSecurityDescriptor();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->hasAccessList);
    EXPECT_EQ(a->lockFileMode, 0644u);
    OsFacts old;
    old.platformId = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_FALSE(BuildOpenSecurityDescriptor(old).hasAccessList);
}

} // namespace
