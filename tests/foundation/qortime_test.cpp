/*
 * Pins down a time held as seconds plus fraction: its normal form, arithmetic, ordering and
 * conversion to and from FILETIME ticks of 100 ns. Arithmetic returns normalised values, but
 * comparison looks at the fields unchanged, so values built by hand need normalize() before they
 * are ordered. Conversion adds a fixed epoch offset, rounds to the nearest tick and clamps at the
 * ends of int64_t.
 */
#include <gtest/gtest.h>

#include "quorvel/qortime.h"

namespace {

struct NormalizeCase {
    QorTime in, out;
};

TEST(QorTime, NormalizeGivesTheNormalForm)
{
    // In normal form the fraction is below 1 in size and shares the sign of the seconds. {3, -2.5}
    // first carries two seconds to {1, -0.5}, then borrows one to become {0, 0.5}. With zero
    // seconds there is no sign to match, so {0, -0.5} stays.
    const NormalizeCase cases[] = {
        {{5, -0.25}, {4, 0.75}}, {{-5, 0.25}, {-4, -0.75}}, {{0, -0.5}, {0, -0.5}},
        {{3, 2.5}, {5, 0.5}},    {{3, -1.0}, {2, 0}},       {{3, -2.5}, {0, 0.5}},
        {{-3, -1.5}, {-4, -0.5}}, {{0, 1.25}, {1, 0.25}},
    };
    for (const auto& c : cases) {
        QorTime t = c.in;
        t.normalize();
        EXPECT_EQ(t.seconds, c.out.seconds) << c.in.seconds << "," << c.in.fraction;
        EXPECT_DOUBLE_EQ(t.fraction, c.out.fraction) << c.in.seconds << "," << c.in.fraction;
    }
}

TEST(QorTime, ArithmeticNormalises)
{
    QorTime a = QorTime{10, 0.75} + 1.5;
    EXPECT_EQ(a.seconds, 12);
    EXPECT_DOUBLE_EQ(a.fraction, 0.25);
    // 0.1 - 0.25 leaves {10, -0.15}; borrowing a second gives {9, 0.85}.
    QorTime b = QorTime{10, 0.1} + (-0.25);
    EXPECT_EQ(b.seconds, 9);
    EXPECT_DOUBLE_EQ(b.fraction, 0.85);
    QorTime c = QorTime{10, 0.25} - QorTime{3, 0.75};
    EXPECT_EQ(c.seconds, 6);
    EXPECT_DOUBLE_EQ(c.fraction, 0.5);
}

TEST(QorTime, OrderComparesFieldsAsTheyStand)
{
    EXPECT_TRUE((QorTime{7, 0.9} < QorTime{8, 0.1}));
    EXPECT_FALSE((QorTime{8, 0.1} < QorTime{8, 0.1}));
    EXPECT_TRUE((QorTime{8, 0.1} < QorTime{8, 0.2}));
    // {9, -0.5} means 8.5 s, which is less than 8.7 s, yet it does not compare as less because 9 >
    // 8 decides first.
    EXPECT_FALSE((QorTime{9, -0.5} < QorTime{8, 0.7}));
    EXPECT_TRUE((QorTime{1, 0} == QorTime{1, 0}));
    EXPECT_TRUE((QorTime{1, 0} != QorTime{1, 0.5}));
}

TEST(QorTime, FileTimeConversion)
{
    constexpr uint64_t epoch = 95616288000000000ULL;
    EXPECT_EQ((QorTime{0, 0}.toFileTime()), epoch);
    QorTime t = QorTime::fromFileTime(epoch + 15000000);
    EXPECT_EQ(t.seconds, 1);
    EXPECT_DOUBLE_EQ(t.fraction, 0.5);
    // Before the epoch the seconds truncate toward zero and the fraction carries the sign, so half
    // a second earlier is {0, -0.5} and not {-1, 0.5}.
    t = QorTime::fromFileTime(epoch - 5000000);
    EXPECT_EQ(t.seconds, 0);
    EXPECT_DOUBLE_EQ(t.fraction, -0.5);
    // Half a tick rounds away from zero, here up to 1; the next test has the mirror case, down to
    // -1.
    EXPECT_EQ((QorTime{0, 0.00000005}.toFileTime()), epoch + 1);
    EXPECT_EQ((QorTime{-2, -0.25}.toFileTime()), epoch - 22500000);
}

TEST(QorTime, NegativeFractionsRoundToTheNearestTickAndRoundTrip)
{
    EXPECT_EQ((QorTime{0, -0.00000005}.toFileTime()), 95616288000000000ULL - 1);
    // These are in normal form with at most seven decimals, which is whole ticks, so the round
    // trip loses nothing but floating-point noise.
    const QorTime values[] = {{0, -0.5}, {-1, -0.3}, {3600, 0.1234567}, {-86400, -0.9999999}, {0, 0}};
    for (const auto& v : values) {
        QorTime back = QorTime::fromFileTime(v.toFileTime());
        EXPECT_EQ(back.seconds, v.seconds);
        EXPECT_NEAR(back.fraction, v.fraction, 1e-9);
    }
}

TEST(QorTime, HugeValuesSaturateInsteadOfOverflowing)
{
    // The upper limit is exact: 912775574885 s is 9127755748850000000 ticks, and with the epoch
    // added 4775807 ticks remain up to INT64_MAX. A fraction of 0.4775806 therefore gives max - 1.
    // A sum that is not a number, infinity minus infinity included, gives 0 ticks and not the
    // epoch.
    const auto max = static_cast<int64_t>(INT64_MAX), min = static_cast<int64_t>(INT64_MIN);
    constexpr int64_t epoch = QorTime::kEpochOffsetTicks;
    const double inf = HUGE_VAL;
    struct Case {
        QorTime t;
        int64_t ticks;
    } cases[] = {
        {{1e300, 0}, max},
        {{-1e300, 0}, min},
        {{inf, 0}, max},
        {{0, -inf}, min},
        {{NAN, 0}, 0},
        {{0, NAN}, 0},
        {{inf, -inf}, 0},
        // Near the ends the exact sum counts, not a rounded one.
        {{912775574885.0, 0.4775806}, max - 1},
        {{912775574885.0, 0.4775807}, max},
        {{912775574885.0, 0.4775808}, max},
        {{911438371200.0, 0}, 9210000000000000000},
        {{-931898832485.0, -0.4775807}, min + 1},
        {{-931898832485.0, -0.4775808}, min},
        {{-931898832485.0, -0.4775809}, min},
        {{-931000000000.0, 0}, -9214383712000000000},  // -9.31e18 ticks + epoch
        // Unnormalised: the tick parts are added with care.
        {{-500000000000.0, -425000000000.0}, -9154383712000000000},  // -9.25e18 ticks + epoch
        {{500000000000.0, 450000000000.0}, max},
        {{-600000000000.0, -600000000000.0}, min},
        {{600000000000.0, -600000000000.0}, epoch},
        {{1e300, -1e300}, epoch},
        {{1e300, -1e293}, max},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t.seconds << " " << c.t.fraction);
        // The result is compared as signed, since times before the FILETIME origin are negative
        // tick counts.
        EXPECT_EQ(static_cast<int64_t>(c.t.toFileTime()), c.ticks);
    }
}

// A further field or a hand-written copy constructor stops the build here.
static_assert(std::is_trivially_copyable_v<QorTime> && sizeof(QorTime) == 16);

} // namespace
