#include "streams/rawindirect2vqtfilter.h"

#include <cmath>
#include <cstring>

#include "database/pagemanager.h"
#include "foundation/exception.h"
#include "streams/daqattributes.h"
#include "streams/scalercache.h"

namespace {

constexpr uint16_t kRawStream = 2;
constexpr uint32_t kRawSampleBytes = 2;
constexpr uint32_t kFloatBytes = 4;

[[noreturn]] void RefuseShape() { throw Exception("RawIndirect2VqtFilter::initialize", E_FAIL); }

// Whole scans of deltaT in the time from start to t, never below 0 nor
// beyond last.
uint32_t ScansInto(QorTime start, QorTime t, double deltaT, uint32_t last)
{
    const QorTime d = t - start;
    const double scans = std::trunc((d.seconds + d.fraction) / deltaT);
    if (!(scans > 0))
        return 0;
    return scans < last ? static_cast<uint32_t>(scans) : last;
}

} // namespace

void RawIndirect2VqtFilter::initialize(ScalerEntry* scaler, IRawIndirectReadableEx* upstream,
                                       const HPageSource* pages, int32_t channel)
{
    channel_ = channel;
    upstream_ = upstream;
    pageFilter_ = dynamic_cast<const HPage2RawIndirectFilter*>(upstream);
    pages_ = pages;
    runPage_ = 0;
    scaler_ = scaler;
    const DAQAttributes attributes(static_cast<IGetAttributeEx*>(this));
    IFlexDataPtr value;
    t0_ = attributes.getT0();
    totalNumChannels_ = attributes.getAttribute(&value, "totalNumChannels")->GetI32();
    streamType_ = static_cast<uint16_t>(attributes.getAttribute(&value, "streamType")->GetI32());
    bytesPerScan_ = attributes.getAttribute(&value, "bytesPerScan")->GetI32();
    deltaT_ = attributes.getAttribute(&value, "deltaT")->GetF64();

    // Every scan is read in place or handed to the scaler by these numbers:
    // a shape that would reach past a scan, a page body or the scaler's
    // buffer, or divide by zero, is refused before anything is read.
    if (totalNumChannels_ < 1 || bytesPerScan_ % totalNumChannels_ != 0)
        RefuseShape();
    const auto scanBytes = static_cast<int64_t>(bytesPerScan_);
    const auto channels = static_cast<int64_t>(totalNumChannels_);
    if (scanBytes < 1 || scanBytes > static_cast<int64_t>(kPageBodySize) || !std::isfinite(deltaT_) || deltaT_ == 0)
        RefuseShape();
    if (streamType_ == kRawStream) {
        if (!scaler_ || scanBytes != channels * kRawSampleBytes || scaler_->channels() != channels)
            RefuseShape();
    } else if (scanBytes < channels * kFloatBytes) {
        RefuseShape();
    }
    reset();
    if (channel >= totalNumChannels_ || channel < -1)
        throw Exception("RawIndirect2VqtFilter::initialize", E_INVALIDARG);

    if (streamType_ == kRawStream) {
        perPage_ = kPageBodySize / static_cast<uint32_t>(bytesPerScan_);
        scaled_.assign(size_t(perPage_) * totalNumChannels_, 0.0f);
        const std::vector<uint32_t> order = attributes.getChannelOrder();
        if (!order.empty()) {
            // An order that names fewer outputs or a sample beyond the scan
            // cannot be applied within the scan.
            if (order.size() < static_cast<size_t>(totalNumChannels_))
                RefuseShape();
            channelOrder_.assign(order.begin(), order.begin() + totalNumChannels_);
            for (uint32_t input : channelOrder_)
                if (input >= static_cast<uint32_t>(totalNumChannels_))
                    RefuseShape();
            reorder_.assign(size_t(perPage_) * bytesPerScan_, 0);
        }
    }
}

void RawIndirect2VqtFilter::reset()
{
    bufferStart_ = t0_;
    data_ = nullptr;
    scans_ = 0;
    index_ = 0;
}

