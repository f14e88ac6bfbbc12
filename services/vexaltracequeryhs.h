// VexalTraceQueryHS: one time-range read of a trace object, with two faces
// (IVexalTraceQuery, IVexalTraceQuery2) of one counted object. It reads the
// trace object's readers one after another, in the trace object's order,
// each from the value at or before the start to the first one after the end.
//
// The readers are the trace object's own: making another query of the same
// trace object seeks them again, and an older query reads on from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvel/vexaltrace.h"
#include "services/vexaltracehs.h"
#include "zkcom/zkcomptr.h"

class VexalTraceQueryHS final : public IVexalTraceQuery, public IVexalTraceQuery2 {
public:
    VexalTraceQueryHS() = default;
    VexalTraceQueryHS(const VexalTraceQueryHS&) = delete;
    VexalTraceQueryHS& operator=(const VexalTraceQueryHS&) = delete;

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL next(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags) override;
    HRESULT QUORVEL_STDCALL Reserved4() override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL next2(VarData* value, uint64_t* time, int32_t* quality, int16_t* flags,
                                  double* precision) override;

    // Holds trace and keeps the readers whose seek to start succeeded.
    // channelName is not used. Raises Exception.
    void init(VexalTraceHS* trace, const WCHAR16* channelName, uint64_t start, uint64_t end);

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~VexalTraceQueryHS() = default;

    int32_t count_ = 1;
    InterfacePtr<VexalTraceHS> trace_;
    std::vector<ReaderEntry> readers_;
    size_t position_ = 0;
    // 0: no end.
    uint64_t end_ = 0;
};
