// DAQWriter: the one writer class behind the raw, scaled and math factories.
// It starts a fresh subtrace with the DAQ attribute set and appends whole
// scans to its pages through the embedded PageWriter.
//
// A DAQ page, as the readers find it:
//
//   [0, 76)         page header; its page state is {usedEnd, scanCount, 0, 0}
//   [76, usedEnd)   whole scans, bytesPerScan each, packed, none straddling
//   [usedEnd, 4096) not data
//
// usedEnd = 76 + scans in the page * bytesPerScan; scanCount = scans of the
// subtrace up to and including the page's last one (its low 32 bits, the
// field's width; the page times come from the full count). The record's state is
// zero until the page's first commit. Scan k of a page is at
// 76 + k * bytesPerScan with the time start + k * deltaT, start being
// t0 + (scans before the page) * deltaT; the page's end time is its last
// scan's time.
#pragma once

#include <cstdint>

#include "database/pagewriter.h"
#include "quorvel/daqwriter.h"
#include "quorvel/subtrace.h"
#include "streams/daqwriterarguments.h"
#include "zkcom/zkcomptr.h"

inline constexpr uint32_t kDAQPageDataStart = 76;
inline constexpr uint32_t kDAQPageSize = 4096;

class DAQWriter final : public IDAQWriter {
public:
    // The writer for args in *out (one reference), or the code of the first
    // failure with nothing in *out; E_POINTER for a null out.
    static HRESULT create(const DAQWriterArguments& args, IDAQWriter** out);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL write(const void* data, uint32_t nBytes) override;
    HRESULT QUORVEL_STDCALL Reserved4() override;

    DAQWriter(const DAQWriter&) = delete;
    DAQWriter& operator=(const DAQWriter&) = delete;

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    // Lets a test start the scan count where months of logging leave it.
    friend struct DAQWriterTestAccess;
    DAQWriter() = default;
    ~DAQWriter() = default;

    // Checks, attribute set, the subtrace entered into the catalogue, timing
    // read back. Raises Exception.
    void initialize(const DAQWriterArguments& args);
    // t0, bytesPerScan and deltaT as the subtrace answers them, checked
    // against what args make of a scan.
    void loadTiming(const DAQWriterArguments& args);
    void writeScans(const uint8_t* data, uint32_t nBytes);
    // The time of scan n of the subtrace.
    QorTime scanTime(uint64_t n) const { return t0_ + static_cast<double>(n) * deltaT_; }

    int32_t count_ = 1;
    InterfacePtr<ISubtrace> subtrace_;
    // Destroyed before subtrace_ lets go of the subtrace it writes.
    PageWriter pages_;
    QorTime t0_{0, 0};
    int32_t bytesPerScan_ = 0;
    // Scans written so far, over all pages: 2^32 scans are 50 days at 1 kHz,
    // so the page times need the full count. The page state keeps its low
    // 32 bits, the width of its field.
    uint64_t scans_ = 0;
    double deltaT_ = 0;
    // Scans whose times are finite: scan n has one for n below this.
    uint64_t finiteScans_ = 0;
    // Where the next scan goes and the end of the current page; both 0
    // before the first page.
    uint32_t offset_ = 0;
    uint32_t pageEnd_ = 0;
};
