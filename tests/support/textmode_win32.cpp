/*
 * Puts a CR before each LF, whatever character precedes it.
 */
#include "support/textmode.h"

std::string TextModeBytes(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}
