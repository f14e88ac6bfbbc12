#include "platform/text.h"

#include <locale.h>

// Declared here rather than through <windows.h>, whose HRESULT and GUID
// would collide with the public headers' own.
extern "C" {
__declspec(dllimport) int __stdcall MultiByteToWideChar(unsigned codePage, unsigned long flags, const char* text,
                                                        int length, wchar_t* out, int outLength);
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned codePage, unsigned long flags, const wchar_t* text,
                                                        int length, char* out, int outLength, const char* defaultChar,
                                                        int* usedDefaultChar);
}

namespace {

constexpr unsigned long kMbErrInvalidChars = 0x08;
constexpr unsigned long kWcNoBestFitChars = 0x400;
constexpr unsigned long kWcErrInvalidChars = 0x80;
constexpr unsigned kCodePageUtf8 = 65001;

// The code page of the C locale's LC_CTYPE; 0 for the "C" locale, whose
// multibyte characters are the bytes themselves.
unsigned CurrentCodePage() { return ___lc_codepage_func(); }

} // namespace

size_t WideLength(const WCHAR16* text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    return n;
}

std::optional<std::u16string> MultiByteToUtf16(const char* text, size_t length)
{
    // An embedded NUL ends the text, as mbstowcs does.
    size_t n = 0;
    while (n < length && text[n])
        ++n;
    const unsigned codePage = CurrentCodePage();
    if (codePage == 0) {
        std::u16string out(n, u'\0');
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<unsigned char>(text[i]);
        return out;
    }
    if (n == 0)
        return std::u16string();
    const int units = MultiByteToWideChar(codePage, kMbErrInvalidChars, text, static_cast<int>(n), nullptr, 0);
    if (units <= 0)
        return std::nullopt;
    std::u16string out(static_cast<size_t>(units), u'\0');
    MultiByteToWideChar(codePage, kMbErrInvalidChars, text, static_cast<int>(n), reinterpret_cast<wchar_t*>(out.data()),
                        units);
    return out;
}

std::optional<std::string> Utf16ToMultiByte(const WCHAR16* text, size_t length)
{
    size_t n = 0;
    while (n < length && text[n])
        ++n;
    // Unpaired surrogates fail in every code page.
    for (size_t i = 0; i < n; ++i) {
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 >= n || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            ++i;
        } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            return std::nullopt;
        }
    }
    const unsigned codePage = CurrentCodePage();
    if (codePage == 0) {
        std::string out(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            if (text[i] > 0xFF)
                return std::nullopt;
            out[i] = static_cast<char>(text[i]);
        }
        return out;
    }
    if (n == 0)
        return std::string();
    const auto* wide = reinterpret_cast<const wchar_t*>(text);
    // A character the code page cannot write fails, as wcstombs does, rather
    // than turning into a default or a look-alike.
    const bool utf8 = codePage == kCodePageUtf8;
    const unsigned long flags = utf8 ? kWcErrInvalidChars : kWcNoBestFitChars;
    int usedDefault = 0;
    int* used = utf8 ? nullptr : &usedDefault;
    const int bytes = WideCharToMultiByte(codePage, flags, wide, static_cast<int>(n), nullptr, 0, nullptr, used);
    if (bytes <= 0 || usedDefault)
        return std::nullopt;
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(codePage, flags, wide, static_cast<int>(n), out.data(), bytes, nullptr, used);
    return out;
}
