// QorTime: whole seconds since 1904-01-01 00:00:00 UTC and the fraction of a
// second kept apart, so long absolute times keep sub-microsecond resolution.
// A plain pair of doubles, trivially copyable, passed by value like a C struct.
#pragma once

#include <cmath>
#include <cstdint>

struct QorTime {
    double seconds;
    double fraction;

    // 100-ns ticks from 1601-01-01 (FILETIME's origin) to 1904-01-01.
    static constexpr int64_t kEpochOffsetTicks = 95616288000000000LL;
    static constexpr double kTicksPerSecond = 10000000.0;

    void normalize()
    {
        if (fraction >= 1.0 || fraction <= -1.0) {
            const double f = std::floor(fraction);
            fraction -= f;
            seconds += f;
        }
        if (seconds > 0 && fraction < 0) {
            fraction += 1;
            seconds -= 1;
        } else if (seconds < 0 && fraction > 0) {
            fraction -= 1;
            seconds += 1;
        }
    }

    bool operator<(const QorTime& b) const
    {
        if (seconds < b.seconds)
            return true;
        if (seconds > b.seconds)
            return false;
        return fraction < b.fraction;
    }
    bool operator==(const QorTime& b) const { return seconds == b.seconds && fraction == b.fraction; }
    bool operator!=(const QorTime& b) const { return !(*this == b); }

    friend QorTime operator-(const QorTime& a, const QorTime& b)
    {
        QorTime r{a.seconds - b.seconds, a.fraction - b.fraction};
        r.normalize();
        return r;
    }

    friend QorTime operator+(const QorTime& t, double x)
    {
        const double w = std::floor(x);
        QorTime r{t.seconds + w, t.fraction + (x - w)};
        r.normalize();
        return r;
    }

    // FILETIME ticks. The fraction rounds to the nearest tick, half away from
    // zero on both signs, so fromFileTime(toFileTime(t)) gives t back. Values
    // whose ticks do not fit 64 bits saturate instead of overflowing.
    uint64_t toFileTime() const
    {
        const double whole = std::trunc(seconds) * kTicksPerSecond;
        const double part = std::trunc(fraction * kTicksPerSecond + (fraction < 0 ? -0.5 : 0.5));
        const double total = whole + part + static_cast<double>(kEpochOffsetTicks);
        if (!(total == total))
            return 0;
        // Inside the exactly representable range the sum is done in integers.
        constexpr double kLimit = 9.2e18;
        if (total >= kLimit)
            return static_cast<uint64_t>(INT64_MAX);
        if (total <= -kLimit)
            return static_cast<uint64_t>(INT64_MIN);
        if (std::fabs(whole) < kLimit && std::fabs(part) < kLimit) {
            const int64_t sum = static_cast<int64_t>(whole) + static_cast<int64_t>(part);
            int64_t r;
            if (!__builtin_add_overflow(sum, kEpochOffsetTicks, &r))
                return static_cast<uint64_t>(r);
        }
        return static_cast<uint64_t>(static_cast<int64_t>(total));
    }

    static QorTime fromFileTime(uint64_t ticks)
    {
        const int64_t d = static_cast<int64_t>(ticks - static_cast<uint64_t>(kEpochOffsetTicks));
        return QorTime{static_cast<double>(d / 10000000), static_cast<double>(d % 10000000) / kTicksPerSecond};
    }
};
