// LoggableWriter<BitVector>: the event writer. It logs bit vectors with
// their times into a fresh subtrace of stream type 5, page by page through
// its PageWriter, in the event page format of streams/eventpage.h.
//
// Each record is built in a stack buffer of exactly its size and committed
// at once (a delta record also rewrites its block's 4-byte header), so the
// fit against the page end is known before a byte is stored. The writer's
// fields change only after a commit succeeded: a failed commit leaves the
// page and the fields that describe it in step.
#pragma once

#include <cstdint>

#include "database/pagewriter.h"
#include "foundation/bitvector.h"
#include "quorvel/events.h"
#include "streams/eventpage.h"
#include "streams/getattributeptr.h"
#include "zkcom/zkcomptr.h"

class Subtrace;

template <class T>
class LoggableWriter;

template <>
class LoggableWriter<Quorvel::BitVector> final : public ILoggableWritable<Quorvel::BitVector> {
public:
    using BitVector = Quorvel::BitVector;

    // Body of NewBitVectorWriter.
    static HRESULT create(ISubtrace* subtrace, int32_t numChannels, const char** channelNames, double timePrecision,
                          int32_t temporary, double lifespanSeconds, double lifespanFraction, const char* writerName,
                          const char* writerVersion, IFlexData* extra, ILoggableWritable<BitVector>** out);

    LoggableWriter() = default;
    LoggableWriter(const LoggableWriter&) = delete;
    LoggableWriter& operator=(const LoggableWriter&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL write(const BitVector* value, const QorTime* time) override;
    HRESULT QUORVEL_STDCALL Reserved4() override { return E_NOTIMPL; }

    // Holds subtrace (this library's Subtrace, else E_INVALIDARG), refuses a
    // timePrecision that is negative or not finite (E_INVALIDARG), enters the
    // subtrace into the catalogue with a copy of attrs plus the precisions and
    // the lifespan, and reads the precisions back (QUORVEL_E_BADPRECISION).
    // Raises Exception.
    void initialize(ISubtrace* subtrace, uint16_t streamType, uint16_t valuePrecision, double timePrecision,
                    QorTime lifespan, IFlexData* attrs);

    // Appends one record; a time with a field that is not finite is refused
    // (E_INVALIDARG) before anything changes. Raises Exception. Once the
    // record is committed the call succeeds: a failed move of the subtrace's
    // start time to the first record's is tried again later.
    void append(const BitVector& value, QorTime time);

    double timePrecision() const { return timePrecision_; }
    uint16_t valuePrecision() const { return valuePrecision_; }

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~LoggableWriter();

    uint32_t keyRecordSize(const BitVector& value, QorTime time) const;
    uint32_t deltaRecordSize(const BitVector& value, QorTime time) const;
    bool fits(uint32_t size) const { return writeOffset_ + size <= pageEnd_; }
    void startPage(QorTime time);
    // Starts a page and writes a key record on it.
    void keyRecordOnNewPage(const BitVector& value, QorTime time);
    void writeKeyRecord(const BitVector& value, QorTime time, uint32_t size);
    void writeDeltaRecord(const BitVector& value, QorTime time, uint32_t size);
    // Moves the subtrace's start time to the first record's; a failure
    // leaves it pending.
    void moveStartTime();
    // The page state after a commit that leaves these values.
    void packState(uint32_t out[4], uint32_t writeOffset, uint16_t keyCount, uint32_t earlierRecords,
                   uint16_t pageRecords) const;

    int32_t count_ = 1;
    // Declared before the page writer, which needs the subtrace while it is
    // destroyed.
    InterfacePtr<Subtrace> subtrace_;
    PageWriter pages_;
    double timePrecision_ = 0;
    uint16_t valuePrecision_ = 0;
    bool startTimePending_ = true;
    bool synchronised_ = false;
    // The first record's time until the subtrace's start time is moved to it.
    QorTime firstTime_{0, 0};
    QorTime pageStart_{0, 0};
    QorTime previousTime_{0, 0};
    BitVector previousValue_;
    uint32_t blockStart_ = 0;
    uint32_t blockRecords_ = 0;
    // Both 0 before the first page and whenever the next record needs a new
    // one.
    uint32_t writeOffset_ = 0;
    uint32_t pageEnd_ = 0;
    uint16_t keyCount_ = 0;
    uint32_t earlierRecords_ = 0;
    uint16_t pageRecords_ = 0;
};

// The precisions of an event subtrace's attributes: "timePrecision" as F64,
// the first two bytes of the U8 array "valuePrecision" as a little-endian
// u16. Each read that fails leaves its output 0; false when either failed.
bool ReadEventPrecisions(const IGetAttributePtr& source, double* timePrecision, uint16_t* valuePrecision);
