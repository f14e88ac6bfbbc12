// Trace addresses from the network and from edit requests: an address splits
// into a non-empty trace name and a comma-free channel name that spell it
// again, or it is refused with E_INVALIDARG for the reasons the format gives.
#include <cstdint>
#include <cstring>

#include "foundation/exception.h"
#include "fuzzcheck.h"
#include "services/urlsplitter.h"

namespace {

bool StartsWithSubtraceId(const WString& middle)
{
    auto hex = [](WCHAR16 c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    return middle.size() >= 3 && middle[0] == u'0' && middle[1] == u'x' && hex(middle[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes as UTF-16 units; commas are made likely by mapping one value
    // of the low byte onto them.
    WString address;
    for (size_t i = 0; i + 1 < size; i += 2) {
        WCHAR16 c = static_cast<WCHAR16>(data[i] | (data[i + 1] << 8));
        if (data[i + 1] == 0xFF)
            c = u',';
        address.push_back(c);
    }
    const size_t last = address.rfind(u',');
    try {
        const URLSplitter split(address);
        const WString trace = split.traceName(), channel = split.channelName();
        FUZZ_CHECK(last != WString::npos && !trace.empty() && !channel.empty());
        FUZZ_CHECK(channel == address.substr(last + 1));
        const WString rest = address.substr(0, last);
        if (rest == trace) {
            // No subtrace part: what lies between the previous comma and the last is no id.
            const size_t previous = last == 0 ? WString::npos : address.rfind(u',', last - 1);
            if (previous != WString::npos)
                FUZZ_CHECK(!StartsWithSubtraceId(address.substr(previous + 1, last - previous - 1)));
            FUZZ_CHECK(split.subtraceId() == 0);
        } else {
            FUZZ_CHECK(rest.size() > trace.size() && rest.compare(0, trace.size(), trace) == 0 &&
                       rest[trace.size()] == u',');
            const WString middle = rest.substr(trace.size() + 1);
            FUZZ_CHECK(middle.find(u',') == WString::npos && StartsWithSubtraceId(middle));
            uint64_t id = 0;
            for (size_t i = 2; i < middle.size() && i < 18; ++i) {
                const WCHAR16 c = middle[i];
                const int d = c <= u'9' && c >= u'0' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                              : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
                if (d < 0)
                    break;
                id = id << 4 | static_cast<uint64_t>(d);
            }
            FUZZ_CHECK(split.subtraceId() == id);
        }
    } catch (const Exception& e) {
        FUZZ_CHECK(e.code() == E_INVALIDARG && std::strcmp(e.what(), "URLSplitter::URLSplitter") == 0);
        // Refused only without a comma, with nothing after the last one, or
        // with nothing before the trace name's end.
        FUZZ_CHECK(last == WString::npos || last + 1 == address.size() || last == 0 ||
                   address.rfind(u',', last - 1) == 0 || address[0] == u',');
    }
    return 0;
}
