// The value reader's factory.
#include "quorvel/vqtreader.h"
#include "streams/daqvqtreader.h"

// The channel number is passed on without a range check here.
QUORVEL_API HRESULT NewVqtReader(ISubtrace* subtrace, int32_t channel, IVqtReadable** out)
{
    return DaqVqtReader::create(subtrace, channel, out);
}
