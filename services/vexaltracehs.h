// VexalTraceHS: the networking framework's trace object for one channel of a
// trace. At creation it opens the database and the trace for reading, opens
// every listed subtrace of the trace (or the one the address names) through
// SubtraceRegistry and builds one value reader per subtrace for the channel;
// queries (VexalTraceQueryHS) then read those readers one after another.
//
// It has no lock of its own: its readers keep a read position, so a trace
// object and its queries are used by one caller at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/astring.h"
#include "quorvel/quorvel.h"
#include "quorvel/vexaltrace.h"
#include "quorvel/vqtreader.h"
#include "zkcom/zkcomptr.h"

struct ReaderEntry {
    InterfacePtr<IVqtReadable> reader;
    // Seconds by which the reader's times are reported later: the channel's
    // delay within a scan for DAQ streams, 0 for events.
    double offset = 0;
    // Handed out with every value: the event stream's time precision, 0 for
    // DAQ streams.
    double precision = 0;
};

class VexalTraceHS final : public IVexalTrace {
public:
    VexalTraceHS() = default;
    VexalTraceHS(const VexalTraceHS&) = delete;
    VexalTraceHS& operator=(const VexalTraceHS&) = delete;

    // The body of NewVexalTraceHS.
    static HRESULT create(const WCHAR16* url, const WCHAR16* host, const WCHAR16* databasePath, IVexalTrace** out);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL createQuery(uint64_t start, uint64_t end, uint32_t reserved,
                                        IVexalTraceQuery** out) override;
    HRESULT QUORVEL_STDCALL Reserved4(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        return E_NOTIMPL;
    }
    HRESULT QUORVEL_STDCALL Reserved5(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved6(uint32_t) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved7(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override
    {
        return E_NOTIMPL;
    }
    HRESULT QUORVEL_STDCALL Reserved8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return E_NOTIMPL; }
    HRESULT QUORVEL_STDCALL Reserved9(uint32_t) override { return E_NOTIMPL; }

    // Opens what the object reads from; raises Exception. Registrations made
    // before a failure are given back by the destructor.
    void Initialize(const WCHAR16* url, const WCHAR16* host, const WCHAR16* databasePath);
    void releaseDatabase();

    const std::vector<ReaderEntry>& readers() const { return readers_; }
    const WString& channelName() const { return channelName_; }
    // The registrations this object holds, in the order made.
    const std::vector<uint64_t>& registeredIds() const { return registered_; }
    IQuorvelDatabase* database() const { return database_.Get(); }
    uint64_t traceId() const { return traceId_; }

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    ~VexalTraceHS();

    // Registers id and, when its subtrace can be read, adds its reader.
    void addSubtrace(uint64_t id);

    int32_t count_ = 1;
    InterfacePtr<IQuorvelDatabase> database_;
    InterfacePtr<ITrace> trace_;
    uint64_t traceId_ = 0;
    WString channelName_;
    std::vector<ReaderEntry> readers_;
    std::vector<uint64_t> registered_;
};
