// URLSplitter: takes a trace address apart. An address is
//   trace[,0x<hex subtrace id>],channel
// The channel follows the last comma, so a channel never holds a comma while
// a trace name may. Subtrace id 0 means no subtrace is named.
#pragma once

#include <cstdint>

#include "foundation/astring.h"

class URLSplitter {
public:
    // Raises Exception "URLSplitter::URLSplitter" / E_INVALIDARG for an address
    // without a comma or with an empty trace or channel name.
    explicit URLSplitter(WString address);

    WString traceName() const { return traceName_; }
    WString channelName() const { return channelName_; }
    uint64_t subtraceId() const { return subtraceId_; }

private:
    WString traceName_;
    WString channelName_;
    uint64_t subtraceId_ = 0;
};
