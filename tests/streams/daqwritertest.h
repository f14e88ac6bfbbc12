// The DAQ writer arguments tests start from: a scaled stream whose channels
// all lie in the scan, four bytes a sample, no saved scales, no companion
// streams, never expiring, written by "test". A test changes the fields it
// is about.
#pragma once

#include <cstdint>

#include "streams/daqwriterarguments.h"

inline DAQWriterArguments ScaledWriterArguments(ISubtrace* subtrace, int32_t channels, char** names, char** units,
                                                QorTime t0, double deltaT, const double* times, const float* mins,
                                                const float* maxs, IFlexData* extra = nullptr)
{
    return DAQWriterArguments{.subtrace = subtrace,
                              .totalNumChannels = channels,
                              .numChannels = channels,
                              .channelNames = names,
                              .channelUnits = units,
                              .t0 = t0,
                              .deltaT = deltaT,
                              .totalMeasurementTimes = times,
                              .bytesPerScan = 4 * channels,
                              .scalingInfo = nullptr,
                              .scalingInfoSize = 0,
                              .scaledMin = mins,
                              .scaledMax = maxs,
                              .streamType = DAQStreamScaled,
                              .mathSubtraceID = 0,
                              .eventSubtraceID = 0,
                              .temporary = 0,
                              .lifespan = {0, 0},
                              .writerName = "test",
                              .writerVersion = nullptr,
                              .extra = extra};
}
