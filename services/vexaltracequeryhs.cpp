#include "services/vexaltracequeryhs.h"

#include <cmath>

#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "foundation/vardata.h"
#include "quorvel/qortime.h"

namespace {

// t moved by offset seconds, whole seconds and the rest apart, as the
// readers' own time arithmetic does.
QorTime Shifted(QorTime t, double offset, int sign)
{
    const double whole = std::floor(offset);
    QorTime r{t.seconds + sign * whole, t.fraction + sign * (offset - whole)};
    r.normalize();
    return r;
}

} // namespace

HRESULT VexalTraceQueryHS::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IVexalTraceQuery) {
        AddRef();
        *out = static_cast<IVexalTraceQuery*>(this);
        return S_OK;
    }
    if (iid == IID_IVexalTraceQuery2) {
        AddRef();
        *out = static_cast<IVexalTraceQuery2*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG VexalTraceQueryHS::AddRef() { return LockedAddRef(&count_); }

ULONG VexalTraceQueryHS::Release() { return LockedRelease(this, &count_); }

void VexalTraceQueryHS::init(VexalTraceHS* trace, const WCHAR16*, uint64_t start, uint64_t end)
{
    trace_ = trace;
    const QorTime from = QorTime::fromFileTime(start);
    for (const ReaderEntry& entry : trace->readers()) {
        // Moved back by the channel's delay, so that the reported times meet
        // start.
        if (SUCCEEDED(entry.reader->seek(Shifted(from, entry.offset, -1))))
            readers_.push_back(entry);
    }
    position_ = 0;
    end_ = end;
}

HRESULT VexalTraceQueryHS::next(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags)
{
    double precision = 0;
    return next2(value, time, quality, flags, &precision);
}

HRESULT VexalTraceQueryHS::next2(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags,
                                 double* precision)
{
    if (!value || !time || !quality || !flags || !precision)
        return E_INVALIDARG;
    return InterfaceCall([&] {
        while (position_ < readers_.size()) {
            const ReaderEntry& entry = readers_[position_];
            IFlexData* v = nullptr;
            int32_t ignored = 0;
            QorTime t{0, 0};
            const HRESULT hr = entry.reader->read(&v, &ignored, &t, 0);
            // An event without the channel's bit is consumed; the events
            // after it may carry the bit again.
            if (hr == QUORVEL_E_NOVALUE)
                continue;
            if (hr != S_OK || !v) {
                ++position_;
                continue;
            }
            *time = Shifted(t, entry.offset, 1).toFileTime();
            *precision = entry.precision;
            // The first value after the end is handed out and ends this
            // reader's part.
            if (end_ != 0 && static_cast<int64_t>(*time) > static_cast<int64_t>(end_))
                ++position_;
            *quality = 0;
            *flags = 0;
            switch (v->GetType()) {
            case FlexBool: {
                int32_t b = 0;
                if (SUCCEEDED(v->GetBool(&b)))
                    value->SetBool(b != 0);
                break;
            }
            case FlexF64: {
                double d = 0;
                if (SUCCEEDED(v->GetF64(&d)))
                    value->SetDouble(d);
                break;
            }
            default:
                break;
            }
            return S_OK;
        }
        return QUORVEL_E_NOVALUE;
    });
}
