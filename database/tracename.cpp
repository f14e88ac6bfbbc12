/*
 * Compares trace names without regard to case for findTraceByName, which calls in only after two
 * keys matched. Both names pass through the folding one unit at a time, so no folded copy is
 * built.
 */
#include "database/tracename.h"

namespace {

bool In(unsigned c, unsigned first, unsigned last) { return c >= first && c <= last; }

} // namespace

WCHAR16 FoldTraceNameUnit(WCHAR16 unit)
{
    const unsigned c = unit;
    unsigned folded = c;
    // Where capitals and small letters alternate, parity picks out the capital: 0x100 is even and
    // becomes 0x101, while between 0x139 and 0x148 capitals are odd, so 0x139 becomes 0x13A.
    // Ranges with a fixed distance add it instead.
    if (In(c, 'A', 'Z'))
        folded = c + 0x20;
    else if (c < 0xC0)
        folded = c;
    else if (In(c, 0xC0, 0xDE) && c != 0xD7)
        folded = c + 0x20;
    else if (c == 0x130)
        folded = 'i';
    else if ((In(c, 0x100, 0x12F) || In(c, 0x132, 0x137) || In(c, 0x14A, 0x177)) && c % 2 == 0)
        folded = c + 1;
    else if ((In(c, 0x139, 0x148) || In(c, 0x179, 0x17E)) && c % 2 == 1)
        folded = c + 1;
    else if (c == 0x178)
        folded = 0xFF;
    else if (c == 0x386)
        folded = 0x3AC;
    else if (In(c, 0x388, 0x38A))
        folded = c + 0x25;
    else if (c == 0x38C)
        folded = 0x3CC;
    else if (In(c, 0x38E, 0x38F))
        folded = c + 0x3F;
    else if (In(c, 0x391, 0x3AB) && c != 0x3A2)
        folded = c + 0x20;
    else if (In(c, 0x400, 0x40F))
        folded = c + 0x50;
    else if (In(c, 0x410, 0x42F))
        folded = c + 0x20;
    else if ((In(c, 0x460, 0x481) || In(c, 0x48A, 0x4BF) || In(c, 0x4D0, 0x52F)) && c % 2 == 0)
        folded = c + 1;
    else if (In(c, 0x531, 0x556))
        folded = c + 0x30;
    else if (In(c, 0xFF21, 0xFF3A))
        folded = c + 0x20;
    return static_cast<WCHAR16>(folded);
}

int CompareTraceNames(const WCHAR16* a, const WCHAR16* b)
{
    static const WCHAR16 empty[1] = {0};
    if (!a)
        a = empty;
    if (!b)
        b = empty;
    for (;; ++a, ++b) {
        const int x = FoldTraceNameUnit(*a);
        const int y = FoldTraceNameUnit(*b);
        // A shorter name ends the loop through its terminator: "ab" against "ABC" gives 0 - 0x63,
        // which is -99.
        if (x != y || x == 0)
            return x - y;
    }
}
