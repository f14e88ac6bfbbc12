/*
 * Breaks FILETIME ticks down into local calendar fields and renders such fields as text, walking a
 * picture letter by letter. A formatting call builds a LocaleData, takes the caller's picture or
 * translates the C library's own format with PictureFromStrftime, and passes both to Format. The
 * environment is read again on each of these calls, so a changed variable counts from the next
 * one. The locale handles are the shared state: LocaleCache owns them behind a mutex, and
 * LocaleData only borrows them.
 */
#include "platform/localtime.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace {

// Seconds from 1601-01-01 (FILETIME's origin) to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600LL;

// The result points into the environment or to a literal, so it must be used or copied before
// these variables are changed.
const char* UserLocaleEnv()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "C";
}

// newlocale reads the locale's files on every call, which would cost more
// than the formatting itself: each locale is opened once per process and its
// handle kept (there are only a few, and nl_langinfo_l only reads them).
class LocaleCache {
public:
    // Names that could not be opened are kept with a null handle, which must not reach freelocale.
    ~LocaleCache()
    {
        for (auto& entry : handles_)
            if (entry.second)
                freelocale(entry.second);
    }
    // Returns null for a name newlocale refused. That answer is cached too, so a bad name is not
    // looked up on disk again.
    locale_t get(const char* name)
    {
        // Held across newlocale as well, so two threads asking for a new name cannot both open it
        // and leak one handle.
        std::lock_guard<std::mutex> guard(lock_);
        auto it = handles_.find(name);
        if (it == handles_.end())
            it = handles_.emplace(name, newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))).first;
        return it->second;
    }

private:
    std::mutex lock_;
    std::map<std::string, locale_t> handles_;
};

locale_t CachedLocale(const char* name)
{
    // Built on first use and destroyed at process exit, so destructors of other static objects
    // should not rely on these handles.
    static LocaleCache cache;
    return cache.get(name);
}

// The user's locale's names and formats.
class LocaleData {
public:
    LocaleData()
    {
        handle_ = CachedLocale(UserLocaleEnv());
        if (!handle_) {
            handle_ = CachedLocale("C");
            fellBack_ = true;
        }
    }
    LocaleData(const LocaleData&) = delete;
    LocaleData& operator=(const LocaleData&) = delete;

    bool fellBack() const { return fellBack_; }
    // Copies the text at once, because the C library may reuse or release what nl_langinfo_l
    // points to.
    std::string item(nl_item what) const
    {
        const char* s = handle_ ? nl_langinfo_l(what, handle_) : nullptr;
        return s ? s : "";
    }
    // Counts on the day constants being consecutive and starting with Sunday: dayOfWeek 3 gives
    // DAY_4, Wednesday. The value must be 0 to 6, or another item is read.
    std::string dayName(int dayOfWeek, bool abbreviated) const
    {
        return item(static_cast<nl_item>((abbreviated ? ABDAY_1 : DAY_1) + dayOfWeek));
    }
    // Months start at 1 while MON_1 is already January, hence the - 1; 12 gives MON_12.
    std::string monthName(int month, bool abbreviated) const
    {
        return item(static_cast<nl_item>((abbreviated ? ABMON_1 : MON_1) + month - 1));
    }
    std::string amPm(int hour) const { return item(hour < 12 ? AM_STR : PM_STR); }

private:
    locale_t handle_ = static_cast<locale_t>(0);
    bool fellBack_ = false;
};

// Pads with zeros up to width but never cuts: 7 at width 2 gives "07", 2024 at width 0 stays
// "2024". A sign goes before the zeros and is not counted in the width.
void AppendNumber(std::string& out, long long value, int width)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0)
        out.push_back('-');
    for (int i = static_cast<int>(digits.size()); i < width; ++i)
        out.push_back('0');
    out += digits;
}

