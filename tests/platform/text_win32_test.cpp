// Multibyte text and UTF-16 under the Windows C library's locales: its "C"
// locale's bytes are the first 256 characters, a locale of a code page
// converts through that code page. Windows only; com_test.cpp holds Linux's.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/text.h"

namespace {

TEST(Win32TextConversion, TheLocalesCodePageBothWaysAndWhatItCannotWrite)
{
    struct Case {
        const char* locale;
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"C", "a\xE9\xFF", u"a\u00E9\u00FF"},
        {".1252", "a\x80\xE9", u"a\u20AC\u00E9"},
        // Double-byte characters: Hiragana A and the yen sign's full width.
        {".932", "a\x82\xA0\x81\x8F", u"a\u3042\uFFE5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ASSERT_NE(std::setlocale(LC_ALL, c.locale), nullptr);
        const auto wide = MultiByteToUtf16(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(wide);
        EXPECT_EQ(*wide, c.units);
        // Through the library's own wide type, whatever it is.
        const std::basic_string<WCHAR16> units(c.units.begin(), c.units.end());
        EXPECT_EQ(Utf16ToMultiByte(units.data(), units.size()), c.bytes);
        // An embedded NUL ends the text both ways.
        EXPECT_EQ(MultiByteToUtf16("ab\0c", 4), std::u16string(u"ab"));
        const WCHAR16 nul[] = {u'a', 0, u'b'};
        EXPECT_EQ(Utf16ToMultiByte(nul, 3), std::string("a"));

        // A character the code page has no byte for fails rather than turning
        // into '?' or a look-alike (U+0100 would be written as 'A' by the
        // best fit), and so does an unpaired surrogate.
        const WCHAR16 cannot[][2] = {{0x0100, 0}, {0x0E01, 0}, {0xD834, u'a'}, {0xDD1E, 0}};
        for (const auto& text : cannot)
            EXPECT_FALSE(Utf16ToMultiByte(text, text[1] ? 2 : 1)) << std::hex << static_cast<unsigned>(text[0]);
    }
    // A lead byte without its trail byte is no character of code page 932.
    ASSERT_NE(std::setlocale(LC_ALL, ".932"), nullptr);
    EXPECT_FALSE(MultiByteToUtf16("a\x82", 2));
    std::setlocale(LC_ALL, "C");
}

} // namespace
