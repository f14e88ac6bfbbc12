#include "streams/rawindirect2rawfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "database/pagemanager.h"
#include "foundation/exception.h"

void RawIndirect2RawFilter::initialize(IRawIndirectReadableEx* upstream)
{
    upstream_ = upstream;
    pages_ = dynamic_cast<HPage2RawIndirectFilter*>(upstream);
    skip_ = 0;
    IGetAttributePtr attributes(upstream);
    IFlexDataPtr value;
    deltaT_ = attributes.getAttribute(&value, "deltaT")->GetF64();
    bytesPerScan_ = attributes.getAttribute(&value, "bytesPerScan")->GetI32();
    // A scan must fit a page body, or no read could ever end on a scan.
    if (bytesPerScan_ <= 0 || static_cast<uint32_t>(bytesPerScan_) > kPageBodySize)
        throw Exception("RawIndirect2RawFilter::initialize", E_FAIL);
}

uint32_t RawIndirect2RawFilter::pagesTaken() const
{
    return pages_ ? pages_->pagesTaken() : 0;
}

bool RawIndirect2RawFilter::read(void* buf, uint32_t nBytes, unsigned char, uint32_t* nRead)
{
    if (!nRead || (!buf && nBytes != 0))
        throw Exception("RawIndirect2RawFilter::read", E_INVALIDARG);
    *nRead = 0;
    if (!upstream_)
        throw Exception("RawIndirect2RawFilter::read", QUORVEL_E_NOTINITIALIZED);
    if (pending_) {
        const Exception failure = *pending_;
        pending_.reset();
        throw failure;
    }
    const uint32_t scan = static_cast<uint32_t>(bytesPerScan_);
    // Only whole scans are taken from upstream, so a short buffer consumes
    // nothing and every later read still starts on a scan.
    const uint32_t wanted = nBytes - nBytes % scan;
    uint32_t left = wanted;
    auto* dst = static_cast<unsigned char*>(buf);
    while (left > 0) {
        // Once no skip is owed, the pages' bytes go straight into the buffer.
        if (pages_ && runBytes_ == 0 && skip_ == 0 && !skipUnchecked_) {
            uint32_t m = 0;
            bool more = false;
            try {
                more = pages_->copy(dst, left, &m);
            } catch (const Exception& e) {
                if (left == wanted)
                    throw;
                pending_ = e;
                break;
            }
            dst += m;
            left -= m;
            if (!more)
                break;
            continue;
        }
        if (runBytes_ == 0) {
            const void* p = nullptr;
            uint32_t m = 0;
            try {
                if (!upstream_->read(skip_ + left, &p, &m))
                    break;
            } catch (const Exception& e) {
                // The scans copied already are the caller's; the failure
                // comes with the next read.
                if (left == wanted)
                    throw;
                pending_ = e;
                break;
            }
            // The skip counts from the start of the page the seek chose; a
            // run of another page owes it nothing.
            if (skip_ != 0 && pagesTaken() != skipPage_)
                skip_ = 0;
            // When a purge freed the page chosen before this read, upstream
            // took the page after it: the skip is counted from its start.
            if (skipUnchecked_) {
                skipUnchecked_ = false;
                QorTime start{0, 0};
                if (pagesTaken() == skipPage_ && pages_ && pages_->takenStart(&start) && !(start == seekPageStart_))
                    skip_ = skipBytes(seekTime_, start);
            }
            if (m <= skip_) {
                // The scan sought is not in the page yet.
                skip_ -= m;
                continue;
            }
            run_ = static_cast<const unsigned char*>(p) + skip_;
            runBytes_ = m - skip_;
            skip_ = 0;
        }
        // A run asked for with a skip that then did not apply is longer than
        // the buffer; its rest is handed out by the next read.
        const uint32_t k = std::min(runBytes_, left);
        std::memcpy(dst, run_, k);
        run_ += k;
        runBytes_ -= k;
        dst += k;
        left -= k;
    }
    *nRead = wanted - left;
    return *nRead > 0;
}

uint32_t RawIndirect2RawFilter::seek(QorTime t)
{
    if (!upstream_)
        throw Exception("RawIndirect2RawFilter::seek", QUORVEL_E_NOTINITIALIZED);
    QorTime pageStart{0, 0};
    upstream_->seek(t, &pageStart);
    pending_.reset();
    run_ = nullptr;
    runBytes_ = 0;
    skip_ = skipBytes(t, pageStart);
    // The page the seek chose is the next one upstream takes.
    skipPage_ = pagesTaken() + 1;
    seekTime_ = t;
    seekPageStart_ = pageStart;
    skipUnchecked_ = true;
    return skip_;
}

uint32_t RawIndirect2RawFilter::skipBytes(QorTime t, QorTime pageStart) const
{
    const QorTime d = t - pageStart;
    const double seconds = d.seconds + d.fraction;
    uint32_t scans = 0;
    if (seconds > 0 && deltaT_ > 0) {
        // No page holds more scans than its body: beyond that the page has
        // nothing left to give, and the count stays far from overflowing.
        const double limit = kPageBodySize / static_cast<uint32_t>(bytesPerScan_) + 1;
        const double whole = std::trunc(seconds / deltaT_);
        scans = static_cast<uint32_t>(whole < limit ? whole : limit);
    }
    return scans * static_cast<uint32_t>(bytesPerScan_);
}

IFlexDataPtr* RawIndirect2RawFilter::getAttribute(IFlexDataPtr* out, const char* name)
{
    if (!upstream_)
        throw Exception("RawIndirect2RawFilter::getAttribute", E_FAIL);
    return upstream_->getAttribute(out, name);
}
