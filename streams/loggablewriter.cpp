/*
 * Encodes events into pages as blocks: a key record with the full value and a time relative to the
 * page's start, then delta records relative to the record before. create gathers the attributes;
 * initialize stores them and reads both precisions back. An accepted write goes through append,
 * which chooses key record, delta record or new page by size and hands the bytes, together with
 * the packed page state, to pages_ in one commit. Once a record's commit returns, the offsets,
 * counts and previous value advance. The subtrace's start time is moved to the first record's time
 * last.
 */
#include "streams/loggablewriter.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "streams/attributeset.h"
#include "zkcom/pqflex.h"

using Quorvel::BitVector;
using EventWriter = LoggableWriter<BitVector>;

namespace {

constexpr uint16_t kEventStreamType = 5;

// The set is a scalar 0.0 that serves as the carrier of the attributes. Attach takes over the new
// object's reference without adding another.
IFlexDataPtr NewContainer()
{
    IFlexDataPtr set;
    set.Attach(new CPqFlex);
    if (const HRESULT hr = set->SetF64(0.0); FAILED(hr))
        throw Exception("IFlexDataPtr::SetF64", hr);
    return set;
}

// Low byte first, whatever the machine's own order: 0x0102 is stored as 02 01.
void Put16(uint8_t* out, uint16_t v)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}

bool IsFinite(QorTime t) { return std::isfinite(t.seconds) && std::isfinite(t.fraction); }

} // namespace

// Each attribute is read under its own try, so a failure of one still lets the other through, and
// the one that failed stays 0. True only when both were read. The bytes {1, 0} give a value
// precision of 1.
bool ReadEventPrecisions(const IGetAttributePtr& source, double* timePrecision, uint16_t* valuePrecision)
{
    *timePrecision = 0;
    *valuePrecision = 0;
    bool ok = true;
    try {
        IFlexDataPtr value;
        source.getAttribute(&value, "timePrecision");
        *timePrecision = value.GetF64();
    } catch (const Exception&) {
        ok = false;
    }
    try {
        IFlexDataPtr value;
        source.getAttribute(&value, "valuePrecision");
        // A shorter array has no two bytes to read.
        const int32_t n = value->GetNumElements();
        if (n < 2)
            throw Exception("LoggableWriter::initialize", QUORVEL_E_BADPRECISION);
        // Sized by the array's own count, because all n elements are asked for, although only the
        // first two are used.
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        value.GetScalarArray(FlexU8, n, bytes.data());
        *valuePrecision = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    } catch (const Exception&) {
        ok = false;
    }
    return ok;
}

HRESULT EventWriter::create(ISubtrace* subtrace, int32_t numChannels, const char** channelNames, double timePrecision,
                            int32_t temporary, double lifespanSeconds, double lifespanFraction,
                            const char* writerName, const char* writerVersion, IFlexData* extra,
                            ILoggableWritable<BitVector>** out)
{
    // Tested first: once the subtrace is initialised no other writer can
    // have it.
    if (!out)
        return E_POINTER;
    // Declared outside the lambda so that a writer whose setup threw can be released below; *out
    // is set on success only.
    EventWriter* writer = nullptr;
    const HRESULT hr = InterfaceCall([&]() -> HRESULT {
        writer = new EventWriter;
        // A negative count would be stored as a list of four billion names.
        if (numChannels < 0 || (numChannels > 0 && !channelNames))
            throw Exception("LoggableWriter::initialize", E_INVALIDARG);
        for (int32_t i = 0; i < numChannels; ++i)
            if (!channelNames[i])
                throw Exception("LoggableWriter::initialize", E_INVALIDARG);
        // extra goes in first, so that the named attributes set after it prevail over entries of
        // the same name.
        const IFlexDataPtr set = NewContainer();
        if (extra)
            set.SetFlexData(extra);
        SetI32Attribute(set, "numChannels", numChannels);
        {
            const IFlexDataPtr names = NewContainer();
            names.SetStringArray(const_cast<char**>(channelNames), numChannels);
            set.SetAttribute("channelNames", names.Get());
        }
        SetI32Attribute(set, "temporary", temporary);
        SetF64Attribute(set, "lifespanSeconds", lifespanSeconds);
        SetF64Attribute(set, "lifespanFraction", lifespanFraction);
        SetStringAttribute(set, "writerName", writerName);
        SetStringAttribute(set, "writerVersion", writerVersion);
        writer->initialize(subtrace, kEventStreamType, 1, timePrecision, QorTime{lifespanSeconds, lifespanFraction},
                           set.Get());
        return S_OK;
    });
    if (FAILED(hr)) {
        if (writer)
            writer->Release();
        return hr;
    }
    *out = writer;
    return S_OK;
}

