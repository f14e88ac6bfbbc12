// The catalogue's pool files: opening, mapping, formatting, growth, remapping
// after another process grew a pair, unmapping and deletion.
//
// The pools come in three pairs (traces, subtraces, pages) that share one
// capacity and one generation byte of the Chronicle; the generation is part of
// the pair's mapping names and goes up by one whenever the pair is formatted
// or grown, which tells every other process to map the pair again at its next
// acquisition of the mutex.
//
// A generation is one byte and wraps after 256 growths, so a process that did
// not take the mutex meanwhile would find its old generation again and keep a
// view smaller than the pool. The remap test therefore also compares the
// capacity in each mapped pool's header (which every view shows, being the
// first bytes of the file) with the capacity this process mapped: a pool that
// grew is mapped again whatever its generation says. And a file mapping is
// made anew at the file's size on every map (platform/mapping.h), so a name
// that comes back never hands out an older, smaller mapping.
#include <cstdio>

#include "database/database.h"
#include "database/mapfile.h"
#include "foundation/exception.h"
#include "platform/fileops.h"
#include "platform/mapping.h"
#include "platform/sharedfile.h"

const char* const kPoolFileNames[kPoolCount] = {"trnm.shm", "tridm.shm", "stridm.shm",
                                                "strtm.shm", "pidm.shm",  "ptm.shm"};

namespace {

const char* const kMappingNames[kPoolCount] = {"/SMTraceByName%d",   "/SMTraceByID%d",  "/SMSubtraceByID%d",
                                               "/SMSubtraceByTime%d", "/SMPageByID%d", "/SMPageByTime%d"};

constexpr double kGrowthFactor = 1.4142136;

int Index(Pool pool) { return static_cast<int>(pool); }

uint64_t SegmentSize(Pool pool, uint32_t capacity)
{
    switch (pool) {
    case Pool::TraceByName:
        return SMTraceByName::segmentSize(capacity);
    case Pool::TraceByID:
        return SMTraceByID::segmentSize(capacity);
    case Pool::SubtraceByID:
        return SMSubtraceByID::segmentSize(capacity);
    case Pool::SubtraceByTime:
        return SMSubtraceByTime::segmentSize(capacity);
    case Pool::PageByID:
        return SMPageByID::segmentSize(capacity);
    case Pool::PageByTime:
        return SMPageByTime::segmentSize(capacity);
    }
    return 0;
}

// Whether the pool has more slots than this process mapped.
template <class Tree>
bool Outgrown(const Tree& tree)
{
    return tree.attached() && static_cast<const SMPoolHeader*>(tree.base())->capacity != tree.capacity();
}

// Whether a pair of the open database lacks a pool: its last mapping failed,
// and it is mapped again whatever the generations say.
template <class A, class B>
bool Unattached(const A& a, const B& b)
{
    return !a.attached() || !b.attached();
}

// Whether the format of the pool makes a tree of its own (catalogue.h).
bool HasFormatTree(Pool pool) { return pool != Pool::SubtraceByID && pool != Pool::SubtraceByTime; }

bool KeepsEqualKeys(Pool pool)
{
    return pool == Pool::TraceByName || pool == Pool::SubtraceByTime || pool == Pool::PageByTime;
}

template <class Tree>
uint32_t HeaderCapacity(const Tree& tree)
{
    if (!tree.attached())
        throw Exception("MapFile", E_FAIL);
    return static_cast<const SMPoolHeader*>(tree.base())->capacity;
}

template <class A, class B>
void AttachPair(A& a, void* viewA, uint64_t lengthA, B& b, void* viewB, uint64_t lengthB)
{
    a = A(viewA, lengthA);
    b = B(viewB, lengthB);
}

template <class A, class B>
void GrowPair(A& a, void* viewA, uint64_t lengthA, B& b, void* viewB, uint64_t lengthB, uint32_t capacity)
{
    AttachPair(a, viewA, lengthA, b, viewB, lengthB);
    if (!a.resize(capacity) || !b.resize(capacity))
        throw Exception("MapFile", E_FAIL);
}

} // namespace

bool Database::OpenShMFiles(bool createAllowed)
{
    bool allExisted = true;
    for (int i = 0; i < kPoolCount; ++i) {
        const std::string file = filePath(kPoolFileNames[i]);
        // A read-only pool file is made writable; whether it exists is
        // decided by opening it, so a file that is there but cannot be opened
        // for reading and writing fails the open instead of being formatted
        // over.
        MakeFileReadWrite(file.c_str());
        bool created = false;
        int error = 0;
        files_[i] = OpenSharedFile(file.c_str(), createAllowed, &created, &error);
        if (!files_[i])
            throw Exception("Database::OpenShMFiles", QUORVEL_E_CANNOTOPEN);
        createdFiles_[i] = created;
        if (created)
            allExisted = false;
    }
    return allExisted;
}

