#include <cstdio>
#include <cstring>
#include <new>

#include "dyndata/gutsbase.h"
#include "dyndata/rurevuz.h"
#include "dyndata/varguts.h"
#include "platform/text.h"

void VarCellAssign(VarCell* dst, const VarCell& src)
{
    if (IVarGuts* g = src.guts())
        g->AddRef();
    IVarGuts* old = dst->guts();
    dst->type = src.type;
    dst->reserved = src.reserved;
    dst->payload = src.payload;
    if (old)
        old->Release();
}

void VarCellClear(VarCell* cell)
{
    IVarGuts* old = cell->guts();
    cell->type = VD_NULL;
    cell->reserved = 0;
    cell->payload = 0;
    if (old)
        old->Release();
}

int32_t VarCellCompare(const VarCell& a, const VarCell& b)
{
    const int32_t ca = a.code();
    const int32_t cb = b.code();
    if (ca != cb)
        return ca - cb;
    switch (ca) {
    case 0:
    case 1:
    case 8:
        return 0;
    case VD_BOOL:
        return static_cast<int32_t>(a.payload & 0xFF) - static_cast<int32_t>(b.payload & 0xFF);
    case VD_DOUBLE: {
        const double d = a.number() - b.number();
        if (d < 0 || d != d)
            return -1;
        return d > 0 ? 1 : 0;
    }
    case VD_U64:
        return a.payload < b.payload ? -1 : (a.payload > b.payload ? 1 : 0);
    default: {
        // Bits beyond the code are not compared: a cell without VD_GUTS has
        // no object whatever its payload.
        IVarGuts* ga = a.guts();
        IVarGuts* gb = b.guts();
        if (ga && gb)
            return ga->Compare(gb);
        if (!ga && !gb)
            return 0;
        return ga ? 1 : -1;
    }
    }
}

namespace vrd {

void AppendCellText(std::u16string& out, const VarCell& cell)
{
    auto ascii = [&out](const char* s) {
        while (*s)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s++)));
    };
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