// The bytes of the first character of a text in a UTF-8 or single-byte locale.
std::string FirstCharacter(const std::string& text)
{
    if (text.empty())
        return text;
    // UTF-8 continuation bytes have 10 as their top bits, so a two-byte first letter is kept whole
    // rather than split.
    size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        ++n;
    return text.substr(0, n);
}

// Appends a literal text to a picture: letters go in quotes so that they are
// not read as fields, a quote is doubled.
void AppendLiteral(std::string& picture, const std::string& text)
{
    // True while the output stands inside an open quote. For o'clock the result is 'o''clock': the
    // quote opens at the o, the doubled quote leaves it open, and the end closes it.
    bool quoted = false;
    for (char c : text) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // A quote keeps the current side: closing next to a doubled quote
        // would read as one more doubled quote.
        if (c != '\'' && letter != quoted) {
            picture.push_back('\'');
            quoted = letter;
        }
        if (c == '\'')
            picture += "''";
        else
            picture.push_back(c);
    }
    if (quoted)
        picture.push_back('\'');
}

} // namespace

// Literal text is collected until a field or the end comes, then quoted in one go; quoting it
// piecemeal could put a closing quote next to an opening one, which reads as a quote character.
// "%d de %B" becomes "dd 'de' MMMM".
std::string PictureFromStrftime(const std::string& format)
{
    std::string picture;
    std::string literal;
    // The pending text is written first, so it keeps its place before the field.
    auto field = [&](const char* f) {
        AppendLiteral(picture, literal);
        literal.clear();
        picture += f;
    };
    for (size_t i = 0; i < format.size(); ++i) {
        // A lone % at the very end has no conversion letter and is kept as text.
        if (format[i] != '%' || i + 1 == format.size()) {
            literal.push_back(format[i]);
            continue;
        }
        char c = format[++i];
        // Alternative forms (%Ey, %OH, padding flags) read as the plain one.
        while ((c == 'E' || c == 'O' || c == '-' || c == '_' || c == '0' || c == '^' || c == '#') && i + 1 < format.size())
            c = format[++i];
        switch (c) {
        case 'a': field("ddd"); break;
        case 'A': field("dddd"); break;
        case 'b':
        case 'h': field("MMM"); break;
        case 'B': field("MMMM"); break;
        case 'd': field("dd"); break;
        case 'e': field("d"); break;
        case 'm': field("MM"); break;
        case 'y': field("yy"); break;
        case 'Y': field("yyyy"); break;
        case 'D': field("MM/dd/yy"); break;
        case 'F': field("yyyy-MM-dd"); break;
        case 'H': field("HH"); break;
        case 'k': field("H"); break;
        case 'I': field("hh"); break;
        case 'l': field("h"); break;
        case 'M': field("mm"); break;
        case 'S': field("ss"); break;
        case 'p':
        case 'P': field("tt"); break;
        case 'T': field("HH:mm:ss"); break;
        case 'R': field("HH:mm"); break;
        case 'r': field("hh:mm:ss tt"); break;
        case 'n':
        case 't': literal.push_back(' '); break;
        case '%': literal.push_back('%'); break;
        // Only the conversion goes; the text around it stays, so "%d %Z" gives "dd " with its
        // space.
        default: break;
        }
    }
    AppendLiteral(picture, literal);
    return picture;
}

