/*
 * Leaves both the time conversion and the formatting to Windows, moving values between
 * LocalSystemTime and the system's own structures. Texts come back through fixed buffers in
 * LocaleItem and Formatted, which turn a failed call into an empty string. No state is kept
 * between calls.
 */
#include "platform/localtime.h"

#include "platform/winapi_win32.h"

namespace {

// Starts zeroed, so the milliseconds are 0. Each value is narrowed to 16 unsigned bits and must
// fit them.
SYSTEMTIME ToSystemTime(const LocalSystemTime& t)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.year);
    st.wMonth = static_cast<WORD>(t.month);
    st.wDayOfWeek = static_cast<WORD>(t.dayOfWeek);
    st.wDay = static_cast<WORD>(t.day);
    st.wHour = static_cast<WORD>(t.hour);
    st.wMinute = static_cast<WORD>(t.minute);
    st.wSecond = static_cast<WORD>(t.second);
    return st;
}

// The count returned includes the terminating null, hence n - 1: "M/d/yyyy" reports 9 and 8
// characters are kept. A failure, or a value too long for the buffer, reports 0.
std::string LocaleItem(LCTYPE item)
{
    char buffer[256];
    const int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, item, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
}

// The Windows calls take the pictures as they stand; both write at most 512
// bytes, and a picture they refuse gives an empty text.
template <class Call>
std::string Formatted(const char* picture, Call call)
{
    // Only an empty picture ends here. A null one goes on to the system, which takes it as the
    // locale's own format.
    if (picture && !*picture)
        return std::string();
    char buffer[512];
    const int n = call(buffer, static_cast<int>(sizeof buffer));
    return n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
}

} // namespace

bool FileTimeToLocalSystemTime(uint64_t fileTime, LocalSystemTime* out)
{
    if (!out || fileTime > static_cast<uint64_t>(INT64_MAX))
        return false;
    // FileTimeToLocalFileTime applies today's bias (daylight saving included)
    // to every time, as Windows programs of the library's kind show times.
    const FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    // Still ticks, only shifted to local time; the second call splits them into fields without
    // applying a zone again.
    FILETIME localTicks;
    SYSTEMTIME local;
    if (!FileTimeToLocalFileTime(&utc, &localTicks) || !FileTimeToSystemTime(&localTicks, &local))
        return false;
    *out = LocalSystemTime{local.wYear, local.wMonth, local.wDayOfWeek, local.wDay,
                           local.wHour, local.wMinute, local.wSecond};
    return true;
}

std::string UserLocaleName()
{
    const std::string name = LocaleItem(LOCALE_SNAME);
    return name.empty() ? "C" : name;
}

// Windows already stores its formats as pictures, so no translation is needed here or for the
// time.
std::string LocaleShortDatePicture() { return LocaleItem(LOCALE_SSHORTDATE); }

std::string LocaleTimePicture() { return LocaleItem(LOCALE_STIMEFORMAT); }

std::string FormatDatePicture(const LocalSystemTime& time, const char* picture)
{
    const SYSTEMTIME st = ToSystemTime(time);
    // The captures by reference hold because Formatted runs the call before it returns.
    return Formatted(picture, [&](char* buffer, int size) {
        return GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, picture, buffer, size);
    });
}

std::string FormatTimePicture(const LocalSystemTime& time, const char* picture)
{
    const SYSTEMTIME st = ToSystemTime(time);
    return Formatted(picture, [&](char* buffer, int size) {
        return GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, picture, buffer, size);
    });
}
