// Numbers in the general number format, and local date and time text of a
// QorTime with fractional seconds.
#pragma once

#include <cstdint>

#include "foundation/astring.h"
#include "quorvel/qortime.h"

struct FormatArgs {
    double value;
    char* buffer;
    int32_t size; // bytes, terminator included
};

// The "%G" text with its exponent written without leading zeros (1E+20,
// 1E-5). Returns the number of characters, minus the number of stars when
// the text does not fit, 0 for a null buffer or a size below 1.
int32_t FormatValue(const FormatArgs& args);

// min(size, 16) - 1 stars; returns minus their number.
int32_t FormatOverflow(char* buffer, int32_t size);

// The local date and time of t in the user's locale: a null picture is the
// locale's own, an empty one leaves that part out. Both parts are joined by
// one blank, the date first unless timeFirst. {0, 0} gives "".
void FormatLocalTime(AString* out, const QorTime* t, const char* datePicture, const char* timePicture,
                     int32_t fractionDigits, bool timeFirst);

// The time picture (null: the locale's own) with ".fraction" put in quotes
// after each run of s, digits decimals of the fraction rounded half up. A
// fraction that rounds to a whole second prints as zeros; FormatLocalTime
// carries it into the seconds before it gets here.
AString TimePictureWithFraction(const char* picture, int32_t digits, double fraction);
