// The DAQ writers: each logs whole scans of a data-acquisition program into a
// fresh subtrace. Slot order matters; no virtual destructor (quorvel/com.h).
//
//   ISubtrace* subtrace;                       // from ITrace::newSubtrace
//   IDAQWriter* writer;
//   NewDAQScaledWriter(subtrace, 3, names, units, t0, 0.001, times, mins, maxs,
//                      0, 0, 0, QorTime{0, 0}, nullptr, nullptr, nullptr, &writer);
//   writer->write(scans, 12 * n);              // n scans of 3 floats
//   writer->Release();
#pragma once

#include <cstdint>
#include <type_traits>

#include "quorvel/com.h"
#include "quorvel/flexdata.h"
#include "quorvel/qortime.h"

struct ISubtrace;

// The factories take it by value, as a C struct of two doubles.
static_assert(std::is_trivially_copyable_v<QorTime> && std::is_standard_layout_v<QorTime> &&
              sizeof(QorTime) == 16);

// {B0AC4AD9-AFA7-4DA3-94EC-D9320C0AE6D1}
inline constexpr IID IID_IDAQWriter = {0xB0AC4AD9, 0xAFA7, 0x4DA3, {0x94, 0xEC, 0xD9, 0x32, 0x0C, 0x0A, 0xE6, 0xD1}};

struct IDAQWriter : IUnknown {
    // Appends whole scans, nBytes a multiple of the scan size. E_INVALIDARG
    // for a null pointer or no bytes; QUORVEL_E_PARTIALSCAN when less than a
    // scan is left over: the whole scans before it are written and stay.
    virtual HRESULT QUORVEL_STDCALL write(const void* data, uint32_t nBytes) = 0;
    // E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL Reserved4() = 0;
};

// The factories. subtrace must be fresh (not yet written by any writer):
// a second writer gets QUORVEL_E_ALREADYINITIALIZED. Every per-channel array
// has numChannels elements; writerName and writerVersion may be null; extra
// (may be null) adds its FlexF64 attributes and one-dimensional FlexU32
// arrays to the subtrace's attributes, replacing those of the same name.
// A t0 with a field that is not finite, or a deltaT that is 0 or not finite,
// gives E_INVALIDARG and a null out E_POINTER, before the subtrace is taken.
// *out receives the writer with one reference.

// Raw 16-bit samples, totalNumChannels per scan, scaled later with the
// scaling library's saved scales in scalingInfo.
QUORVEL_API HRESULT NewDAQRawWriter(ISubtrace* subtrace, int32_t totalNumChannels, int32_t numChannels,
                                    char** channelNames, char** channelUnits, QorTime t0, double deltaT,
                                    double* totalMeasurementTimes, unsigned char* scalingInfo,
                                    int32_t scalingInfoSize, float* scaledMin, float* scaledMax,
                                    uint64_t mathSubtraceID, uint64_t eventSubtraceID, int32_t temporary,
                                    QorTime lifespan, char* writerName, char* writerVersion, IFlexData* extra,
                                    IDAQWriter** out);

// Scaled values: numChannels little-endian 32-bit floats per scan.
QUORVEL_API HRESULT NewDAQScaledWriter(ISubtrace* subtrace, int32_t numChannels, char** channelNames,
                                       char** channelUnits, QorTime t0, double deltaT,
                                       double* totalMeasurementTimes, float* scaledMin, float* scaledMax,
                                       uint64_t mathSubtraceID, uint64_t eventSubtraceID, int32_t temporary,
                                       QorTime lifespan, char* writerName, char* writerVersion, IFlexData* extra,
                                       IDAQWriter** out);

// Calculated channels, scans as for the scaled writer, without companions.
QUORVEL_API HRESULT NewDAQMathWriter(ISubtrace* subtrace, int32_t numChannels, char** channelNames,
                                     char** channelUnits, QorTime t0, double deltaT, double* totalMeasurementTimes,
                                     float* scaledMin, float* scaledMax, int32_t temporary, QorTime lifespan,
                                     char* writerName, char* writerVersion, IFlexData* extra, IDAQWriter** out);
