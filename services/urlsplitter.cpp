/*
 * Splits an address at its last comma into trace and channel, then tests whether the part just
 * before that comma is a hexadecimal subtrace id.
 */
#include "services/urlsplitter.h"

#include "foundation/exception.h"

namespace {

int HexDigit(WCHAR16 c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A subtrace part is a lower-case "0x" and at least one hex digit; at most 16
// digits count and whatever follows them is ignored.
bool ParseSubtraceId(const WString& text, uint64_t& id)
{
    if (text.size() < 3 || text[0] != u'0' || text[1] != u'x' || HexDigit(text[2]) < 0)
        return false;
    id = 0;
    for (size_t i = 2; i < text.size() && i < 2 + 16; ++i) {
        int digit = HexDigit(text[i]);
        if (digit < 0)
            break;
        id = id << 4 | uint64_t(digit);
    }
    return true;
}

} // namespace

URLSplitter::URLSplitter(WString address)
{
    size_t last = address.rfind(u',');
    if (last != WString::npos) {
        channelName_ = address.substr(last + 1);
        // With the only comma at index 0, last - 1 would wrap round and the search would find that
        // same comma again.
        size_t previous = last == 0 ? WString::npos : address.rfind(u',', last - 1);
        uint64_t id = 0;
        // In "rig,0x1F,flow" the commas at 3 and 8 enclose "0x1F", which gives id 31; in
        // "a,b,flow" the middle part is no id and stays in the trace name "a,b".
        if (previous != WString::npos && ParseSubtraceId(address.substr(previous + 1, last - previous - 1), id)) {
            subtraceId_ = id;
            traceName_ = address.substr(0, previous);
        } else {
            traceName_ = address.substr(0, last);
        }
    }
    if (traceName_.empty() || channelName_.empty())
        throw Exception("URLSplitter::URLSplitter", E_INVALIDARG);
}
