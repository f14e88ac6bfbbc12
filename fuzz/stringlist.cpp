// String lists from outside bytes (the channel names and units a subtrace
// stores): a refused list leaves the output as it was, an accepted one reads
// back as the list it spells, and any list written parses back whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/stringlist.h"
#include "fuzzcheck.h"

namespace {

uint32_t BigEndian(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The bytes as they stand, in a block of exactly their size.
    auto bytes = std::make_unique<uint8_t[]>(size ? size : 1);
    if (size)
        std::memcpy(bytes.get(), data, size);
    std::vector<AString> out{AString("keep")};
    const HRESULT hr = ParseStringList(bytes.get(), static_cast<uint32_t>(size), &out);
    FUZZ_CHECK(out.size() >= 1 && std::string(out[0].data(), out[0].size()) == "keep");
    if (FAILED(hr)) {
        FUZZ_CHECK(hr == E_FAIL && out.size() == 1);
    } else {
        // What was read is what the bytes spell, string after string.
        FUZZ_CHECK(hr == S_OK && size >= 4 && out.size() == 1 + size_t{BigEndian(data)});
        size_t pos = 4;
        for (size_t i = 1; i < out.size(); ++i) {
            FUZZ_CHECK(pos + 4 <= size);
            const uint32_t n = BigEndian(data + pos);
            pos += 4;
            FUZZ_CHECK(n <= size - pos && out[i].size() == n && std::memcmp(out[i].data(), data + pos, n) == 0);
            pos += n;
        }
    }

    // Strings cut from the input, written and parsed again.
    FuzzedDataProvider in(data, size);
    std::vector<std::string> strings;
    while (in.remaining_bytes() > 0 && strings.size() < 64)
        strings.push_back(in.ConsumeRandomLengthString(32));
    std::vector<const char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(s.c_str());
    Buffer written;
    SerializeStringList(pointers.data(), static_cast<int32_t>(pointers.size()), &written);
    std::vector<AString> back;
    FUZZ_CHECK(ParseStringList(written.data(), written.size(), &back) == S_OK);
    FUZZ_CHECK(back.size() == strings.size());
    for (size_t i = 0; i < strings.size(); ++i)
        FUZZ_CHECK(std::string(back[i].data(), back[i].size()) == std::string(strings[i].c_str()));
    // One byte short is refused (an empty list has no byte to spare but its count).
    if (written.size() > 0) {
        std::vector<AString> shortOut;
        auto cut = std::make_unique<uint8_t[]>(written.size());
        std::memcpy(cut.get(), written.data(), written.size());
        FUZZ_CHECK(ParseStringList(cut.get(), written.size() - 1, &shortOut) == E_FAIL && shortOut.empty());
    }
    return 0;
}
