#include "foundation/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/localtime.h"

namespace {

// More digits than a 64-bit count holds would only repeat the double's noise.
constexpr int32_t kMaxFractionDigits = 18;

// The date and time texts were written into buffers of 512 bytes; a longer
// text fails, and that part stays empty.
constexpr size_t kPartLimit = 511;

int64_t PowerOfTen(int32_t digits)
{
    int64_t p = 1;
    for (int32_t i = 0; i < digits; ++i)
        p *= 10;
    return p;
}

int32_t ClampDigits(int32_t digits)
{
    if (digits < 0)
        return 0;
    return digits > kMaxFractionDigits ? kMaxFractionDigits : digits;
}

// fraction x 10, digits times, rounded half up. One multiplication by the
// power would round differently on some halves.
int64_t ScaledFraction(double fraction, int32_t digits)
{
    for (int32_t i = 0; i < digits; ++i)
        fraction *= 10;
    const double r = std::floor(fraction + 0.5);
    // The bound lies below INT64_MAX, so the cast further down stays in range.
    if (r >= 9.0e18)
        return INT64_MAX;
    return r >= 0 ? static_cast<int64_t>(r) : -1; // a NaN too
}

} // namespace

int32_t FormatOverflow(char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return 0;
    // At most 15 stars are written: a size of 8 gives 7 stars and returns -7, a size of 100 gives
    // 15 and -15. The negative length tells the caller that the value did not fit.
    const int32_t n = (size < 16 ? size : 16) - 1;
    std::memset(buffer, '*', static_cast<size_t>(n));
    buffer[n] = '\0';
    return -n;
}

int32_t FormatValue(const FormatArgs& args)
{
    if (!args.buffer || args.size <= 0)
        return 0;
    // C libraries print two or three exponent digits: the text is shortened
    // before it is measured against the buffer, so that what fits is the
    // same on every platform. A double's longest text is 13 characters.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%G", args.value);
    if (n < 0 || n >= static_cast<int>(sizeof text))
        return FormatOverflow(args.buffer, args.size);
    size_t length = static_cast<size_t>(n);
    if (char* e = std::strchr(text, 'E')) {
        char* digits = e + 2; // past the sign
        char* p = digits;
        while (*p == '0' && p[1])
            ++p;
        if (p != digits) {
            const size_t rest = std::strlen(p);
            std::memmove(digits, p, rest + 1);
            length = static_cast<size_t>(digits - text) + rest;
        }
    }
    if (length >= static_cast<size_t>(args.size))
        return FormatOverflow(args.buffer, args.size);
    std::memcpy(args.buffer, text, length + 1);
    return static_cast<int32_t>(length);
}

AString TimePictureWithFraction(const char* picture, int32_t digits, double fraction)
{
    // Holds the locale's picture for the whole function, because picture points into it.
    std::string own;
    if (!picture) {
        own = LocaleTimePicture();
        picture = own.c_str();
    }
    digits = ClampDigits(digits);
    if (digits == 0)
        return AString(picture);

    const int64_t whole = PowerOfTen(digits);
    int64_t f = ScaledFraction(fraction, digits);
    // A fraction that rounds to a full second shows as zeros; FormatLocalTime has already added
    // that second.
    if (f >= whole || f < 0)
        f = 0;
    std::string text = std::to_string(f);
    // Zeros on the left keep the place value: 0.05 with 3 digits scales to 50 and must read .050,
    // not .50.
    text.insert(0, static_cast<size_t>(digits) - std::min(text.size(), static_cast<size_t>(digits)), '0');
    text.insert(0, 1, '.');

    std::string result;
    bool quoted = false;
    for (size_t i = 0; picture[i];) {
        const char c = picture[i];
        if (c == '\'') {
            quoted = !quoted;
            result.push_back(c);
            ++i;
            continue;
        }
        if (quoted || c != 's') {
            result.push_back(c);
            ++i;
            continue;
        }
        while (picture[i] == 's')
            result.push_back(picture[i++]);
        // With .250 as the fraction, HH:mm:ss becomes HH:mm:ss'.250', while ss' h' becomes ss'.250
        // h'. Adding a separate quoted part in the second case would put two quotes side by side.
        if (picture[i] == '\'') {
            // The quoted part that follows takes the fraction in.
            result.push_back('\'');
            ++i;
            quoted = true;
            result += text;
        } else {
            result += '\'' + text + '\'';
        }
    }
    return AString(result.c_str());
}

void FormatLocalTime(AString* out, const QorTime* t, const char* datePicture, const char* timePicture,
                     int32_t fractionDigits, bool timeFirst)
{
    if (!out)
        return;
    *out = "";
    if (!t || (t->seconds == 0 && t->fraction == 0))
        return;

    // Whole seconds and a fraction in [0, 1), so that times before the epoch
    // show their fraction the way the clock reads.
    double seconds = std::trunc(t->seconds);
    double fraction = (t->seconds - seconds) + t->fraction;
    // For -1.25 seconds, trunc gives -1 and a fraction of -0.25; the floor is -1, so the result is
    // -2 seconds and 0.75.
    const double carry = std::floor(fraction);
    seconds += carry;
    fraction -= carry;
    const int32_t digits = ClampDigits(fractionDigits);
    // With 3 digits, 0.9996 scales to 1000 and becomes one more second. This has to come before
    // the conversion below, since the extra second can change the minute or even the date.
    if (digits > 0 && ScaledFraction(fraction, digits) >= PowerOfTen(digits)) {
        seconds += 1;
        fraction = 0;
    }

    LocalSystemTime local;
    if (!FileTimeToLocalSystemTime(QorTime{seconds, 0}.toFileTime(), &local))
        return;

    // An empty picture drops its part, while a null one keeps it and is passed on. With both empty
    // the text stays empty.
    const bool withDate = !(datePicture && !*datePicture);
    const bool withTime = !(timePicture && !*timePicture);
    std::string date, time;
    if (withDate) {
        date = FormatDatePicture(local, datePicture);
        if (date.size() > kPartLimit)
            date.clear();
    }
    if (withTime) {
        const AString picture = TimePictureWithFraction(timePicture, digits, fraction);
        time = FormatTimePicture(local, picture.c_str());
        if (time.size() > kPartLimit)
            time.clear();
    }
    std::string text;
    if (withDate && withTime)
        text = timeFirst ? time + " " + date : date + " " + time;
    else
        text = withDate ? date : time;
    *out = text.c_str();
}
