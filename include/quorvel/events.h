// Digital events: bit vectors with time stamps, logged into an event subtrace
// (stream type 5) and read back in time order. Slot order matters; no
// interface has a virtual destructor (quorvel/com.h).
//
// The value crosses the interface as a pointer to a Quorvel::BitVector
// (quorvel/bitvector.h): a byte per channel in a std::vector<uint8_t>, then
// the u16 index width. A vector that read() resizes is grown with the global
// operator new, which host and library share.
//
//   ISubtrace* subtrace;                             // from ITrace::newSubtrace
//   ILoggableWritable<Quorvel::BitVector>* writer;
//   const char* names[] = {"door", "pump"};
//   NewBitVectorWriter(subtrace, 2, names, 0.001, 0, 0, 0, "app", "1.0", nullptr, &writer);
//   Quorvel::BitVector v(2);
//   *v.at(1) = 1;
//   QorTime t{3786825600.0, 0.25};
//   writer->write(&v, &t);
//   writer->Release();
#pragma once

#include <cstdint>

#include "quorvel/bitvector.h"
#include "quorvel/com.h"
#include "quorvel/flexdata.h"
#include "quorvel/getattribute.h"
#include "quorvel/qortime.h"

struct ISubtrace;

template <class T>
struct ILoggableWritable;
template <class T>
struct ILoggableReadable;

// {D8E31944-6626-4D62-AF8C-1ED648C4B372}
inline constexpr IID IID_ILoggableWritableBitVector = {
    0xD8E31944, 0x6626, 0x4D62, {0xAF, 0x8C, 0x1E, 0xD6, 0x48, 0xC4, 0xB3, 0x72}};
// {1AB49521-BC00-4833-8642-7E2138E9F59A}
inline constexpr IID IID_ILoggableReadableBitVector = {
    0x1AB49521, 0xBC00, 0x4833, {0x86, 0x42, 0x7E, 0x21, 0x38, 0xE9, 0xF5, 0x9A}};

template <>
struct ILoggableWritable<Quorvel::BitVector> : IUnknown {
    // Appends one record. Times are expected in non-decreasing order: one
    // less than 1.5 ticks before the previous record is stored as that
    // record's time. QUORVEL_E_RECORDTOOLARGE when the value fits no page;
    // E_POINTER for a null value or time; E_INVALIDARG, nothing stored, for a
    // time with a field that is not finite.
    virtual HRESULT QUORVEL_STDCALL write(const Quorvel::BitVector* value, const QorTime* time) = 0;
    // E_NOTIMPL.
    virtual HRESULT QUORVEL_STDCALL Reserved4() = 0;
};

template <>
struct ILoggableReadable<Quorvel::BitVector> : IGetAttribute {
    // The next record with its stored time; QUORVEL_E_NODATA when there is
    // none now. Once it has answered that at the subtrace's last page, records
    // added later are seen after the next seek.
    virtual HRESULT QUORVEL_STDCALL read(Quorvel::BitVector* value, QorTime* time) = 0;
    // After it, read gives the first record at time, else the last one before
    // it, or the first record when time is at or before the first page.
    // QUORVEL_E_NODATA for a subtrace without pages.
    virtual HRESULT QUORVEL_STDCALL seek(const QorTime* time) = 0;
};

// The writer on a fresh subtrace (from ITrace::newSubtrace) of a trace opened
// for writing; a subtrace written before gives QUORVEL_E_ALREADYINITIALIZED.
// timePrecision: seconds per time tick, 0 for exact times; a negative or
// infinite one or a NaN gives E_INVALIDARG, and a null out E_POINTER, before
// the subtrace is taken. extra (may be null) is copied into the attribute set
// first. *out receives the writer with one reference.
QUORVEL_API HRESULT NewBitVectorWriter(ISubtrace* subtrace, int32_t numChannels, const char** channelNames,
                                       double timePrecision, int32_t temporary, double lifespanSeconds,
                                       double lifespanFraction, const char* writerName, const char* writerVersion,
                                       IFlexData* extra, ILoggableWritable<Quorvel::BitVector>** out);
// The same writer.
QUORVEL_API HRESULT NewDAQEventWriter(ISubtrace* subtrace, int32_t numChannels, const char** channelNames,
                                      double timePrecision, int32_t temporary, double lifespanSeconds,
                                      double lifespanFraction, const char* writerName, const char* writerVersion,
                                      IFlexData* extra, ILoggableWritable<Quorvel::BitVector>** out);

// A reader of an event subtrace whose trace was opened for reading (else
// E_ACCESSDENIED), placed before its first record. *out receives the reader
// with one reference.
QUORVEL_API HRESULT NewBitVectorReader(ISubtrace* subtrace, ILoggableReadable<Quorvel::BitVector>** out);
// The same reader.
QUORVEL_API HRESULT NewDaqEventReader(ISubtrace* subtrace, ILoggableReadable<Quorvel::BitVector>** out);
