// The raw reader's factory.
#include "quorvel/rawreader.h"
#include "streams/daqrawreader.h"

QUORVEL_API HRESULT NewRawReader(ISubtrace* subtrace, IRawReadable** out) { return DaqRawReader::create(subtrace, out); }
