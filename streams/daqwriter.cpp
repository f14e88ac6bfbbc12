#include "streams/daqwriter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "database/subtrace.h"
#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "streams/daqattributes.h"

namespace {

bool IsFinite(const QorTime& t) { return std::isfinite(t.seconds) && std::isfinite(t.fraction); }

} // namespace

HRESULT DAQWriter::create(const DAQWriterArguments& args, IDAQWriter** out)
{
    if (!out)
        return E_POINTER;
    return InterfaceCall([&] {
        auto* writer = new DAQWriter;
        try {
            writer->initialize(args);
        } catch (...) {
            writer->Release();
            throw;
        }
        *out = writer;
        return S_OK;
    });
}

void DAQWriter::initialize(const DAQWriterArguments& args)
{
    const bool ours = args.subtrace && dynamic_cast<Subtrace*>(args.subtrace);
    CheckDAQWriterArguments(args, ours);
    subtrace_ = args.subtrace;
    const IFlexDataPtr set = BuildDAQAttributeSet(args);

    // extra may have replaced the timing: a set the writer could not use is
    // refused before the subtrace enters the catalogue, which cannot be undone
    // by a writer.
    int32_t bytesPerScan = 0;
    double deltaT = 0;
    try {
        bytesPerScan = set.GetAttribute("bytesPerScan").GetI32();
        deltaT = set.GetAttribute("deltaT").GetF64();
    } catch (const Exception&) {
        throw Exception("DAQWriter::loadTiming", E_INVALIDARG);
    }
    CheckDAQTiming(args, bytesPerScan, deltaT);

    // The time key as the writer reads t0 back, so the subtrace's place in
    // time order and its first page agree.
    const QorTime start = DAQStartTimeKey(set);
    pages_.initialize(args.subtrace, &start, static_cast<int16_t>(args.streamType), &args.lifespan, set.Get());
    loadTiming(args);
}

void DAQWriter::loadTiming(const DAQWriterArguments& args)
{
    const DAQAttributes attributes(static_cast<IGetAttribute*>(subtrace_.Get()));
    const DAQTiming timing = LoadDAQTiming(attributes, args);
    t0_ = timing.t0;
    bytesPerScan_ = timing.bytesPerScan;
    deltaT_ = timing.deltaT;
    // |n x deltaT| grows with n, so the scans whose times are finite are the
    // first ones: where they end is found once here, and a call then needs
    // no time computed to be checked.
    finiteScans_ = std::numeric_limits<uint64_t>::max();
    if (!IsFinite(scanTime(finiteScans_))) {
        uint64_t finite = 0; // t0 is finite: the checks saw to it
        while (finiteScans_ - finite > 1) {
            const uint64_t mid = finite + (finiteScans_ - finite) / 2;
            if (IsFinite(scanTime(mid)))
                finite = mid;
            else
                finiteScans_ = mid;
        }
    }
}

HRESULT DAQWriter::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (iid != IID_IUnknown && iid != IID_IDAQWriter) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<IDAQWriter*>(this);
    AddRef();
    return S_OK;
}

ULONG DAQWriter::AddRef() { return LockedAddRef(&count_); }

ULONG DAQWriter::Release() { return LockedRelease(this, &count_); }

HRESULT DAQWriter::Reserved4() { return E_NOTIMPL; }

HRESULT DAQWriter::write(const void* data, uint32_t nBytes)
{
    if (!data || nBytes == 0)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        writeScans(static_cast<const uint8_t*>(data), nBytes);
        return S_OK;
    });
}

void DAQWriter::writeScans(const uint8_t* data, uint32_t nBytes)
{
    const auto scanBytes = static_cast<uint32_t>(bytesPerScan_);
    // The times the call would store, as page starts and ends, are those of
    // its scans and, for a partial scan at its end, of the scan that would
    // open the next page. One that is not finite would make readers and the
    // rebuild lose the subtrace's order, so such a call is refused before
    // anything of it is stored. A call has fewer scans than bytes: only
    // near the end of the finite times are they counted.
    if (nBytes >= finiteScans_ - scans_) {
        const uint64_t whole = nBytes / scanBytes;
        const uint64_t last = scans_ + whole - (whole != 0 && nBytes % scanBytes == 0 ? 1 : 0);
        if (last >= finiteScans_)
            throw Exception("DAQWriter::write", E_INVALIDARG);
    }
    uint32_t left = nBytes;
    while (left > 0) {
        // Reaching the end counts as full: one scan at a time never fills a
        // page's last slot, a run covering the rest of the page does.
        if (offset_ + scanBytes >= pageEnd_)
            pages_.newPage(scanTime(scans_), &offset_, &pageEnd_);
        const uint32_t k = std::min(left, pageEnd_ - offset_) / scanBytes;
        if (k == 0)
            throw Exception("DAQWriter::write", QUORVEL_E_PARTIALSCAN);
        const uint32_t run = k * scanBytes;
        const uint64_t scans = scans_ + k;
        const CommitItem item{offset_, run, data};
        const uint32_t state[4] = {offset_ + run, static_cast<uint32_t>(scans), 0, 0};
        pages_.commit(state, 1, &item, scanTime(scans - 1));
        // Only what was committed moves the writer on.
        offset_ += run;
        scans_ = scans;
        data += run;
        left -= run;
    }
}
