// Local date and time text in the user's locale, from Windows-style
// pictures. On Windows the system writes them (GetDateFormatA and
// GetTimeFormatA, LOCALE_USER_DEFAULT); on Linux a small formatter of our own
// does, over the C library's local time and locale data.
//
// Date pictures: d (day), dd (two digits), ddd (abbreviated day name), dddd
// (day name), M, MM, MMM (abbreviated month name), MMMM (month name), y (year
// of the century), yy (two digits), yyyy (the year), g and gg (era; empty, as
// the locales here have none for the Gregorian calendar).
// Time pictures: h, hh (12-hour clock), H, HH (24-hour clock), m, mm, s, ss,
// t (first character of the AM/PM text), tt (the AM/PM text).
// Text between single quotes is copied; two single quotes give one. Every
// other character is copied as it stands.
#pragma once

#include <cstdint>
#include <string>

struct LocalSystemTime {
    int year;
    int month;     // 1 to 12
    int dayOfWeek; // 0 = Sunday
    int day;       // 1 to 31
    int hour;
    int minute;
    int second;
};

// FILETIME ticks (UTC) as local time: on Linux in the process's time zone
// (TZ); on Windows through FileTimeToLocalFileTime, with the system zone's
// bias of today. False for ticks past INT64_MAX and for times the system
// cannot convert.
bool FileTimeToLocalSystemTime(uint64_t fileTime, LocalSystemTime* out);

// The user's locale: the first of LC_ALL, LC_CTYPE and LANG that is set and
// not empty; "C" when none is, or when the C library does not know the name.
std::string UserLocaleName();

// A C-library (strftime) format as a picture; conversions that have no
// picture field are dropped, literal letters are quoted. Linux only.
std::string PictureFromStrftime(const std::string& format);

// The user's locale's own pictures, translated from its C-library formats.
std::string LocaleShortDatePicture();
std::string LocaleTimePicture();

// A null picture stands for the locale's own.
std::string FormatDatePicture(const LocalSystemTime& time, const char* picture);
std::string FormatTimePicture(const LocalSystemTime& time, const char* picture);
