// RawIndirect2RawFilter: copies the runs of a raw-indirect filter into the
// caller's buffer, whole scans only, and drops the scans before the time of a
// seek within the page the seek chose.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/exception.h"
#include "quorvel/qortime.h"
#include "streams/getattributeptr.h"
#include "streams/hpage2rawindirectfilter.h"

class IRawReadableEx : public IGetAttributeEx {
public:
    // Copies whole scans into buf, at most nBytes; *nRead the bytes copied.
    // False when none could be.
    virtual bool read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead) = 0;
    // The bytes to skip in the page chosen.
    virtual uint32_t seek(QorTime t) = 0;

protected:
    ~IRawReadableEx() = default;
};

class RawIndirect2RawFilter final : public IRawReadableEx {
public:
    RawIndirect2RawFilter() = default;
    RawIndirect2RawFilter(const RawIndirect2RawFilter&) = delete;
    RawIndirect2RawFilter& operator=(const RawIndirect2RawFilter&) = delete;

    // Reads "deltaT" and "bytesPerScan" through upstream; a scan size outside
    // one page body raises "RawIndirect2RawFilter::initialize" E_FAIL.
    void initialize(IRawIndirectReadableEx* upstream);

    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override;
    // A null nRead, or a null buf with a count, raises E_INVALIDARG before
    // anything is consumed. A failure upstream after some scans were copied
    // ends the read with those scans and is raised by the next read.
    bool read(void* buf, uint32_t nBytes, unsigned char flag, uint32_t* nRead) override;
    uint32_t seek(QorTime t) override;

    int32_t bytesPerScan() const { return bytesPerScan_; }
    double deltaT() const { return deltaT_; }

private:
    // The page the skip belongs to, when upstream tells pages apart.
    uint32_t pagesTaken() const;
    // The bytes of the whole scans of a page starting at pageStart that
    // precede t.
    uint32_t skipBytes(QorTime t, QorTime pageStart) const;

    IRawIndirectReadableEx* upstream_ = nullptr;
    // upstream_ when it reads pages of a page source (and can copy them).
    HPage2RawIndirectFilter* pages_ = nullptr;
    int32_t bytesPerScan_ = 0;
    double deltaT_ = 0;
    uint32_t skip_ = 0;
    uint32_t skipPage_ = 0;
    // The time sought and the start of the page the seek chose, until the
    // first run after the seek shows which page upstream took.
    QorTime seekTime_{0, 0};
    QorTime seekPageStart_{0, 0};
    bool skipUnchecked_ = false;
    // The part of the last run not yet copied: it points into the page
    // upstream holds, which stays put until upstream is read again.
    const unsigned char* run_ = nullptr;
    uint32_t runBytes_ = 0;
    // A failure met after scans were copied, raised by the next read.
    std::optional<Exception> pending_;
};
