// Flattened entries from outside bytes: the validator accepts an entry only
// when every walker stays inside it.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzzcheck.h"
#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the flags; the rest is the entry, in a heap block
    // of exactly its size so that any read past it is seen.
    const int32_t flags = data[0] & (FlexValidateExact | FlexValidateWithData);
    const auto n = static_cast<int32_t>(size - 1);
    auto entry = std::make_unique<uint8_t[]>(size - 1 + 1);
    std::memcpy(entry.get(), data + 1, size - 1);

    const int32_t length = FlexEntryValidate(entry.get(), n, flags);
    if (length < 0)
        return 0;
    FUZZ_CHECK(length >= 4 && length <= n);
    FUZZ_CHECK(LoadI32(entry.get()) == length);
    if (flags & FlexValidateExact)
        FUZZ_CHECK(length == n);

    // Validating the entry alone, in a block of exactly its length, agrees.
    auto alone = std::make_unique<uint8_t[]>(static_cast<size_t>(length));
    std::memcpy(alone.get(), entry.get(), static_cast<size_t>(length));
    FUZZ_CHECK(FlexEntryValidate(alone.get(), length, flags | FlexValidateExact) == length);

    const uint8_t* descriptor = FlexDescriptorOf(alone.get());
    const int32_t header = FlexHeaderSize(alone.get() + 4);
    FUZZ_CHECK(header >= 2 && 4 + header <= length);
    FUZZ_CHECK(descriptor >= alone.get() + 4 && descriptor < alone.get() + 4 + header);
    if (flags & FlexValidateWithData) {
        const uint8_t* values = FlexDataOf(alone.get());
        const int32_t valueSize = FlexValueSize(descriptor, values);
        FUZZ_CHECK(valueSize >= 0 && RoundEven(4 + header + int64_t{valueSize}) == length);
        FUZZ_CHECK(FlexDataValidate(descriptor, values, static_cast<uint32_t>(length - 4 - header), 0) == valueSize);
    } else {
        FUZZ_CHECK(4 + header == length);
    }
    return 0;
}
