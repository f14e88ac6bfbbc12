// The event writer and reader factories.
#include "quorvel/events.h"
#include "streams/loggablereader.h"
#include "streams/loggablewriter.h"

// NewDAQEventWriter ends here as well, so a change to these arguments or their order reaches both
// entry points.
QUORVEL_API HRESULT NewBitVectorWriter(ISubtrace* subtrace, int32_t numChannels, const char** channelNames,
                                       double timePrecision, int32_t temporary, double lifespanSeconds,
                                       double lifespanFraction, const char* writerName, const char* writerVersion,
                                       IFlexData* extra, ILoggableWritable<Quorvel::BitVector>** out)
{
    // lifespanSeconds and lifespanFraction are neighbouring doubles, so exchanging them would
    // compile unnoticed.
    return LoggableWriter<Quorvel::BitVector>::create(subtrace, numChannels, channelNames, timePrecision, temporary,
                                                      lifespanSeconds, lifespanFraction, writerName, writerVersion,
                                                      extra, out);
}

// Has the same parameters as NewBitVectorWriter and gives the same kind of writer under a second
// name.
QUORVEL_API HRESULT NewDAQEventWriter(ISubtrace* subtrace, int32_t numChannels, const char** channelNames,
                                      double timePrecision, int32_t temporary, double lifespanSeconds,
                                      double lifespanFraction, const char* writerName, const char* writerVersion,
                                      IFlexData* extra, ILoggableWritable<Quorvel::BitVector>** out)
{
    return NewBitVectorWriter(subtrace, numChannels, channelNames, timePrecision, temporary, lifespanSeconds,
                              lifespanFraction, writerName, writerVersion, extra, out);
}

// The value type is fixed here: the template argument of LoggableReader has to agree with the type
// behind out.
QUORVEL_API HRESULT NewBitVectorReader(ISubtrace* subtrace, ILoggableReadable<Quorvel::BitVector>** out)
{
    return LoggableReader<Quorvel::BitVector>::create(subtrace, out);
}

// Goes through NewBitVectorReader, so both names open a subtrace in the same way and return the
// same HRESULT.
QUORVEL_API HRESULT NewDaqEventReader(ISubtrace* subtrace, ILoggableReadable<Quorvel::BitVector>** out)
{
    return NewBitVectorReader(subtrace, out);
}
