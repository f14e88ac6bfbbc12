/*
 * Converts through the C library one character at a time, treating each wchar_t as a whole code
 * point and splitting or joining surrogate pairs by hand. Both directions stop at a NUL, keep
 * their shift state in a local mbstate_t and give no partial text on failure.
 */
#include "platform/text.h"

#include <climits>
#include <cstdlib>
#include <cwchar>

size_t WideLength(const WCHAR16* text)
{
    size_t n = 0;
    // A null text counts as empty.
    if (text)
        while (text[n])
            ++n;
    return n;
}

std::optional<std::u16string> MultiByteToUtf16(const char* text, size_t length)
{
    std::u16string out;
    std::mbstate_t state{};
    size_t i = 0;
    while (i < length) {
        wchar_t wc;
        const size_t n = std::mbrtowc(&wc, text + i, length - i, &state);
        // -1 is an invalid sequence, -2 one that length cuts off.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
            return std::nullopt;
        if (n == 0) // an embedded NUL ends the text, as mbstowcs does
            break;
        i += n;
        const auto cp = static_cast<uint32_t>(wc);
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return std::nullopt;
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else if (cp <= 0x10FFFF) {
            // U+1F600 leaves v = 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
            const uint32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> Utf16ToMultiByte(const WCHAR16* text, size_t length)
{
    std::string out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = text[i];
        if (cp == 0)
            break;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            // Steps over the low half, which the next pass would otherwise refuse as unpaired.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(cp), &state);
        if (n == static_cast<size_t>(-1))
            return std::nullopt;
        out.append(buffer, n);
    }
    return out;
}
