// StringIndex: the blob store seen as a store of trace names, each kept as
// its UTF-16 units and a terminating zero unit.
#pragma once

#include "database/blobindex.h"

class StringIndex : public BlobIndex {
public:
    using BlobIndex::BlobIndex;

    // The stored text, or an empty one when the record is 0, missing or
    // empty. A text stored without its terminator ends at the blob's end. It
    // lives until the next read.
    const WCHAR16* getString(uint32_t record);
    // Record number, 0 on failure.
    uint32_t addString(const WCHAR16* text, const uint64_t* key);
};
