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
    // whose ticks do not fit 64 bits saturate at INT64_MAX or INT64_MIN,
    // unnormalised ones included; a NaN gives 0.
    uint64_t toFileTime() const
    {
        // The offset is a whole number of seconds: added there, the result
        // takes one checked addition of two integers.
        const double whole = std::trunc(seconds);
        const double shifted = whole + static_cast<double>(kEpochOffsetTicks / 10000000);
        const double part = std::trunc(fraction * kTicksPerSecond + (fraction < 0 ? -0.5 : 0.5));
        if (std::isnan(shifted) || std::isnan(part))
            return 0;
        constexpr double kMaxSeconds = static_cast<double>(INT64_MAX / 10000000);
        if (std::fabs(shifted) <= kMaxSeconds && fitsTicks(part))
            return static_cast<uint64_t>(
                addSaturating(static_cast<int64_t>(shifted) * 10000000, static_cast<int64_t>(part)));
        // A part beyond 64 bits: only a near cancellation, which the double
        // sum gets exactly, brings the total back into range.
        const double total = (whole * kTicksPerSecond + part) + static_cast<double>(kEpochOffsetTicks);
        if (std::isnan(total))
            return 0;
        if (!fitsTicks(total))
            return static_cast<uint64_t>(total > 0 ? INT64_MAX : INT64_MIN);
        return static_cast<uint64_t>(static_cast<int64_t>(total));
    }

    static QorTime fromFileTime(uint64_t ticks)
    {
        const int64_t d = static_cast<int64_t>(ticks - static_cast<uint64_t>(kEpochOffsetTicks));
        return QorTime{static_cast<double>(d / 10000000), static_cast<double>(d % 10000000) / kTicksPerSecond};
    }

private:
    static bool fitsTicks(double x) { return x >= -9223372036854775808.0 && x < 9223372036854775808.0; }
    static int64_t addSaturating(int64_t x, int64_t y)
    {
        if (y > 0 && x > INT64_MAX - y)
            return INT64_MAX;
        if (y < 0 && x < INT64_MIN - y)
            return INT64_MIN;
        return x + y;
    }
};
