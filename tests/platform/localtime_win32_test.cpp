// Date and time pictures through the Windows calls. Windows only; the Linux
// formatter has its own tests.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/localtime.h"

namespace {

// Tuesday 2024-03-05 09:07:03.
constexpr LocalSystemTime kMorning{2024, 3, 2, 5, 9, 7, 3};

TEST(Win32LocalTime, NumericPicturesAndQuotedText)
{
    struct Case {
        const char* picture;
        const char* date;
    } const dates[] = {
        {"d", "5"}, {"dd", "05"}, {"M", "3"}, {"MM", "03"}, {"yy", "24"}, {"yyyy", "2024"},
        {"dd.MM.yyyy", "05.03.2024"}, {"'dd' d", "dd 5"}, {"", ""},
    };
    for (const auto& c : dates)
        EXPECT_EQ(FormatDatePicture(kMorning, c.picture), c.date) << c.picture;
    const Case times[] = {
        {"HH:mm:ss", "09:07:03"}, {"h", "9"}, {"H'h'mm", "9h07"}, {"", ""},
    };
    for (const auto& c : times)
        EXPECT_EQ(FormatTimePicture(kMorning, c.picture), c.date) << c.picture;
    LocalSystemTime evening = kMorning;
    evening.hour = 21;
    EXPECT_EQ(FormatTimePicture(evening, "hh:mm"), "09:07");
    EXPECT_EQ(FormatTimePicture(evening, "HH:mm"), "21:07");
}

TEST(Win32LocalTime, LocaleOwnPicturesAreTheNullPictures)
{
    EXPECT_FALSE(LocaleShortDatePicture().empty());
    EXPECT_FALSE(LocaleTimePicture().empty());
    EXPECT_EQ(FormatDatePicture(kMorning, nullptr), FormatDatePicture(kMorning, LocaleShortDatePicture().c_str()));
    EXPECT_EQ(FormatTimePicture(kMorning, nullptr), FormatTimePicture(kMorning, LocaleTimePicture().c_str()));
}

TEST(Win32LocalTime, ConversionKeepsTheMinutesAndRefusesTicksPastInt64)
{
    // 2024-03-05 09:07:03.5 UTC: zones shift by whole quarter hours at most,
    // so the seconds stay and the minutes differ by a multiple of 15.
    const uint64_t ticks = 133541032235000000ull;
    LocalSystemTime local{};
    ASSERT_TRUE(FileTimeToLocalSystemTime(ticks, &local));
    EXPECT_EQ(local.second, 3);
    EXPECT_EQ((local.minute - 7 + 60) % 15, 0);
    EXPECT_FALSE(FileTimeToLocalSystemTime(uint64_t(INT64_MAX) + 1, &local));
}

} // namespace
