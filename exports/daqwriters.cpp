// The DAQ writer factories: each turns its argument list into the writer's
// argument record.
#include <cstdint>

#include "quorvel/daqwriter.h"
#include "streams/daqwriter.h"

namespace {

// Bytes of a scan of count samples; 0, which the writer refuses, when the
// count is not positive or the product does not fit.
int32_t ScanBytes(int32_t count, int32_t sampleBytes)
{
    // The widening comes before the multiplication, so the product is exact: 600000000 samples of
    // 4 bytes give 2400000000 here, where a 32-bit product would overflow before the range test
    // could see it.
    const int64_t bytes = static_cast<int64_t>(count) * sampleBytes;
    // Products from 1 to INT32_MAX pass and the rest become 0: 8 samples of 4 bytes give 32, but
    // 536870912 of them give 2147483648, one too many, and so 0. A count of -1 gives -4 and also
    // ends as 0.
    return bytes >= 1 && bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : 0;
}

// Scaled and math streams have no saved scales, but a pointer to them.
const unsigned char kNoScalingInfo[1] = {0};

// Scaled and math streams: a float a sample, every channel in the scan.
HRESULT NewFloatWriter(uint16_t streamType, ISubtrace* subtrace, int32_t numChannels, char** channelNames,
                       char** channelUnits, QorTime t0, double deltaT, double* totalMeasurementTimes,
                       float* scaledMin, float* scaledMax, uint64_t mathSubtraceID, uint64_t eventSubtraceID,
                       int32_t temporary, QorTime lifespan, char* writerName, char* writerVersion,
                       IFlexData* extra, IDAQWriter** out)
{
    // Designated initializers must stand in the order in which DAQWriterArguments declares its
    // fields, and an omitted pointer or number silently takes its default or zero, so a new field
    // has to be set both here and in NewDAQRawWriter. numChannels fills both channel counts, so
    // ten channels give a scan of 40 bytes. The scaling pointer is non-null but its size is 0, so
    // the byte behind it is no data.
    const DAQWriterArguments args{.subtrace = subtrace,
                                  .totalNumChannels = numChannels,
                                  .numChannels = numChannels,
                                  .channelNames = channelNames,
                                  .channelUnits = channelUnits,
                                  .t0 = t0,
                                  .deltaT = deltaT,
                                  .totalMeasurementTimes = totalMeasurementTimes,
                                  .bytesPerScan = ScanBytes(numChannels, 4),
                                  .scalingInfo = kNoScalingInfo,
                                  .scalingInfoSize = 0,
                                  .scaledMin = scaledMin,
                                  .scaledMax = scaledMax,
                                  .streamType = streamType,
                                  .mathSubtraceID = mathSubtraceID,
                                  .eventSubtraceID = eventSubtraceID,
                                  .temporary = temporary,
                                  .lifespan = lifespan,
                                  .writerName = writerName,
                                  .writerVersion = writerVersion,
                                  .extra = extra};
    // args is a local and ends with this return, so create can keep no pointer to the record
    // itself. The names, units, times and scales it refers to are still the caller's own arrays,
    // passed through as given.
    return DAQWriter::create(args, out);
}

} // namespace

// Raw streams have 2-byte samples, scaling info supplied by the caller and two separate channel
// counts, so this factory fills the record itself instead of going through NewFloatWriter.
QUORVEL_API HRESULT NewDAQRawWriter(ISubtrace* subtrace, int32_t totalNumChannels, int32_t numChannels,
                                    char** channelNames, char** channelUnits, QorTime t0, double deltaT,
                                    double* totalMeasurementTimes, unsigned char* scalingInfo,
                                    int32_t scalingInfoSize, float* scaledMin, float* scaledMax,
                                    uint64_t mathSubtraceID, uint64_t eventSubtraceID, int32_t temporary,
                                    QorTime lifespan, char* writerName, char* writerVersion, IFlexData* extra,
                                    IDAQWriter** out)
{
    // The scan is sized by totalNumChannels, not by numChannels: with 16 in total and a
    // numChannels of 4, a scan is 32 bytes, not 8. The two counts are handed on without being
    // compared here.
    const DAQWriterArguments args{.subtrace = subtrace,
                                  .totalNumChannels = totalNumChannels,
                                  .numChannels = numChannels,
                                  .channelNames = channelNames,
                                  .channelUnits = channelUnits,
                                  .t0 = t0,
                                  .deltaT = deltaT,
                                  .totalMeasurementTimes = totalMeasurementTimes,
                                  .bytesPerScan = ScanBytes(totalNumChannels, 2),
                                  .scalingInfo = scalingInfo,
                                  .scalingInfoSize = scalingInfoSize,
                                  .scaledMin = scaledMin,
                                  .scaledMax = scaledMax,
                                  .streamType = DAQStreamRaw,
                                  .mathSubtraceID = mathSubtraceID,
                                  .eventSubtraceID = eventSubtraceID,
                                  .temporary = temporary,
                                  .lifespan = lifespan,
                                  .writerName = writerName,
                                  .writerVersion = writerVersion,
                                  .extra = extra};
    // A bad channel count travels as a bytesPerScan of 0, so that failure too reaches the caller
    // as the HRESULT of create.
    return DAQWriter::create(args, out);
}

// Adds the stream type and leaves the rest to NewFloatWriter, so a change to how that record is
// filled reaches math streams as well.
QUORVEL_API HRESULT NewDAQScaledWriter(ISubtrace* subtrace, int32_t numChannels, char** channelNames,
                                       char** channelUnits, QorTime t0, double deltaT,
                                       double* totalMeasurementTimes, float* scaledMin, float* scaledMax,
                                       uint64_t mathSubtraceID, uint64_t eventSubtraceID, int32_t temporary,
                                       QorTime lifespan, char* writerName, char* writerVersion, IFlexData* extra,
                                       IDAQWriter** out)
{
    // Arguments are matched by position. scaledMin and scaledMax share a type, and so do the two
    // subtrace IDs, so swapping either pair would still compile and attach the wrong values to the
    // stream.
    return NewFloatWriter(DAQStreamScaled, subtrace, numChannels, channelNames, channelUnits, t0, deltaT,
                          totalMeasurementTimes, scaledMin, scaledMax, mathSubtraceID, eventSubtraceID, temporary,
                          lifespan, writerName, writerVersion, extra, out);
}

// A math stream names no companions of its own.
QUORVEL_API HRESULT NewDAQMathWriter(ISubtrace* subtrace, int32_t numChannels, char** channelNames,
                                     char** channelUnits, QorTime t0, double deltaT, double* totalMeasurementTimes,
                                     float* scaledMin, float* scaledMax, int32_t temporary, QorTime lifespan,
                                     char* writerName, char* writerVersion, IFlexData* extra, IDAQWriter** out)
{
    // The two zeros fill the places of mathSubtraceID and eventSubtraceID. They must stay between
    // scaledMax and temporary: a literal 0 also converts to the pointer and integer types beside
    // them, so a slip might not be caught by type.
    return NewFloatWriter(DAQStreamMath, subtrace, numChannels, channelNames, channelUnits, t0, deltaT,
                          totalMeasurementTimes, scaledMin, scaledMax, 0, 0, temporary, lifespan, writerName,
                          writerVersion, extra, out);
}
