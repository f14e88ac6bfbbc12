/*
 * Checks that numbers and clock values come out as exact text. The number tests read both the
 * buffer and the returned length, whose sign tells text from stars. The time tests go from a part
 * to the whole: first the fraction put into a time picture, then the complete line of date and
 * time. Locale and zone come from environment variables, which have to be set before anything is
 * formatted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/format.h"
#include "support/scopedenv.h"

namespace {

// Pins six significant digits and an exponent without padding zeros: 123456789 becomes 1.23457E+8,
// and 100000 stays plain while 1e6 takes an exponent. The result is the length without the NUL.
TEST(FormatValue, GeneralFormatWithShortExponent)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "0.5"},           {1e20, "1E+20"},    {1e-5, "1E-5"},       {123456789, "1.23457E+8"},
        {1.5e12, "1.5E+12"},    {1e100, "1E+100"},  {-2.5e-10, "-2.5E-10"}, {0, "0"},
        {100000, "100000"},     {1e6, "1E+6"},      {1e-300, "1E-300"},   {-42, "-42"},
    };
    for (const auto& k : cases) {
        char buffer[32];
        const int32_t n = FormatValue({k.value, buffer, sizeof buffer});
        EXPECT_STREQ(buffer, k.text);
        EXPECT_EQ(n, static_cast<int32_t>(std::strlen(k.text))) << k.text;
    }
}

TEST(FormatValue, StarsWhenTheTextDoesNotFit)
{
    char buffer[40];
    // The text needs 11 bytes with its NUL. In 4 bytes it becomes 3 stars, and the result is the
    // negated star count, -(4 - 1) = -3.
    EXPECT_EQ(FormatValue({123456789, buffer, 4}), -3);
    EXPECT_STREQ(buffer, "***");
    EXPECT_EQ(FormatValue({0.5, buffer, 4}), 3) << "the text and its NUL fit exactly";
    EXPECT_STREQ(buffer, "0.5");
    EXPECT_EQ(FormatValue({0.5, buffer, 3}), -2);
    EXPECT_STREQ(buffer, "**");
    // What must fit is the text with its short exponent, whatever number of
    // exponent digits the C library prints.
    struct Case {
        double value;
        int32_t size;
        int32_t result;
        const char* text;
    };
    const Case fits[] = {
        {1e-5, 5, 4, "1E-5"},       {1e20, 6, 5, "1E+20"},          {1e20, 5, -4, "****"},
        {1e100, 7, 6, "1E+100"},    {1e100, 6, -5, "*****"},         {-2.5e-10, 9, 8, "-2.5E-10"},
        {123456789, 11, 10, "1.23457E+8"}, {123456789, 10, -9, "*********"},
    };
    for (const Case& k : fits) {
        EXPECT_EQ(FormatValue({k.value, buffer, k.size}), k.result) << k.value << " in " << k.size;
        EXPECT_STREQ(buffer, k.text) << k.value << " in " << k.size;
    }
    // A null buffer or a size of zero or less gives 0, and the 'x' shows that not even a NUL is
    // stored.
    EXPECT_EQ(FormatValue({0.5, nullptr, 32}), 0);
    buffer[0] = 'x';
    EXPECT_EQ(FormatValue({0.5, buffer, 0}), 0);
    EXPECT_EQ(FormatValue({0.5, buffer, -5}), 0);
    EXPECT_EQ(buffer[0], 'x');

    // The stars stop at 15: sizes 40 and 16 both give -15, while size 1 has room for the NUL alone
    // and gives 0.
    EXPECT_EQ(FormatOverflow(buffer, 40), -15);
    EXPECT_STREQ(buffer, "***************");
    EXPECT_EQ(FormatOverflow(buffer, 16), -15);
    EXPECT_EQ(FormatOverflow(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
}

TEST(TimePictureWithFraction, InsertsTheFractionAfterSeconds)
{
    ScopedEnv locale("LC_ALL", "C");
    struct Case {
        const char* picture;
        int32_t digits;
        double fraction;
        const char* result;
    };
    // A null picture stands for the locale's own, and an empty one stays empty. Quoted letters are
    // passed over, while each unquoted run of seconds gets the fraction. Digits that meet quoted
    // text join its quotes, as in '.250Z'. A fraction that rounds up to a whole second leaves only
    // zeros here: 0.9996 at 3 digits gives .000.
    const Case cases[] = {
        {"HH:mm:ss", 3, 0.25, "HH:mm:ss'.250'"},
        {"HH:mm:ss", 0, 0.25, "HH:mm:ss"},
        {"HH:mm:ss", 1, 0.05, "HH:mm:ss'.1'"},
        {"HH:mm:ss", 6, 0.000001, "HH:mm:ss'.000001'"},
        {"HH:mm:ss", 3, 0.9996, "HH:mm:ss'.000'"},
        {"h:mm:ss tt", 2, 0.5, "h:mm:ss'.50' tt"},
        {"HH:mm:ss'Z'", 3, 0.25, "HH:mm:ss'.250Z'"},
        {"'s' m s", 1, 0.25, "'s' m s'.3'"},
        {"s%dss", 2, 0.07, "s'.07'%dss'.07'"},
        {"", 3, 0.25, ""},
        {nullptr, 3, 0.25, "HH:mm:ss'.250'"},
        {nullptr, 0, 0.25, "HH:mm:ss"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(std::string(TimePictureWithFraction(k.picture, k.digits, k.fraction).c_str()), k.result)
            << (k.picture ? k.picture : "(null)") << " " << k.digits << " " << k.fraction;
}

// Tuesday 2024-03-05 12:00:05 UTC.
constexpr double kNoonSeconds = 3792484805.0;

TEST(FormatLocalTime, PartsPicturesAndOrder)
{
    ScopedEnv locale("LC_ALL", "C");
    ScopedEnv zone("TZ", "UTC0");
    struct Case {
        QorTime t;
        const char* date;
        const char* time;
        int32_t digits;
        bool timeFirst;
        const char* text;
    };
    // A time of {0, 0} gives empty text, which also shows that the old content of the output is
    // replaced. An empty picture leaves out its part and the space between. With 0 digits the
    // fraction is dropped, not rounded, so 0.75 keeps 12:00:05.
    const Case cases[] = {
        {{0, 0}, nullptr, nullptr, 3, false, ""},
        {{kNoonSeconds, 0.25}, nullptr, nullptr, 3, false, "03/05/24 12:00:05.250"},
        {{kNoonSeconds, 0.25}, nullptr, nullptr, 3, true, "12:00:05.250 03/05/24"},
        {{kNoonSeconds, 0.25}, "", nullptr, 3, false, "12:00:05.250"},
        {{kNoonSeconds, 0.25}, nullptr, "", 3, false, "03/05/24"},
        {{kNoonSeconds, 0.25}, "dddd d MMMM yyyy", "h:mm tt", 0, false, "Tuesday 5 March 2024 12:00 PM"},
        {{kNoonSeconds, 0.75}, "", nullptr, 0, false, "12:00:05"},
        // A fraction that rounds to a whole second carries into the seconds,
        // and on into the date.
        {{kNoonSeconds, 0.9996}, "", nullptr, 3, false, "12:00:06.000"},
        {{3818534399.0, 0.99999}, "yyyy-MM-dd", "HH:mm:ss", 4, false, "2025-01-01 00:00:00.0000"},
        {{3818534399.0, 0.99999}, "yyyy-MM-dd", "HH:mm:ss", 5, false, "2024-12-31 23:59:59.99999"},
        // Before 1904 the fraction is negative; the clock shows it from the
        // second before.
        {{-1, -0.25}, "yyyy-MM-dd", nullptr, 3, false, "1903-12-31 23:59:58.750"},
    };
    for (const auto& k : cases) {
        AString out("stale");
        FormatLocalTime(&out, &k.t, k.date, k.time, k.digits, k.timeFirst);
        EXPECT_EQ(std::string(out.c_str()), k.text) << (&k - cases);
    }
}

TEST(FormatLocalTime, UsesTheProcessTimeZone)
{
    ScopedEnv locale("LC_ALL", "C");
    struct Case {
        const char* zone;
        double seconds; // since 1904
        const char* text;
    };
    // POSIX zones count hours west of UTC, so XST-2 turns 12:00 into 14:00. Daylight time in the
    // other zone starts on the second Sunday in March: 5 March still reads 07:00, and 3 July, 120
    // days later, 08:00.
    const Case cases[] = {
        {"XST-2", kNoonSeconds, "03/05/24 14:00:05.250"},
        {"EST5EDT,M3.2.0,M11.1.0", kNoonSeconds, "03/05/24 07:00:05.250"},
        {"EST5EDT,M3.2.0,M11.1.0", kNoonSeconds + 120 * 86400, "07/03/24 08:00:05.250"},
    };
    for (const auto& k : cases) {
        ScopedEnv zone("TZ", k.zone);
        AString out;
        const QorTime t{k.seconds, 0.25};
        FormatLocalTime(&out, &t, nullptr, nullptr, 3, false);
        EXPECT_EQ(std::string(out.c_str()), k.text) << k.zone;
    }
}

} // namespace
