/*
 * Checks the GUID and string calls, the system clock and the conversion between UTF-16 and
 * multi-byte text. The conversions follow the process locale, so their test switches it and sets C
 * again at the end.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/com.h"
#include "platform/systime.h"
#include "platform/text.h"

namespace {

TEST(Guid, KernelGuidsCarryVersionFourBits)
{
    GUID a, b;
    ASSERT_EQ(Com::CoCreateGuid(&a), S_OK);
    ASSERT_EQ(Com::CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    // A random GUID has version 4 in the top four bits of Data3 and the variant bits 10 at the top
    // of Data4.
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
    EXPECT_EQ(Com::CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Bstr, LengthPrefixedAndTerminated)
{
    Com::BSTR s = Com::SysAllocStringLen(u"hello", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Com::SysStringLen(s), 3u);
    // This reads up to the NUL, so three units show that a terminator follows the copied part.
    EXPECT_EQ(std::u16string(s), u"hel");
    Com::SysFreeString(s);
    EXPECT_EQ(Com::SysStringLen(nullptr), 0u);
    Com::SysFreeString(nullptr);
}

TEST(SystemTime, TicksSince1601)
{
    // 2020-01-01 in FILETIME ticks; the clock is past it.
    EXPECT_GT(GetSystemTimeAsFileTime(), 132223104000000000ULL);
}

TEST(TextConversion, Utf16AndMultiByteBothWays)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(MultiByteToUtf16("abc", 3), std::u16string(u"abc"));
    EXPECT_EQ(Utf16ToMultiByte(u"abc", 3), std::string("abc"));
    EXPECT_FALSE(Utf16ToMultiByte(u"\u00E9", 1));
    if (std::setlocale(LC_ALL, "C.UTF-8")) {
        const char utf8[] = "\xE2\x82\xAC\xF0\x9D\x84\x9E";
        auto wide = MultiByteToUtf16(utf8, sizeof utf8 - 1);
        ASSERT_TRUE(wide);
        EXPECT_EQ(*wide, std::u16string(u"\u20AC\U0001D11E"));
        // The euro sign takes one unit and U+1D11E a surrogate pair, so 7 bytes become 3 units.
        EXPECT_EQ(wide->size(), 3u);
        EXPECT_EQ(Utf16ToMultiByte(wide->data(), wide->size()), std::string(utf8));
        // Half a surrogate pair fails the whole conversion, whichever half it is.
        const char16_t lone[] = {0xD834, u'a'};
        EXPECT_FALSE(Utf16ToMultiByte(lone, 2));
        const char16_t trail[] = {0xDD1E};
        EXPECT_FALSE(Utf16ToMultiByte(trail, 1));
        EXPECT_FALSE(MultiByteToUtf16("\xFF", 1));
        EXPECT_FALSE(MultiByteToUtf16("\xE2\x82", 2));
    }
    std::setlocale(LC_ALL, "C");
}

} // namespace
