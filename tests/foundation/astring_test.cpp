/*
 * Checks a string class that compares without regard to case, its conversions to and from UTF-16,
 * the InterfaceCall wrapper that turns C++ exceptions into HRESULTs, and the counting and locking
 * primitives. The tests build their own objects, but the conversions depend on the process-wide C
 * locale. Each conversion test therefore sets the locale it needs first, and the UTF-8 one puts
 * "C" back when it reaches its end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <map>

#include "foundation/astring.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(AString, CompareIgnoresCaseByOneFixedRule)
{
    // The last two rows fix the direction of folding. '[' is 0x5B and '_' is 0x5F, both between
    // 'A' (0x41) and 'a' (0x61), so they sort before a letter when letters are folded to lower
    // case and would sort after it if folded to upper case.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"Trace", "TRACE", 0}, {"ab", "ABC", -1}, {"abd", "ABC", 1}, {"", "", 0}, {"a", "", 1},
        // Bytes above 0x7F are compared as they are, unsigned.
        {"\xC4", "\xE4", -1}, {"\xE4", "a", 1}, {"[", "a", -1}, {"_", "A", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(AString(c.a).compare(AString(c.b))), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(Sign(AString(c.a).compare(c.b)), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(AString, SubstringCompare)
{
    AString s("Hello World");
    EXPECT_EQ(s.compare(6, 5, "WORLD", 5), 0);
    // A length beyond the end is cut to what is left: 100 becomes the 5 characters from position
    // 6.
    EXPECT_EQ(s.compare(6, 100, "world", 5), 0);
    EXPECT_LT(s.compare(0, 2, "hel", 3), 0);
    EXPECT_THROW(s.compare(12, 1, "x", 1), std::out_of_range);
}

TEST(AString, OwnsItsCharactersAndNeverHandsOutNull)
{
    AString empty;
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_STREQ(empty.c_str(), "");
    AString a("abc");
    AString b(a);
    EXPECT_NE(a.c_str(), b.c_str());
    b[0] = 'x';
    EXPECT_STREQ(a.c_str(), "abc");
    EXPECT_STREQ((a + "def").c_str(), "abcdef");
    EXPECT_STREQ((a + b).c_str(), "abcxbc");
}

TEST(AString, MapsKeyedByAStringIgnoreCase)
{
    std::map<AString, int> m;
    m[AString("/Data/DB")] = 1;
    m[AString("/data/db")] = 2;
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->second, 2);
}

TEST(AString, FromWideTextUnderTheCLocale)
{
    std::setlocale(LC_ALL, "C");
    EXPECT_STREQ(AString(u"plain").c_str(), "plain");
    // A character the C locale cannot write makes the whole string empty.
    EXPECT_STREQ(AString(u"ab\u00E9cd").c_str(), "");
    AString s("x");
    s = WString(u"abc");
    EXPECT_STREQ(s.c_str(), "abc");
    s = WString(u"\u4E2D");
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_STREQ(AString(static_cast<const WCHAR16*>(nullptr)).c_str(), "");
}

TEST(AString, FromWideTextUnderUtf8)
{
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    // U+1F600 is a surrogate pair in UTF-16, so two units must be joined before they become the
    // four bytes F0 9F 98 80.
    EXPECT_STREQ(AString(u"\u00E9\U0001F600").c_str(), "\xC3\xA9\xF0\x9F\x98\x80");
    WString w;
    ASSERT_TRUE(ToWString("\xC3\xA9\xF0\x9F\x98\x80", w));
    EXPECT_EQ(w, WString(u"\u00E9\U0001F600"));
    EXPECT_FALSE(ToWString("\xC3", w));
    std::setlocale(LC_ALL, "C");
}

TEST(Exception, CarriesContextAndCodeThroughAnInterface)
{
    // HRESULT is signed and failure codes are negative, so the result is cast before it is
    // compared with the unsigned constant.
    auto op = [] { return InterfaceCall([]() -> HRESULT { throw Exception("Subtrace::initialize", QUORVEL_E_ALREADYINITIALIZED); }); };
    EXPECT_EQ(static_cast<uint32_t>(op()), 0x8ABC0144u);
    try {
        throw Exception("Database::openTrace", E_FAIL);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Database::openTrace");
    }
    EXPECT_EQ(InterfaceCall([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(InterfaceCall([]() -> HRESULT { throw std::out_of_range("x"); }), E_FAIL);
    EXPECT_EQ(InterfaceCall([]() -> HRESULT { return S_FALSE; }), S_FALSE);
}

TEST(RefCount, LockedCountsAndReentrantSections)
{
    int32_t count = 0;
    EXPECT_EQ(LockedIncrement(&count), 1);
    EXPECT_EQ(LockedDecrement(&count), 0);
    CriticalSection section;
    CriticalSectionLock outer(&section);
    CriticalSectionLock inner(&section); // the holder takes it again without blocking
    SUCCEED();
}

} // namespace
