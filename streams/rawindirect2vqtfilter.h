// RawIndirect2VqtFilter: turns the runs of a raw-indirect filter into one
// value and time per scan: one channel as a FlexF64, or the whole scan
// (channel -1) as a FlexArray of FlexF32. Scaled and math scans are read in
// place in the mapped page; raw scans are reordered when the stream has a
// channel order and scaled through the subtrace's scaler, one run at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/flexdata.h"
#include "quorvel/qortime.h"
#include "streams/getattributeptr.h"
#include "streams/hpage2rawindirectfilter.h"
#include "zkcom/pqflex.h"

class ScalerEntry;

class IVqtReadableEx : public IGetAttributeEx {
public:
    // The next scan's value (lent: valid until the next read) and time; the
    // quality is left as the caller set it. False at the end of the data.
    virtual bool read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag) = 0;
    // The next read gives the scan at or before t (the first scan when t
    // precedes them all).
    virtual void seek(QorTime t) = 0;

protected:
    ~IVqtReadableEx() = default;
};

class RawIndirect2VqtFilter final : public IVqtReadableEx {
public:
    RawIndirect2VqtFilter() = default;
    RawIndirect2VqtFilter(const RawIndirect2VqtFilter&) = delete;
    RawIndirect2VqtFilter& operator=(const RawIndirect2VqtFilter&) = delete;

    // Reads the stream's timing and shape through upstream and checks them
    // against what a page and the scaler can hold: "RawIndirect2VqtFilter::
    // initialize" E_FAIL for a shape that cannot be read safely, E_INVALIDARG
    // for a channel outside -1 .. totalNumChannels - 1. scaler must be given
    // for raw streams (and is not owned). pages, the source at the head of
    // the chain, tells each page's start time: the scans of a page are
    // stamped from it, so that a page purged or refused on the way shifts no
    // time after it.
    void initialize(ScalerEntry* scaler, IRawIndirectReadableEx* upstream, const HPageSource* pages,
                    int32_t channel);

    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override;
    bool read(IFlexData** value, int32_t* quality, QorTime* time, unsigned char flag) override;
    void seek(QorTime t) override;

    // Back to t0 with nothing buffered.
    void reset();
    // Takes the next run of whole scans from upstream; false when none. The
    // run starts at its page's start time when it is the first of a page,
    // else where the previous run of the page ended.
    bool refill();

private:
    // Element i of the current run's scan index, as a float.
    float element(uint32_t scan, uint32_t i) const;
    QorTime bufferEnd() const { return bufferStart_ + static_cast<double>(scans_) * deltaT_; }

    IRawIndirectReadableEx* upstream_ = nullptr;
    // Which page a run came from, and that page's start.
    const HPage2RawIndirectFilter* pageFilter_ = nullptr;
    const HPageSource* pages_ = nullptr;
    uint32_t runPage_ = 0;
    int32_t channel_ = 0;
    QorTime t0_{0, 0};
    int32_t totalNumChannels_ = 0;
    uint16_t streamType_ = 0;
    int32_t bytesPerScan_ = 0;
    double deltaT_ = 0;
    std::vector<uint32_t> channelOrder_;
    QorTime bufferStart_{0, 0};
    const uint8_t* data_ = nullptr;
    uint32_t scans_ = 0;
    uint32_t index_ = 0;
    // Raw streams: the most scans one page body holds, scaled.
    std::vector<float> scaled_;
    ScalerEntry* scaler_ = nullptr;
    std::vector<uint8_t> reorder_;
    uint32_t perPage_ = 0;
    CPqFlex value_;
};
