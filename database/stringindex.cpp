#include "database/stringindex.h"

#include "platform/text.h"

const WCHAR16* StringIndex::getString(uint32_t record)
{
    const BlobData blob = read(record);
    if (!blob.data || blob.size < sizeof(WCHAR16))
        return u"";
    // The read buffer has two spare zero bytes, so this unit lies inside it;
    // for an odd size it also drops the half unit at the end.
    auto* text = reinterpret_cast<WCHAR16*>(readBuffer());
    text[blob.size / sizeof(WCHAR16)] = 0;
    return text;
}

uint32_t StringIndex::addString(const WCHAR16* text, const uint64_t* key)
{
    if (!text)
        return 0;
    const size_t units = WideLength(text) + 1;
    if (units > UINT32_MAX / sizeof(WCHAR16))
        return 0;
    return append({text, static_cast<uint32_t>(units * sizeof(WCHAR16)), key});
}
