/*
 * Checks how date and time pictures are turned into text, how strftime formats are translated into
 * pictures, and how file times become local calendar fields. Most cases are tables run through one
 * formatter against a fixed morning, with the failing picture or zone named in the message. The
 * results depend on the process environment, so the tests pin the locale or time zone variables
 * through scoped objects before they call the code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/localtime.h"
#include "support/scopedenv.h"

namespace {

// LC_ALL outranks the other locale variables, so setting it alone fixes day names, month names and
// default pictures whatever the machine uses.
struct CLocale {
    ScopedEnv all{"LC_ALL", "C"};
};

// Tuesday 2024-03-05 09:07:03.
constexpr LocalSystemTime kMorning{2024, 3, 2, 5, 9, 7, 3};

// The translation test reuses this pair with another meaning: there the first field is a strftime
// format and the second the picture expected from it.
struct PictureCase {
    const char* picture;
    const char* text;
};

// Letters that belong to times, and percent signs, pass through a date picture unchanged. Inside
// quotes a doubled apostrophe stands for one, and a quote left open runs to the end of the
// picture.
TEST(LocalTimeFormat, DatePictureFields)
{
    CLocale c;
    const PictureCase cases[] = {
        {"d", "5"},
        {"dd", "05"},
        {"ddd", "Tue"},
        {"dddd", "Tuesday"},
        {"M", "3"},
        {"MM", "03"},
        {"MMM", "Mar"},
        {"MMMM", "March"},
        {"y", "24"},
        {"yy", "24"},
        {"yyyy", "2024"},
        {"gg", ""},
        {"dd.MM.yyyy", "05.03.2024"},
        {"'dd' d", "dd 5"},
        {"d 'o''clock' ''", "5 o'clock '"},
        {"HH:mm ss tt", "HH:mm ss tt"},
        {"%s%n%d", "%s%n%5"},
        {"'unterminated d", "unterminated d"},
        {"", ""},
    };
    for (const auto& k : cases)
        EXPECT_EQ(FormatDatePicture(kMorning, k.picture), k.text) << k.picture;
    LocalSystemTime early = kMorning;
    // In 2024 both y and yy print 24. The year 2007 tells them apart, as 7 and 07.
    early.year = 2007;
    EXPECT_EQ(FormatDatePicture(early, "y/yy"), "7/07");
}

// On the 12-hour clock hour 0 prints as 12 and hour 13 as 1, while noon is already PM. Here the
// date letters are the ones that pass through.
TEST(LocalTimeFormat, TimePictureFields)
{
    CLocale c;
    struct Case {
        int hour;
        const char* picture;
        const char* text;
    };
    const Case cases[] = {
        {9, "h hh H HH", "9 09 9 09"},
        {0, "h hh H HH", "12 12 0 00"},
        {13, "h hh H HH", "1 01 13 13"},
        {12, "h tt t", "12 PM P"},
        {0, "tt t", "AM A"},
        {9, "m mm s ss", "7 07 3 03"},
        {9, "HH:mm:ss'.250'", "09:07:03.250"},
        {9, "'h' d M y", "h d M y"},
        {9, "%d%s", "%d%3"},
    };
    for (const auto& k : cases) {
        LocalSystemTime t = kMorning;
        t.hour = k.hour;
        EXPECT_EQ(FormatTimePicture(t, k.picture), k.text) << k.picture;
    }
}

TEST(LocalTimeFormat, LocaleDefaults)
{
    CLocale c;
    EXPECT_EQ(LocaleShortDatePicture(), "MM/dd/yy");
    EXPECT_EQ(LocaleTimePicture(), "HH:mm:ss");
    // A null picture selects the locale's own, so 5 March prints month first, as the C locale has
    // it.
    EXPECT_EQ(FormatDatePicture(kMorning, nullptr), "03/05/24");
    EXPECT_EQ(FormatTimePicture(kMorning, nullptr), "09:07:03");
}

// Literal letters must come out quoted, or the formatter would read them as fields: the h in
// "%Hh%M" becomes 'h'. The E modifier is dropped, so %Ey gives yy.
TEST(LocalTimeFormat, StrftimeFormatsBecomePictures)
{
    const PictureCase cases[] = {
        {"%I:%M:%S %p", "hh:mm:ss tt"},
        {"%r", "hh:mm:ss tt"},
        {"%T", "HH:mm:ss"},
        {"%d.%m.%Y", "dd.MM.yyyy"},
        {"%D", "MM/dd/yy"},
        {"%Hh%M", "HH'h'mm"},
        {"%a %e %b %Ey", "ddd d MMM yy"},
        {"it's %H", "'it''s' HH"},
        {"%H %% %Z", "HH % "},
    };
    for (const auto& k : cases)
        EXPECT_EQ(PictureFromStrftime(k.picture), k.text) << k.picture;
}

// LC_ALL is cleared first because it would override the variables set below. LC_CTYPE is then
// preferred to LANG, and a locale the system does not have falls back to C.
TEST(LocalTimeFormat, UserLocaleComesFromTheEnvironment)
{
    ScopedEnv all("LC_ALL", nullptr);
    {
        ScopedEnv ctype("LC_CTYPE", "C.UTF-8");
        ScopedEnv lang("LANG", "C");
        EXPECT_EQ(UserLocaleName(), "C.UTF-8");
    }
    {
        ScopedEnv ctype("LC_CTYPE", "");
        ScopedEnv lang("LANG", "C.UTF-8");
        EXPECT_EQ(UserLocaleName(), "C.UTF-8");
    }
    {
        ScopedEnv ctype("LC_CTYPE", "xx_NOWHERE.UTF-8");
        EXPECT_EQ(UserLocaleName(), "C");
        EXPECT_EQ(LocaleTimePicture(), "HH:mm:ss");
    }
    ScopedEnv ctype("LC_CTYPE", nullptr);
    ScopedEnv lang("LANG", nullptr);
    EXPECT_EQ(UserLocaleName(), "C");
}

TEST(LocalTimeFormat, FileTimeInTheProcessTimeZone)
{
    // 2024-07-01 12:30:15 UTC as 100-ns ticks since 1601.
    const uint64_t ticks = (1719837015ULL + 11644473600ULL) * 10000000ULL + 9999999;
    struct Case {
        const char* zone;
        int day, hour, minute;
    };
    // A minus sign in TZ means east of Greenwich. YST-11:45 adds 11:45 to 12:30 and lands at 00:15
    // on the next day; the New York style rule has daylight time in July, so it is 4 hours behind
    // and gives 8:30.
    const Case cases[] = {
        {"UTC0", 1, 12, 30},
        {"XST-2", 1, 14, 30},
        {"EST5EDT,M3.2.0,M11.1.0", 1, 8, 30},
        {"YST-11:45", 2, 0, 15},
    };
    for (const auto& k : cases) {
        ScopedEnv tz("TZ", k.zone);
        LocalSystemTime t{};
        ASSERT_TRUE(FileTimeToLocalSystemTime(ticks, &t)) << k.zone;
        EXPECT_EQ(t.year, 2024);
        EXPECT_EQ(t.month, 7);
        EXPECT_EQ(t.day, k.day) << k.zone;
        EXPECT_EQ(t.hour, k.hour) << k.zone;
        EXPECT_EQ(t.minute, k.minute) << k.zone;
        // The ticks lie one short of the next full second, so rounding would give 16.
        EXPECT_EQ(t.second, 15) << "the seconds are truncated";
        // 1 July 2024 is a Monday, which counts as 1 with Sunday as 0. The zone that crosses
        // midnight must move the weekday along with the day.
        EXPECT_EQ(t.dayOfWeek, k.day == 1 ? 1 : 2);
    }
    LocalSystemTime t{};
    // A tick count with the top bit set does not fit a signed 64-bit value and is refused.
    EXPECT_FALSE(FileTimeToLocalSystemTime(0x8000000000000000ULL, &t));
    // Tick 0 is midnight on 1 January 1601 in UTC. A zone west of it would show the last day of
    // 1600, so the zone is fixed first.
    ScopedEnv tz("TZ", "UTC0");
    ASSERT_TRUE(FileTimeToLocalSystemTime(0, &t));
    EXPECT_EQ(t.year, 1601);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
}

} // namespace