HRESULT EventWriter::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ILoggableWritableBitVector) {
        *out = static_cast<ILoggableWritable<BitVector>*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG EventWriter::AddRef() { return LockedAddRef(&count_); }

ULONG EventWriter::Release() { return LockedRelease(this, &count_); }

// Lays the writer's own attributes over attrs, lets pages_ initialise the subtrace with the result
// and reads both precisions back from there, so that append encodes with the values the subtrace
// reports.
void EventWriter::initialize(ISubtrace* subtrace, uint16_t streamType, uint16_t valuePrecision, double timePrecision,
                             QorTime lifespan, IFlexData* attrs)
{
    timePrecision_ = 0;
    valuePrecision_ = 0;
    // The subtrace is initialised below with start time {0, 0}; the flag stays set until
    // changeStartTime has put the first record's time there.
    startTimePending_ = true;
    synchronised_ = false;
    // writeOffset_ equal to pageEnd_ means that a page is needed, so the two zeros make the first
    // append open one.
    blockStart_ = blockRecords_ = writeOffset_ = pageEnd_ = earlierRecords_ = 0;
    keyCount_ = pageRecords_ = 0;

    auto* s = dynamic_cast<Subtrace*>(subtrace);
    if (!s)
        throw Exception("LoggableWriter::initialize", E_INVALIDARG);
    subtrace_ = s;
    // 0 stores exact times; any other precision must be a finite step, or
    // every stored time becomes a NaN.
    if (!std::isfinite(timePrecision) || timePrecision < 0)
        throw Exception("LoggableWriter::initialize", E_INVALIDARG);

    const IFlexDataPtr set = NewContainer();
    if (attrs)
        set.SetFlexData(attrs);
    {
        uint8_t bytes[2];
        Put16(bytes, valuePrecision);
        const int32_t dims[1] = {2};
        const IFlexDataPtr array = NewContainer();
        array.SetScalarArray(FlexU8, 1, dims, 2, bytes);
        set.SetAttribute("valuePrecision", array.Get());
    }
    SetF64Attribute(set, "timePrecision", timePrecision);
    SetF64Attribute(set, "lifespanSeconds", lifespan.seconds);
    SetF64Attribute(set, "lifespanFraction", lifespan.fraction);

    const QorTime t0{0, 0};
    pages_.initialize(s, &t0, static_cast<int16_t>(streamType), &lifespan, set.Get());

    const IGetAttributePtr source(static_cast<IGetAttribute*>(s));
    if (!ReadEventPrecisions(source, &timePrecision_, &valuePrecision_))
        throw Exception("LoggableWriter::initialize", QUORVEL_E_BADPRECISION);
}

HRESULT EventWriter::write(const BitVector* value, const QorTime* time)
{
    return InterfaceCall([&]() -> HRESULT {
        if (!value || !time)
            return E_POINTER;
        append(*value, *time);
        return S_OK;
    });
}

// Has to agree to the byte with what writeKeyRecord produces, which otherwise fails with E_FAIL.
// The time field is measured from pageStart_, so the size holds for the current page only and must
// be computed again after startPage.
uint32_t EventWriter::keyRecordSize(const BitVector& value, QorTime time) const
{
    return kEventBlockHeaderSize + EventTimeFieldSize(time, pageStart_, timePrecision_) + value.packedSize();
}

// Measured against the previous record's value and time, the same bases writeDeltaRecord encodes
// from. It applies only to a value as long as previousValue_, which append checks first.
uint32_t EventWriter::deltaRecordSize(const BitVector& value, QorTime time) const
{
    return value.deltaSize(previousValue_) + EventTimeFieldSize(time, previousTime_, timePrecision_);
}

void EventWriter::append(const BitVector& value, QorTime time)
{
    if (!subtrace_.Get())
        throw Exception("LoggableWriter::write", QUORVEL_E_NOTINITIALIZED);
    // Later deltas, page keys and the subtrace's start would all refer to it.
    if (!IsFinite(time))
        throw Exception("LoggableWriter::write", E_INVALIDARG);
    // True for the writer's first record, and again whenever the last attempt to open a page or to
    // put a key record on a new one failed.
    if (blockRecords_ == 0) {
        if (!synchronised_) {
            // The writer initialised the subtrace itself: there is no page to
            // resume on.
            pages_.synchToLatestPage(nullptr, nullptr, nullptr);
            synchronised_ = true;
        }
        if (writeOffset_ == pageEnd_)
            startPage(time);
        // A record too large for an empty page leaves that page in place with its prologue alone;
        // as blockRecords_ is still 0, the next record is tried there.
        const uint32_t k = keyRecordSize(value, time);
        if (!fits(k))
            throw Exception("LoggableWriter::write", QUORVEL_E_RECORDTOOLARGE);
        writeKeyRecord(value, time, k);
    } else {
        // The delta form is relative to a vector of the same length: a value
        // of another length opens a block of its own.
        const bool deltaAllowed = value.size() == previousValue_.size();
        // Inside an open block only the delta form is tried: when it does not fit, the record goes
        // to a new page as a key record.
        if (blockRecords_ < kEventBlockRecords && deltaAllowed) {
            const uint32_t d = deltaRecordSize(value, time);
            if (fits(d))
                writeDeltaRecord(value, time, d);
            else
                keyRecordOnNewPage(value, time);
        } else {
            // The block is full or the length changed, so a key record should open a new block.
            // When that no longer fits, a delta may still use the page's last bytes, which takes
            // the block beyond kEventBlockRecords; a value of another length goes straight to a
            // new page.
            const uint32_t k = keyRecordSize(value, time);
            uint32_t d = 0;
            if (fits(k))
                writeKeyRecord(value, time, k);
            else if (deltaAllowed && fits(d = deltaRecordSize(value, time)))
                writeDeltaRecord(value, time, d);
            else
                keyRecordOnNewPage(value, time);
        }
    }
    // firstTime_ is set at the first record only. If that record is at 5 s and the move fails, the
    // next one at 7 s makes the count 2, and the move is retried with 5 s.
    if (startTimePending_) {
        // The count is 1 right after the first record.
        if (earlierRecords_ + pageRecords_ == 1)
            firstTime_ = time;
        moveStartTime();
    }
}

void EventWriter::moveStartTime()
{
    // The record is committed and visible: failing the call now would make a
    // caller that retries store it twice. The move is tried again after the
    // next record and when the writer goes.
    try {
        subtrace_->changeStartTime(&firstTime_);
        startTimePending_ = false;
    } catch (...) {
    }
}

EventWriter::~LoggableWriter()
{
    // Without a record there is no firstTime_ to move to. moveStartTime swallows exceptions, so
    // none leaves the destructor from here.
    if (startTimePending_ && subtrace_.Get() && earlierRecords_ + pageRecords_ > 0)
        moveStartTime();
}

// The values come as arguments because the state must describe the page as it will be after the
// commit, while the members still describe it as it was before.
void EventWriter::packState(uint32_t out[4], uint32_t writeOffset, uint16_t keyCount, uint32_t earlierRecords,
                            uint16_t pageRecords) const
{
    EventPageState s{};
    s.writeOffset = writeOffset;
    s.keyCount = keyCount;
    s.earlierRecords = earlierRecords;
    s.pageRecords = pageRecords;
    s.reserved = 0;
    PackEventPageState(s, out);
}

void EventWriter::startPage(QorTime time)
{
    // Until the prologue is committed the next record needs a new page: a
    // failure below must not leave offsets of the page before.
    writeOffset_ = pageEnd_ = 0;
    blockRecords_ = 0;
    uint32_t offset = 0, end = 0;
    pages_.newPage(time, &offset, &end);
    pageStart_ = time;
    keyCount_ = 0;
    // After pages of 300 and 200 records the third page carries 500. pageRecords_ drops to 0 at
    // once, so that a new attempt after a failed prologue commit does not add the same records
    // twice.
    earlierRecords_ += pageRecords_;
    pageRecords_ = 0;

    uint8_t prologue[kEventPrologueSize];
    std::memcpy(prologue, &timePrecision_, 8);
    Put16(prologue + 8, valuePrecision_);
    uint32_t state[4];
    packState(state, offset + kEventPrologueSize, 0, earlierRecords_, 0);
    const CommitItem item{offset, kEventPrologueSize, prologue};
    pages_.commit(state, 1, &item, time);
    writeOffset_ = offset + kEventPrologueSize;
    pageEnd_ = end;
}

void EventWriter::keyRecordOnNewPage(const BitVector& value, QorTime time)
{
    startPage(time);
    const uint32_t k = keyRecordSize(value, time);
    if (!fits(k))
        throw Exception("LoggableWriter::write", QUORVEL_E_RECORDTOOLARGE);
    writeKeyRecord(value, time, k);
}

void EventWriter::writeKeyRecord(const BitVector& value, QorTime time, uint32_t size)
{
    uint8_t record[kPageSize];
    if (size > sizeof record || size < kEventBlockHeaderSize)
        throw Exception("LoggableWriter::write", E_FAIL);
    // The header of a new block: a record count of 1, then the block's length in bytes, header
    // included. Later deltas rewrite both.
    Put16(record, 1);
    Put16(record + 2, static_cast<uint16_t>(size));
    uint8_t* cursor = record + kEventBlockHeaderSize;
    const QorTime stored = EncodeEventTime(time, pageStart_, timePrecision_, &cursor);
    // A value that does not end exactly at the computed size is refused here, before anything is
    // committed.
    if (!value.pack(&cursor, record + size) || cursor != record + size)
        throw Exception("LoggableWriter::write", E_FAIL);

    uint32_t state[4];
    packState(state, writeOffset_ + size, static_cast<uint16_t>(keyCount_ + 1), earlierRecords_,
              static_cast<uint16_t>(pageRecords_ + 1));
    const CommitItem item{writeOffset_, size, record};
    pages_.commit(state, 1, &item, time);

    // Reached only when the commit returned. If it throws, the members keep the old end of data,
    // and the next record is encoded for the same offset.
    blockStart_ = writeOffset_;
    blockRecords_ = 1;
    ++keyCount_;
    ++pageRecords_;
    writeOffset_ += size;
    // The base of the next delta is the time EncodeEventTime returned, not the caller's, so that
    // it is measured from what was encoded.
    previousTime_ = stored;
    previousValue_ = value;
}

void EventWriter::writeDeltaRecord(const BitVector& value, QorTime time, uint32_t size)
{
    uint8_t record[kPageSize];
    if (size > sizeof record)
        throw Exception("LoggableWriter::write", E_FAIL);
    uint8_t* cursor = record;
    const QorTime stored = EncodeEventTime(time, previousTime_, timePrecision_, &cursor);
    if (!value.encodeDelta(previousValue_, nullptr, valuePrecision_, &cursor, record + size) ||
        cursor != record + size)
        throw Exception("LoggableWriter::write", E_FAIL);

    // The block's header is rewritten to take in the new record. With the block at 100, the write
    // offset at 140 and a delta of 12 bytes, the new length is 140 + 12 - 100 = 52.
    uint8_t header[kEventBlockHeaderSize];
    Put16(header, static_cast<uint16_t>(blockRecords_ + 1));
    Put16(header + 2, static_cast<uint16_t>(writeOffset_ + size - blockStart_));
    uint32_t state[4];
    packState(state, writeOffset_ + size, keyCount_, earlierRecords_, static_cast<uint16_t>(pageRecords_ + 1));
    // Record, header and page state go into one commit, since the header's count and length are
    // right only together with the new bytes.
    const CommitItem items[2] = {{writeOffset_, size, record}, {blockStart_, kEventBlockHeaderSize, header}};
    pages_.commit(state, 2, items, time);

    // keyCount_ and blockStart_ stay as they are, because a delta extends the open block.
    ++blockRecords_;
    ++pageRecords_;
    writeOffset_ += size;
    previousTime_ = stored;
    previousValue_ = value;
}
