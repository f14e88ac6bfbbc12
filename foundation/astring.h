// AString: the program's narrow string, whose comparisons ignore letter case;
// WString: UTF-16 text. Both allocate through the dynamic-data library.
#pragma once

#include <string>

#include "dyndata/rurevuz.h"
#include "quorvel/com.h"

using VrdString = std::basic_string<char, std::char_traits<char>, VrdAllocator<char>>;
using WString = std::basic_string<WCHAR16, std::char_traits<WCHAR16>, VrdAllocator<WCHAR16>>;

class AString : public AString_Base, public VrdString {
public:
    AString() = default;
    AString(const char* text) : VrdString(text ? text : "") {}
    AString(const char* text, size_t length) : VrdString(text, length) {}
    AString(const AString& other) : AString_Base(), VrdString(other.c_str(), other.length()) {}
    AString(const VrdString& other) : VrdString(other) {}
    // Wide text through the locale's multibyte conversion; a character that
    // has no multibyte form makes the whole string empty.
    explicit AString(const WCHAR16* text);
    AString& operator=(const AString& other)
    {
        VrdString::assign(other.c_str(), other.length());
        return *this;
    }
    AString& operator=(const char* text)
    {
        VrdString::assign(text ? text : "");
        return *this;
    }
    AString& operator=(WString text);

    const char* c_str() const override { return VrdString::c_str(); }

    // Negative, zero or positive: bytes folded to lower case (A-Z only, one
    // rule whatever the locale says of bytes above 0x7F) and compared
    // unsigned; on a common prefix the shorter string orders first.
    int32_t compare(const AString& other) const;
    int32_t compare(const char* text) const;
    int32_t compare(size_t pos, size_t n, const char* text, size_t len) const;

    friend bool operator==(const AString& a, const AString& b) { return a.compare(b) == 0; }
    friend bool operator!=(const AString& a, const AString& b) { return a.compare(b) != 0; }
    friend bool operator<(const AString& a, const AString& b) { return a.compare(b) < 0; }
    friend bool operator==(const AString& a, const char* b) { return a.compare(b) == 0; }
    friend bool operator!=(const AString& a, const char* b) { return a.compare(b) != 0; }
};

AString operator+(const AString& a, const char* b);
AString operator+(const AString& a, const AString& b);

// Narrow text of the locale as UTF-16; false when it does not convert.
bool ToWString(const char* text, WString& out);
WString ToWString(const std::u16string& text);
