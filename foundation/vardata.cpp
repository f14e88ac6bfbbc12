/*
 * Converts a variant in place to narrow text, the one target it supports apart from the type the
 * value already has. Each case fills a separate result, which replaces the value at the very end,
 * so an exception on the way leaves the value unchanged.
 */
#include "foundation/vardata.h"

#include <new>
#include <string>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "platform/text.h"

namespace {

// The narrow text of a wide one, or "" when it does not convert.
std::string NarrowOf(const WCHAR16* text)
{
    auto narrow = Utf16ToMultiByte(text, WideLength(text));
    return narrow ? *narrow : std::string();
}

} // namespace

void VarData::ChangeType(uint16_t target)
{
    if (code() == target)
        return;
    if (target != VD_ANSISTRING)
        throw Exception("VarData::ChangeType", DISP_E_TYPEMISMATCH);
    VarData result;
    switch (code()) {
    case VD_UNICODESTRING: {
        const WCHAR16* text = UnicodeText();
        result.SetAnsiString(text ? NarrowOf(text).c_str() : "");
        break;
    }
    case VD_BOOL:
        result.SetAnsiString(ToBool() ? "on" : "off");
        break;
    case VD_DOUBLE: {
        // The longest "%G" text, such as -1.23457E-308, has 13 characters, so it fits and the
        // return value is not needed.
        char buffer[32];
        FormatArgs args{number(), buffer, sizeof buffer};
        FormatValue(args);
        result.SetAnsiString(buffer);
        break;
    }
    case VD_DICTIONARY: {
        std::string narrow;
        if (IVarGuts* g = guts()) {
            WCHAR16* text = static_cast<IVarDataDictionary*>(g)->Text();
            if (!text)
                throw std::bad_alloc();
            // The dictionary's text has to be released with vrd_free, so it is converted first.
            narrow = NarrowOf(text);
            vrd_free(text);
        }
        result.SetAnsiString(narrow.c_str());
        break;
    }
    default:
        // Types without a case above do not raise; they become a narrow string set from a null
        // pointer.
        result.SetAnsiString(nullptr);
        break;
    }
    *this = result;
}
