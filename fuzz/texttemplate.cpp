// Text templates from export requests: an expansion either succeeds within
// the documented limits or raises E_INVALIDARG and leaves its output alone;
// quoted and escaped text comes out as it went in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "foundation/exception.h"
#include "foundation/variablemap.h"
#include "fuzzcheck.h"

namespace {

// The expansion, or nullopt-like false when it raised.
bool Expand(const VariableMap& vars, const std::string& text, std::string* result)
{
    AString out("untouched");
    try {
        vars.expand(&out, text.c_str());
    } catch (const Exception& e) {
        FUZZ_CHECK(e.code() == E_INVALIDARG);
        FUZZ_CHECK(std::string(out.c_str()) == "untouched");
        return false;
    }
    *result = std::string(out.data(), out.size());
    FUZZ_CHECK(static_cast<int64_t>(result->size()) <= VariableMap::kMaxExpansionBytes);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    VariableMap vars;
    vars.setVariable("chan", 0, "a");
    vars.setVariable("chan", 1, "b");
    vars.setVariable("chan", 2, "c");
    vars.setVariable("one", "1");
    // A value may itself hold template text; it is copied, not expanded,
    // unless a repeat scans it again.
    vars.setVariable("v", in.ConsumeRandomLengthString(64).c_str());
    const std::string text = in.ConsumeRemainingBytesAsString().c_str();

    std::string result;
    Expand(vars, text, &result);

    // Text with no quote: quoted, it is copied unchanged; escaped character
    // by character, too.
    if (text.find('"') == std::string::npos) {
        std::string back;
        FUZZ_CHECK(Expand(vars, "\"" + text + "\"", &back) && back == text);
        std::string escaped;
        for (const char c : text) {
            escaped += '\\';
            escaped += c;
        }
        FUZZ_CHECK(Expand(vars, escaped, &back) && back == text);
    }
    return 0;
}
