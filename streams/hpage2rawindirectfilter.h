// HPage2RawIndirectFilter: turns the pages of a page source into runs of bytes
// that point straight into the mapped data file (read), or copies them into a
// caller's buffer with the kernel's reads of the data files (copy). Every
// page is read from its data start to its used end (the first word of the
// page state in its record) and a page that a writer is still filling is
// followed while each look finds it grown; once a look finds no growth the
// page is given back and the next one taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvel/qortime.h"
#include "streams/getattributeptr.h"
#include "streams/hpagesource.h"

struct FileMapping;
struct PlatformFile;

class IRawIndirectReadableEx : public IGetAttributeEx {
public:
    // Up to maxBytes of the held page in *data and *n; false when no page has
    // bytes left.
    virtual bool read(uint32_t maxBytes, const void** data, uint32_t* n) = 0;
    virtual void seek(QorTime t, QorTime* pageStart) = 0;

protected:
    ~IRawIndirectReadableEx() = default;
};

class HPage2RawIndirectFilter final : public IRawIndirectReadableEx {
public:
    HPage2RawIndirectFilter() = default;
    HPage2RawIndirectFilter(const HPage2RawIndirectFilter&) = delete;
    HPage2RawIndirectFilter& operator=(const HPage2RawIndirectFilter&) = delete;
    // Gives back the held page and closes the mapping.
    ~HPage2RawIndirectFilter();

    void setSource(IHPageReadableEx* source);

    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override;
    // The run stays valid while the filter holds its page: until a later read
    // moves to another page, a seek and a read, or destruction. Raises
    // Exception: E_INVALIDARG for null outputs; "HPage2RawIndirectFilter::read"
    // E_FAIL when the data file cannot be opened (the page stays held and the
    // next read tries again) or the page is damaged (it is given back).
    bool read(uint32_t maxBytes, const void** data, uint32_t* n) override;
    // The source's seek; the next read starts the page it chose.
    void seek(QorTime t, QorTime* pageStart) override;

    // Copies up to maxBytes (whole scans) of the pages into dst, read from
    // the data files by the kernel, the bytes of several pages with one
    // section of the mutex and one read; *n the bytes copied. False when it
    // stopped short: at the end, or at a page that holds nothing yet. Raises
    // as read does, only when nothing was copied: a failure met after some
    // bytes ends the call with them and is met again by the next. Once copy
    // was called, read is called again only after a seek.
    bool copy(void* dst, uint32_t maxBytes, uint32_t* n);

    // Makes new bytes of the held page known, or moves to the next page.
    bool resynchBuffer();

    // Counts the pages taken from the source, so that a reader can tell
    // which page a run came from.
    uint32_t pagesTaken() const { return pagesTaken_; }
    // Start time of the page taken last, when the source tells it.
    bool takenStart(QorTime* start) const;

private:
    // Maps the held page's data file when needed; its bounds come from
    // taken, else are read under the mutex.
    bool enterHeldPage(const PageStep* taken);
    [[noreturn]] void dropDamagedPage();
    // The source's "bytesPerScan", asked for once.
    uint32_t bytesPerScan();
    void unmap();
    Database* database() const;
    // Fills the runs with the next pages' bytes from the page source; false
    // at the end.
    bool collect(uint32_t bytes);
    // The run at the front is damaged: it goes, and with it the hold when it
    // is the held page.
    [[noreturn]] void dropDamagedRun();
    void closeFile();

    // Bytes of a page still to be copied: [from, to) of page index of data
    // file number file; to 0 for a page that holds nothing yet.
    struct Run {
        uint16_t file;
        uint16_t index;
        uint16_t from;
        uint16_t to;
    };
    static constexpr uint32_t kMaxRuns = 32;
    Run runs_[kMaxRuns];
    uint32_t runFirst_ = 0;
    uint32_t runCount_ = 0;
    // The anchor of the page source's steps: its one hold keeps a purge off
    // held_ and the pages of the runs until they are copied. While it is
    // set, held_ carries no hold of its own.
    PageRef kept_;
    PlatformFile* file_ = nullptr;
    uint32_t openFile_ = 0;
    // Where the held page is.
    uint16_t heldFile_ = 0;
    uint16_t heldIndex_ = 0;

    IHPageReadableEx* source_ = nullptr;
    uint32_t mappedFile_ = 0;
    FileMapping* mapping_ = nullptr;
    const uint8_t* view_ = nullptr;
    size_t viewLength_ = 0;
    const uint8_t* page_ = nullptr;
    PageRef held_;
    uint16_t offset_ = 0;
    uint16_t end_ = 0;
    // The held page's file could not be mapped: the next read tries again.
    bool mapPending_ = false;
    uint32_t pagesTaken_ = 0;
    uint32_t bytesPerScan_ = 0;
};
