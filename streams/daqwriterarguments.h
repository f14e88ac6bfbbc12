// What a DAQ writer is created from, the checks it must pass before anything
// is stored, the subtrace attribute set built from it, and the checks of the
// timing read back from the subtrace once the caller's extra attributes may
// have replaced it.
#pragma once

#include <cstdint>

#include "quorvel/flexdata.h"
#include "quorvel/qortime.h"
#include "zkcom/zkcomptr.h"

struct ISubtrace;
class DAQAttributes;

struct DAQWriterArguments {
    ISubtrace* subtrace;
    int32_t totalNumChannels;
    int32_t numChannels;
    char** channelNames;
    char** channelUnits;
    QorTime t0;
    double deltaT;
    const double* totalMeasurementTimes;
    int32_t bytesPerScan;
    const unsigned char* scalingInfo;
    int32_t scalingInfoSize;
    const float* scaledMin;
    const float* scaledMax;
    uint16_t streamType;
    uint64_t mathSubtraceID;
    uint64_t eventSubtraceID;
    int32_t temporary;
    QorTime lifespan;
    const char* writerName;
    const char* writerVersion;
    IFlexData* extra;
};

inline constexpr uint16_t DAQStreamRaw = 2;
inline constexpr uint16_t DAQStreamScaled = 3;
inline constexpr uint16_t DAQStreamMath = 4;

// A scan must fit the body of one 4096-byte page behind its 76-byte header.
inline constexpr int32_t DAQMaxBytesPerScan = 4020;

// Raises Exception("DaqWriter::initialize", E_INVALIDARG) for the first
// argument that fails; subtraceIsOurs is the writer's run-time type test of
// args.subtrace, checked first. Counts below 1 are refused like 0, a t0 with a
// field that is not finite like a NaN deltaT.
void CheckDAQWriterArguments(const DAQWriterArguments& args, bool subtraceIsOurs);

// A new set (own value FlexF64 1.0) with the DAQ keys in their fixed order,
// then the numeric attributes of args.extra. The arguments must have passed
// CheckDAQWriterArguments.
IFlexDataPtr BuildDAQAttributeSet(const DAQWriterArguments& args);

// Copies src's FlexF64 attributes and one-dimensional FlexU32 arrays into dst
// under their names, replacing attributes of the same name; everything else is
// skipped. src may be null.
void CopyNumericAttributes(IFlexData* dst, IFlexData* src);

// The subtrace's time key: the set's start time as DAQAttributes::getT0 will
// read it back, so the key, the writer's t0 and the first page agree. A key
// that is not finite raises Exception("DAQWriter::loadTiming", E_INVALIDARG).
QorTime DAQStartTimeKey(const IFlexDataPtr& set);

// Bytes of one scan for the stream type: 2 per raw sample, 4 per float.
int64_t DAQExpectedBytesPerScan(const DAQWriterArguments& args);

struct DAQTiming {
    QorTime t0;
    int32_t bytesPerScan;
    double deltaT;
};

// The read-back values the writer will use: bytesPerScan must equal the
// expected value and lie in 1 to DAQMaxBytesPerScan, deltaT must be finite and
// not 0; otherwise Exception("DAQWriter::loadTiming", E_INVALIDARG).
void CheckDAQTiming(const DAQWriterArguments& args, int32_t bytesPerScan, double deltaT);

// t0, "bytesPerScan" and "deltaT" read through attributes, then checked.
DAQTiming LoadDAQTiming(const DAQAttributes& attributes, const DAQWriterArguments& args);
