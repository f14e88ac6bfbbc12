// Conversion between the current C locale's multibyte text and UTF-16: the
// library's stand-ins for mbstowcs and wcstombs.
#pragma once

#include <optional>
#include <string>

#include "quorvel/com.h"

// Length of a NUL-terminated UTF-16 text.
size_t WideLength(const WCHAR16* text);

// Both fail (empty optional) where the C library would: a byte sequence that
// is not a character of the locale, an unpaired surrogate, or a character the
// locale cannot write.
std::optional<std::u16string> MultiByteToUtf16(const char* text, size_t length);
std::optional<std::string> Utf16ToMultiByte(const WCHAR16* text, size_t length);