Database::PoolFileState Database::poolFileState(Pool pool, uint32_t* elements) const
{
    const std::string path = filePath(kPoolFileNames[Index(pool)]);
    if (!FileExists(path))
        return PoolFileState::Missing;
    File file;
    if (file.open(path, FileOpenMode::Read) != FileResult::Ok)
        return PoolFileState::Unreadable;
    const int64_t size = file.size();
    SMPoolHeader header;
    const int64_t got = file.readAt(0, &header, sizeof header);
    if (size < 0 || got < 0)
        return PoolFileState::Unreadable;
    // The format writes the slots, then the header with its mark, then the
    // trees it makes: a header without them was never finished.
    if (got != static_cast<int64_t>(sizeof header) || header.formatMark != 1 || header.capacity < 2 ||
        SegmentSize(pool, header.capacity) > static_cast<uint64_t>(size) ||
        (header.multi != 0) != KeepsEqualKeys(pool) || (HasFormatTree(pool) && header.singleTree == 0))
        return PoolFileState::Unformatted;
    if (elements)
        *elements = header.elementCount;
    return PoolFileState::Formatted;
}

void Database::mapPair(Pair pair, uint32_t capacity)
{
    Pool first, second;
    uint8_t* shared;
    uint8_t* copy;
    switch (pair) {
    case Pair::Trace:
        first = Pool::TraceByName, second = Pool::TraceByID;
        shared = &chronicle_->traceGeneration, copy = &generations_[2];
        break;
    case Pair::Subtrace:
        first = Pool::SubtraceByTime, second = Pool::SubtraceByID;
        shared = &chronicle_->subtraceGeneration, copy = &generations_[1];
        break;
    default:
        first = Pool::PageByID, second = Pool::PageByTime;
        shared = &chronicle_->pageGeneration, copy = &generations_[0];
        break;
    }
    uint8_t generation = *shared;
    if (capacity != 0)
        generation = static_cast<uint8_t>(generation + 1);
    *copy = generation;

    for (Pool pool : {first, second}) {
        const int i = Index(pool);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, kMappingNames[i], generation);
        const uint64_t size = capacity != 0 ? SegmentSize(pool, capacity) : 0;
        if (size > 0xFFFFFFFFu)
            throw Exception("MapFile", E_FAIL);
        MapFile(files_[i], (objectNameBase_ + suffix).c_str(), static_cast<uint32_t>(size), &mappings_[i],
                &views_[i]);
    }
    auto view = [&](Pool pool) { return views_[Index(pool)]; };
    auto length = [&](Pool pool) -> uint64_t { return NamedMappingSize(mappings_[Index(pool)]); };

    if (capacity == 0) {
        switch (pair) {
        case Pair::Trace:
            AttachPair(traceByName_, view(Pool::TraceByName), length(Pool::TraceByName), traceById_,
                       view(Pool::TraceByID), length(Pool::TraceByID));
            break;
        case Pair::Subtrace:
            AttachPair(subtraceById_, view(Pool::SubtraceByID), length(Pool::SubtraceByID), subtraceByTime_,
                       view(Pool::SubtraceByTime), length(Pool::SubtraceByTime));
            break;
        case Pair::Page:
            AttachPair(pageById_, view(Pool::PageByID), length(Pool::PageByID), pageByTime_,
                       view(Pool::PageByTime), length(Pool::PageByTime));
            break;
        }
        return;
    }
    if (!initialized_) {
        switch (pair) {
        case Pair::Trace:
            FormatTracePools(&traceByName_, view(Pool::TraceByName), &traceById_, view(Pool::TraceByID), capacity);
            break;
        case Pair::Subtrace:
            FormatSubtracePools(&subtraceById_, view(Pool::SubtraceByID), &subtraceByTime_,
                                view(Pool::SubtraceByTime), capacity);
            break;
        case Pair::Page:
            FormatPagePools(&pageById_, view(Pool::PageByID), &pageByTime_, view(Pool::PageByTime), capacity);
            break;
        }
    } else {
        switch (pair) {
        case Pair::Trace:
            GrowPair(traceByName_, view(Pool::TraceByName), length(Pool::TraceByName), traceById_,
                     view(Pool::TraceByID), length(Pool::TraceByID), capacity);
            break;
        case Pair::Subtrace:
            GrowPair(subtraceById_, view(Pool::SubtraceByID), length(Pool::SubtraceByID), subtraceByTime_,
                     view(Pool::SubtraceByTime), length(Pool::SubtraceByTime), capacity);
            break;
        case Pair::Page:
            GrowPair(pageById_, view(Pool::PageByID), length(Pool::PageByID), pageByTime_, view(Pool::PageByTime),
                     length(Pool::PageByTime), capacity);
            break;
        }
    }
    *shared = generation;
}

void Database::mapTracePools(uint32_t capacity) { mapPair(Pair::Trace, capacity); }
void Database::mapSubtracePools(uint32_t capacity) { mapPair(Pair::Subtrace, capacity); }
void Database::mapPagePools(uint32_t capacity) { mapPair(Pair::Page, capacity); }

