/*
 * Turns a variant cell into display text, appended to the caller's string. Scalars are formatted
 * through a small buffer, strings are added without quotes, and vectors call the function again
 * for each element. Other cell codes add nothing.
 */
#include <cstdio>
#include <cstring>
#include <new>

#include "dyndata/gutsbase.h"
#include "dyndata/rurevuz.h"
#include "dyndata/varguts.h"
#include "platform/text.h"

namespace vrd {

void AppendCellText(std::u16string& out, const VarCell& cell)
{
    auto ascii = [&out](const char* s) {
        while (*s)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    };
    // Large enough for both formats below: a 64-bit integer has at most 20 digits, and %G prints
    // six significant ones.
    char buffer[40];
    IVarGuts* g = cell.guts();
    switch (cell.code()) {
    case VD_BOOL:
        ascii((cell.payload & 0xFF) ? "on" : "off");
        return;
    case VD_DOUBLE: {
        std::snprintf(buffer, sizeof buffer, "%G", cell.number());
        // The exponent without leading zeros, as the program writes numbers.
        if (char* e = std::strchr(buffer, 'E')) {
            // e + 2 skips the letter and the sign. The loop stops before the last digit, so an
            // exponent keeps at least one: "1E-05" becomes "1E-5", while "1E+20" stays as it is.
            // The move overlaps itself, hence memmove, and includes the terminator.
            char* digits = e + 2;
            char* p = digits;
            while (*p == '0' && p[1])
                ++p;
            std::memmove(digits, p, std::strlen(p) + 1);
        }
        ascii(buffer);
        return;
    }
    case VD_U64:
        std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(cell.payload));
        ascii(buffer);
        return;
    case VD_ANSISTRING:
        if (g) {
            auto* s = static_cast<IAnsiStringGuts*>(g);
            if (auto wide = MultiByteToUtf16(s->Text(), s->Length()))
                out += *wide;
        }
        return;
    case VD_UNICODESTRING:
        if (g)
            out += static_cast<IUnicodeStringGuts*>(g)->Text();
        return;
    case VD_VECTOR:
        out.push_back(u'[');
        if (g) {
            auto* v = static_cast<IVectorGuts*>(g);
            const uint32_t n = v->Count();
            for (uint32_t i = 0; i < n; ++i) {
                VarCell e;
                // GetElement fills e with a value of its own, which has to be cleared after use or
                // its reference would leak.
                v->GetElement(&e, static_cast<int32_t>(i));
                if (i)
                    out += u", ";
                AppendCellText(out, e);
                VarCellClear(&e);
            }
        }
        out.push_back(u']');
        return;
    case VD_DICTIONARY:
        if (g) {
            // The text is a block that the caller owns, so it goes back through vrd_free, the
            // library's own allocator.
            WCHAR16* text = static_cast<IVarDataDictionary*>(g)->Text();
            if (!text)
                throw std::bad_alloc();
            out += text;
            vrd_free(text);
        } else {
            out += u"{}";
        }
        return;
    default:
        return;
    }
}

} // namespace vrd
