// HPage2LtFilter<BitVector>: decodes the event pages that a page source hands
// out (streams/eventpage.h) straight from a read-only mapping of the data
// file, record after record, and follows a page that a writer is still
// filling while each look under the database mutex finds it grown.
//
// Everything read from a page may be damaged: the page state, block headers,
// time fields and bit vectors are decoded only below the write offset seen
// under the mutex, and a page that does not parse is given back with
// "HPage2LtFilter::read" E_FAIL; the next read goes on with the next page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/bitvector.h"
#include "quorvel/qortime.h"
#include "streams/getattributeptr.h"
#include "streams/hpagesource.h"

struct FileMapping;

template <class T>
class ILoggableReadableEx;

template <>
class ILoggableReadableEx<Quorvel::BitVector> : public IGetAttributeEx {
public:
    // The next record; false when there is none now.
    virtual bool read(Quorvel::BitVector* value, QorTime* time) = 0;
    virtual void seek(const QorTime* time) = 0;

protected:
    ~ILoggableReadableEx() = default;
};

// Where the filter stands in its page; offsets from the page start.
struct EventCursor {
    QorTime time{0, 0};        // of the last decoded record
    Quorvel::BitVector value;  // of the last decoded record
    uint32_t blocksEntered = 0;
    uint16_t keyCount = 0;     // blocks known in the page
    uint32_t recordsRead = 0;  // in the current block
    uint16_t blockRecords = 0; // in the current block, as last seen
    uint32_t blockStart = 0;   // of the current block's header; 0: none
    uint32_t readPosition = 0; // of the next delta record
};

template <class T>
class HPage2LtFilter;

template <>
class HPage2LtFilter<Quorvel::BitVector> final : public ILoggableReadableEx<Quorvel::BitVector> {
public:
    using BitVector = Quorvel::BitVector;

    HPage2LtFilter() = default;
    HPage2LtFilter(const HPage2LtFilter&) = delete;
    HPage2LtFilter& operator=(const HPage2LtFilter&) = delete;
    // Gives back the held page and closes the mapping.
    ~HPage2LtFilter();

    // source must be bound (HPageSource::initialize) and outlive the filter.
    void setSource(HPageSource* source) { source_ = source; }

    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override;
    // Raises Exception: E_FAIL when a data file cannot be mapped or a page
    // is damaged (the page is given back either way).
    bool read(BitVector* value, QorTime* time) override;
    // The next read gives the first record at *time, else the last one
    // before it. QUORVEL_E_NODATA for a subtrace without pages.
    void seek(const QorTime* time) override;

    // Under the database mutex: true when the held page grew, otherwise the
    // page is given back and the next one taken (true) or none is left.
    bool readAndSynch();

private:
    // The next record of the held page, following its growth only up to the
    // last known block; false at its known end.
    bool nextInPage();
    void decodeDelta();
    void enterNextBlock();
    // The write offset and key count of the held page's state; the caller
    // holds the mutex.
    void readState();
    void takePage();
    void map(uint16_t file);
    void unmap();
    void dropPage();
    [[noreturn]] void damaged();
    // The u16 at offset, which must lie below the write offset.
    uint16_t headerWord(uint32_t offset);

    HPageSource* source_ = nullptr;
    double timePrecision_ = 0;
    uint16_t valuePrecision_ = 0;
    QorTime pageStart_{0, 0};
    // The held page's write offset as last seen: nothing at or past it is
    // read.
    uint32_t dataEnd_ = 0;
    FileMapping* mapping_ = nullptr;
    const uint8_t* view_ = nullptr;
    size_t viewLength_ = 0;
    uint16_t mappedFile_ = 0;
    PageRef held_;
    const uint8_t* page_ = nullptr;
    EventCursor cursor_;
};