bool RawIndirect2VqtFilter::refill()
{
    const QorTime runOn = bufferEnd();
    const void* p = nullptr;
    uint32_t n = 0;
    data_ = nullptr;
    scans_ = 0;
    index_ = 0;
    if (!upstream_->read(kPageSize, &p, &n))
        return false;
    // A run of a page taken since the last one starts that page: the pages
    // before it that were purged or refused as damaged left no scans here.
    if (pageFilter_ && pages_ && pageFilter_->pagesTaken() != runPage_) {
        runPage_ = pageFilter_->pagesTaken();
        bufferStart_ = pages_->handedOutStart();
    } else {
        bufferStart_ = runOn;
    }
    const auto scanBytes = static_cast<uint32_t>(bytesPerScan_);
    if (n < scanBytes)
        return false;
    const uint32_t scans = n / scanBytes;
    if (n % scanBytes != 0)
        throw Exception("RawIndirect2VqtFilter::read", E_FAIL);
    if (streamType_ != kRawStream) {
        data_ = static_cast<const uint8_t*>(p);
        scans_ = scans;
        return true;
    }
    if (scans > perPage_)
        throw Exception("RawIndirect2VqtFilter::read", E_FAIL);
    const auto* raw = static_cast<const uint8_t*>(p);
    if (!channelOrder_.empty()) {
        const uint32_t channels = static_cast<uint32_t>(totalNumChannels_);
        for (uint32_t s = 0; s < scans; ++s) {
            const uint8_t* in = raw + size_t(s) * scanBytes;
            uint8_t* out = reorder_.data() + size_t(s) * scanBytes;
            for (uint32_t i = 0; i < channels; ++i)
                std::memcpy(out + i * kRawSampleBytes, in + channelOrder_[i] * kRawSampleBytes, kRawSampleBytes);
        }
        raw = reorder_.data();
    }
    // The upstream read has let the named mutex go: scaling takes scalerLock.
    scaler_->scale(static_cast<int32_t>(scans), raw, scaled_.data());
    scans_ = scans;
    return true;
}

float RawIndirect2VqtFilter::element(uint32_t scan, uint32_t i) const
{
    if (streamType_ == kRawStream)
        return scaled_[size_t(scan) * totalNumChannels_ + i];
    float f;
    std::memcpy(&f, data_ + size_t(scan) * bytesPerScan_ + size_t(i) * kFloatBytes, sizeof f);
    return f;
}

bool RawIndirect2VqtFilter::read(IFlexData** value, int32_t*, QorTime* time, unsigned char)
{
    if (!value || !time)
        throw Exception("RawIndirect2VqtFilter::read", E_INVALIDARG);
    if (!upstream_)
        throw Exception("RawIndirect2VqtFilter::read", QUORVEL_E_NOTINITIALIZED);
    if (index_ >= scans_) {
        if (!refill()) {
            reset();
            return false;
        }
    }
    HRESULT hr;
    if (channel_ == -1) {
        const int32_t dims[1] = {totalNumChannels_};
        const void* scan = streamType_ == kRawStream
                               ? static_cast<const void*>(scaled_.data() + size_t(index_) * totalNumChannels_)
                               : static_cast<const void*>(data_ + size_t(index_) * bytesPerScan_);
        hr = value_.SetScalarArray(FlexF32, 1, dims, totalNumChannels_, scan, 0, 0);
    } else {
        hr = value_.SetF64(element(index_, static_cast<uint32_t>(channel_)));
    }
    if (FAILED(hr))
        throw Exception("RawIndirect2VqtFilter::read", hr);
    *value = static_cast<IFlexData*>(&value_);
    *time = bufferStart_ + static_cast<double>(index_) * deltaT_;
    ++index_;
    return true;
}

void RawIndirect2VqtFilter::seek(QorTime t)
{
    if (!upstream_)
        throw Exception("RawIndirect2VqtFilter::seek", QUORVEL_E_NOTINITIALIZED);
    if (scans_ > 0 && !(t < bufferStart_) && t < bufferEnd()) {
        index_ = ScansInto(bufferStart_, t, deltaT_, scans_ - 1);
        return;
    }
    QorTime pageStart{0, 0};
    upstream_->seek(t, &pageStart);
    // The run comes from the page the seek chose, or from the first after it
    // when that one went meanwhile; refill stamps it from its own start.
    bufferStart_ = pageStart;
    scans_ = 0;
    if (!refill()) {
        reset();
        return;
    }
    if (t < bufferStart_)
        index_ = 0;
    else if (t < bufferEnd())
        index_ = ScansInto(bufferStart_, t, deltaT_, scans_ - 1);
    else
        index_ = scans_ - 1;
}

IFlexDataPtr* RawIndirect2VqtFilter::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!upstream_)
        throw Exception("RawIndirect2VqtFilter::getAttribute", E_FAIL);
    return upstream_->getAttribute(out, name);
}