namespace {

// The date flag decides which letters are fields; the time letters in a date picture are copied
// like other text, and the reverse. The picture must not be null.
std::string Format(const LocalSystemTime& t, const char* picture, const LocaleData& locale, bool date)
{
    std::string out;
    for (size_t i = 0; picture[i];) {
        const char c = picture[i];
        if (c == '\'') {
            if (picture[i + 1] == '\'') {
                out.push_back('\'');
                i += 2;
                continue;
            }
            // Copies up to the closing quote, turning doubled quotes into one. Without a closing
            // quote the rest of the picture is text, and i then rests on the terminator, which
            // must not be stepped over.
            for (++i; picture[i]; ++i) {
                if (picture[i] == '\'') {
                    if (picture[i + 1] != '\'')
                        break;
                    ++i;
                }
                out.push_back(picture[i]);
            }
            if (picture[i])
                ++i;
            continue;
        }
        const bool field = date ? (c == 'd' || c == 'M' || c == 'y' || c == 'g')
                                : (c == 'h' || c == 'H' || c == 'm' || c == 's' || c == 't');
        if (!field) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A run of one letter is a single field, however long: "ddddd" acts as "dddd".
        int run = 0;
        while (picture[i] == c) {
            ++run;
            ++i;
        }
        const int width = run >= 2 ? 2 : 1;
        switch (c) {
        case 'd':
            if (run <= 2)
                AppendNumber(out, t.day, width);
            else
                out += locale.dayName(t.dayOfWeek, run == 3);
            break;
        case 'M':
            if (run <= 2)
                AppendNumber(out, t.month, width);
            else
                out += locale.monthName(t.month, run == 3);
            break;
        case 'y':
            // The year 2005 gives "5" for y, "05" for yy and "2005" for three or more.
            if (run <= 2)
                AppendNumber(out, t.year % 100, width);
            else
                AppendNumber(out, t.year, 0);
            break;
        case 'g':
            break;
        case 'h':
            // Midnight and noon both show as 12, and 13 shows as 1.
            AppendNumber(out, t.hour % 12 == 0 ? 12 : t.hour % 12, width);
            break;
        case 'H':
            AppendNumber(out, t.hour, width);
            break;
        case 'm':
            AppendNumber(out, t.minute, width);
            break;
        case 's':
            AppendNumber(out, t.second, width);
            break;
        case 't':
            out += run == 1 ? FirstCharacter(locale.amPm(t.hour)) : locale.amPm(t.hour);
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace

bool FileTimeToLocalSystemTime(uint64_t fileTime, LocalSystemTime* out)
{
    if (!out || fileTime > static_cast<uint64_t>(INT64_MAX))
        return false;
    // Ticks are 100 ns, so ten million make a second and the fraction is dropped.
    // 116444736000000000 ticks give 11644473600 seconds, hence 0, the start of 1970; earlier times
    // come out negative.
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(fileTime / 10000000) - kUnixEpochSeconds);
    // localtime_r need not look at TZ again; the process's zone may have
    // been set since the last call.
    tzset();
    // tm counts years from 1900 and months from 0; both are shifted below to the ranges monthName
    // and Format expect.
    struct tm tm {};
    if (!localtime_r(&seconds, &tm))
        return false;
    *out = LocalSystemTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return true;
}

// Opens the locale rather than trusting the variable, so the name reported is the one the
// formatting uses.
std::string UserLocaleName()
{
    LocaleData locale;
    return locale.fellBack() ? "C" : UserLocaleEnv();
}

// In the "C" locale D_FMT is "%m/%d/%y", which gives "MM/dd/yy".
std::string LocaleShortDatePicture()
{
    LocaleData locale;
    return PictureFromStrftime(locale.item(D_FMT));
}

std::string LocaleTimePicture()
{
    LocaleData locale;
    return PictureFromStrftime(locale.item(T_FMT));
}

std::string FormatDatePicture(const LocalSystemTime& time, const char* picture)
{
    LocaleData locale;
    // Must live until Format returns, which reads its characters through a plain pointer. An empty
    // picture is not null and gives an empty text.
    const std::string own = picture ? std::string() : PictureFromStrftime(locale.item(D_FMT));
    return Format(time, picture ? picture : own.c_str(), locale, true);
}

std::string FormatTimePicture(const LocalSystemTime& time, const char* picture)
{
    LocaleData locale;
    // Translated only for a null picture, as for dates, but from the time format.
    const std::string own = picture ? std::string() : PictureFromStrftime(locale.item(T_FMT));
    return Format(time, picture ? picture : own.c_str(), locale, false);
}