void Database::growPair(Pair pair)
{
    uint32_t n;
    switch (pair) {
    case Pair::Trace:
        n = HeaderCapacity(traceById_);
        break;
    case Pair::Subtrace:
        n = HeaderCapacity(subtraceById_);
        break;
    default:
        n = HeaderCapacity(pageById_);
        break;
    }
    const uint32_t capacity = static_cast<uint32_t>(n * kGrowthFactor);
    reservePair(pair, capacity);
    unmapPair(pair);
    mapPair(pair, capacity);
}

void Database::reservePair(Pair pair, uint32_t capacity)
{
    // While the pair is still mapped, so that a failure leaves it usable. A
    // first file extended before the second failed keeps its new bytes
    // unused; its pool is as it was, and the next growth takes them.
    Pool first, second;
    switch (pair) {
    case Pair::Trace:
        first = Pool::TraceByName, second = Pool::TraceByID;
        break;
    case Pair::Subtrace:
        first = Pool::SubtraceByTime, second = Pool::SubtraceByID;
        break;
    default:
        first = Pool::PageByID, second = Pool::PageByTime;
        break;
    }
    for (Pool pool : {first, second}) {
        const uint64_t size = SegmentSize(pool, capacity);
        int error = 0;
        if (size > 0xFFFFFFFFu)
            throw Exception("MapFile", E_FAIL);
        if (!ExtendSharedFile(files_[Index(pool)], size, &error))
            throw Exception("MapFile", IsNoSpaceError(error) ? STG_E_MEDIUMFULL : E_FAIL);
    }
}

void Database::growTracePools() { growPair(Pair::Trace); }
void Database::growSubtracePools() { growPair(Pair::Subtrace); }
void Database::growPagePools() { growPair(Pair::Page); }

bool Database::pairOutdated(Pair pair) const
{
    switch (pair) {
    case Pair::Trace:
        return chronicle_->traceGeneration != generations_[2] || Outgrown(traceByName_) || Outgrown(traceById_) ||
               (initialized_ && Unattached(traceByName_, traceById_));
    case Pair::Subtrace:
        return chronicle_->subtraceGeneration != generations_[1] || Outgrown(subtraceById_) ||
               Outgrown(subtraceByTime_) || (initialized_ && Unattached(subtraceById_, subtraceByTime_));
    default:
        return chronicle_->pageGeneration != generations_[0] || Outgrown(pageById_) || Outgrown(pageByTime_) ||
               (initialized_ && Unattached(pageById_, pageByTime_));
    }
}

void Database::remapGrownPools()
{
    if (!chronicle_)
        return;
    for (Pair pair : {Pair::Page, Pair::Subtrace, Pair::Trace})
        if (pairOutdated(pair)) {
            unmapPair(pair);
            mapPair(pair, 0);
        }
}

bool Database::unmapPair(Pair pair)
{
    Pool first, second;
    switch (pair) {
    case Pair::Trace:
        first = Pool::TraceByName, second = Pool::TraceByID;
        traceByName_ = SMTraceByName();
        traceById_ = SMTraceByID();
        break;
    case Pair::Subtrace:
        first = Pool::SubtraceByID, second = Pool::SubtraceByTime;
        subtraceById_ = SMSubtraceByID();
        subtraceByTime_ = SMSubtraceByTime();
        break;
    default:
        first = Pool::PageByID, second = Pool::PageByTime;
        pageById_ = SMPageByID();
        pageByTime_ = SMPageByTime();
        break;
    }
    bool clear = true;
    for (Pool pool : {first, second}) {
        const int i = Index(pool);
        if (views_[i] && UnmapViewOfMapping(views_[i]))
            views_[i] = nullptr;
        if (mappings_[i]) {
            CloseNamedMapping(mappings_[i]);
            mappings_[i] = nullptr;
        }
        clear = clear && !views_[i];
    }
    return clear;
}

bool Database::unmapTracePools() { return unmapPair(Pair::Trace); }
bool Database::unmapSubtracePools() { return unmapPair(Pair::Subtrace); }
bool Database::unmapPagePools() { return unmapPair(Pair::Page); }

bool Database::unmapChronicle()
{
    if (chronicle_ && UnmapViewOfMapping(chronicle_))
        chronicle_ = nullptr;
    if (chronicleMapping_) {
        CloseNamedMapping(chronicleMapping_);
        chronicleMapping_ = nullptr;
    }
    return !chronicle_;
}

bool Database::closeShMFiles()
{
    for (PlatformFile*& file : files_) {
        CloseSharedFile(file);
        file = nullptr;
    }
    return true;
}

bool Database::deleteShMFiles()
{
    bool deleted = true;
    for (const char* name : kPoolFileNames)
        if (RemoveUnusedFile(filePath(name).c_str()) == RemoveResult::InUse)
            deleted = false;
    return deleted;
}

void Database::unmapAll()
{
    unmapPagePools();
    unmapSubtracePools();
    unmapTracePools();
    unmapChronicle();
    closeShMFiles();
    initialized_ = false;
}
