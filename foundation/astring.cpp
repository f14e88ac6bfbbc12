/*
 * Converts between narrow and UTF-16 text and compares narrow strings without regard to letter
 * case. The compare overloads reduce their arguments to a pointer and a length and meet in
 * CompareNoCase, so they share one ordering. Null narrow text counts as empty in the functions
 * here.
 */
#include "foundation/astring.h"

#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace {

// Works by length and does not stop at a NUL, so embedded NULs take part in the comparison.
int32_t CompareNoCase(const char* a, size_t alen, const char* b, size_t blen)
{
    const size_t n = alen < blen ? alen : blen;
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y)
            return static_cast<int32_t>(x) - static_cast<int32_t>(y);
    }
    if (alen == blen)
        return 0;
    return alen < blen ? -1 : 1;
}

VrdString FromWide(const WCHAR16* text, size_t length)
{
    auto narrow = Utf16ToMultiByte(text, length);
    if (!narrow)
        return VrdString();
    // The text ends at its first NUL, as the C library's conversion does.
    return VrdString(narrow->c_str());
}

} // namespace

AString::AString(const WCHAR16* text) : VrdString(FromWide(text, WideLength(text))) {}

AString& AString::operator=(WString text)
{
    VrdString::operator=(FromWide(text.c_str(), text.length()));
    return *this;
}

int32_t AString::compare(const AString& other) const { return CompareNoCase(data(), length(), other.data(), other.length()); }

int32_t AString::compare(const char* text) const
{
    const char* t = text ? text : "";
    return CompareNoCase(data(), length(), t, std::strlen(t));
}

int32_t AString::compare(size_t pos, size_t n, const char* text, size_t len) const
{
    if (pos > length())
        throw std::out_of_range("AString::compare");
    // Clamped by subtraction, since pos + n could wrap for a huge n. With length 5, pos 3 and n 10
    // the count is 2; pos equal to the length gives an empty range.
    const size_t count = n < length() - pos ? n : length() - pos;
    return CompareNoCase(data() + pos, count, text ? text : "", text ? len : 0);
}

AString operator+(const AString& a, const char* b)
{
    AString r(a);
    r.append(b ? b : "");
    return r;
}

AString operator+(const AString& a, const AString& b)
{
    AString r(a);
    r.append(b.data(), b.length());
    return r;
}

bool ToWString(const char* text, WString& out)
{
    const char* t = text ? text : "";
    auto wide = MultiByteToUtf16(t, std::strlen(t));
    // Returns before the assignment, so out keeps its old text on failure.
    if (!wide)
        return false;
    out.assign(wide->data(), wide->size());
    return true;
}

WString ToWString(const std::u16string& text) { return WString(text.data(), text.size()); }
