// The consistency check of the first opener and the rebuild of the catalogue
// from page headers and the blob store, with data files made byte by byte
// the way the page writer lays them out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "database/rebuild.h"
#include "database/stringindex.h"
#include "dbtest.h"
#include "foundation/ids.h"
#include "platform/sharedfile.h"
#include "support/childprocess.h"
#include "support/immutable.h"
#include "writertest.h"

namespace {

constexpr int32_t kRead = QUORVEL_OPEN_READ;
constexpr int32_t kAll = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;

// One page header as the page writer writes it; used end 200 of a DAQ page.
struct PageSpec {
    uint16_t file;
    uint16_t index;
    uint64_t trace;
    uint64_t subtrace;
    uint32_t number;
    double start;
    double end;
};

QorTime GetTime(const void* field)
{
    QorTime t;
    std::memcpy(&t, field, sizeof t);
    return t;
}
void PutTime(void* field, const QorTime& t) { std::memcpy(field, &t, sizeof t); }

PageHeader Header(const PageSpec& p)
{
    PageHeader h;
    std::memset(&h, 0, sizeof h);
    h.streamType = 2;
    h.dataStart = kPageHeaderSize;
    h.traceId = p.trace;
    h.subtraceId = p.subtrace;
    h.pageNumber = p.number;
    PutTime(&h.start, QorTime{p.start, 0.25});
    PutTime(&h.end, QorTime{p.end, 0.5});
    const uint32_t used = 200;
    std::memcpy(h.pageState, &used, sizeof used);
    h.pageState[15] = 0x5A;
    return h;
}

std::string DataFilePath(const std::string& dir, uint16_t n) { return dir + "/" + DataFileName(n); }

void MakeDataFile(const std::string& dir, uint16_t n, uint64_t size = kDataFileSize)
{
    File f;
    ASSERT_EQ(f.open(DataFilePath(dir, n), FileOpenMode::Create), FileResult::Ok);
    ASSERT_TRUE(f.resize(size));
}

void WriteHeader(const std::string& path, uint16_t index, const PageHeader& h)
{
    File f;
    ASSERT_EQ(f.open(path, FileOpenMode::ReadWrite), FileResult::Ok);
    ASSERT_EQ(f.writeAt(PageOffset(index), &h, sizeof h), static_cast<int64_t>(sizeof h));
}

void WritePage(const std::string& dir, const PageSpec& p) { WriteHeader(DataFilePath(dir, p.file), p.index, Header(p)); }

uint32_t AddName(const std::string& dir, const char16_t* name, uint64_t traceId)
{
    StringIndex store(Wide(dir).c_str(), "blobs");
    return store.addString(name, &traceId);
}

uint32_t AddBlob(const std::string& dir, const std::string& bytes, uint64_t key, const char* base = "blobs")
{
    BlobIndex store(Wide(dir).c_str(), base);
    return store.append({bytes.data(), static_cast<uint32_t>(bytes.size()), &key});
}

std::string ReadBlob(const std::string& dir, uint32_t record)
{
    BlobIndex store(Wide(dir).c_str(), "blobs");
    const BlobData blob = store.read(record);
    return blob.data ? std::string(static_cast<const char*>(blob.data), blob.size) : std::string("<none>");
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the catalogue says of one page, copied out of the packed record.
struct PageSeen {
    uint32_t number;
    uint16_t file;
    uint16_t index;
    double start;
    double end;
    uint32_t used;
    uint8_t lastStateByte;
    uint32_t holders;
};

// Under the caller's MutexLock.
SMSubtrace* FindSubtrace(Database* db, const SMTrace& trace, uint64_t id)
{
    auto it = db->subtraceById().find(trace.subtraceByIdTree, id);
    return it == db->subtraceById().end(trace.subtraceByIdTree) ? nullptr : &*it;
}

std::vector<PageSeen> PagesByTime(Database* db, const SMSubtrace& s)
{
    std::vector<PageSeen> seen;
    SMPageByTime& times = db->pageByTime();
    for (auto t = times.begin(s.pageByTimeTree); t != times.end(s.pageByTimeTree); ++t) {
        const SMPage& p = db->pageById().valueAt(t->slot);
        uint32_t used;
        std::memcpy(&used, p.pageState, sizeof used);
        const QorTime start = GetTime(&p.start), end = GetTime(&p.end);
        seen.push_back({p.pageKey, p.dataFileNumber, p.pageIndex, start.seconds, end.seconds, used,
                        p.pageState[15], p.holders});
    }
    return seen;
}

// Subtrace ids of a trace in start-time order.
std::vector<uint64_t> SubtracesByTime(Database* db, const SMTrace& trace)
{
    std::vector<uint64_t> ids;
    SMSubtraceByTime& times = db->subtraceByTime();
    for (auto t = times.begin(trace.subtraceByTimeTree); t != times.end(trace.subtraceByTimeTree); ++t) {
        const uint64_t id = db->subtraceById().valueAt(t->slot).subtraceId;
        ids.push_back(id);
    }
    return ids;
}

std::vector<uint32_t> FreePages(Database* db)
{
    std::vector<uint32_t> ids;
    for (auto it = db->pageById().begin(kFormatTree); it != db->pageById().end(kFormatTree); ++it) {
        const uint32_t id = it->pageKey;
        ids.push_back(id);
    }
    return ids;
}

bool Contains(const std::vector<uint32_t>& ids, uint32_t id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Two traces in two data files: "Alpha" (0xA1) with subtraces 0x51 (three
// pages, stored out of time order across both files) and 0x52 (one page,
// earlier); 0xB2 without a stored name, with subtrace 0x61. Page (1, 10)
// names a subtrace without attributes; page (1, 11) has a damaged header.
void BuildScene(const std::string& dir)
{
    ASSERT_NE(AddName(dir, u"Alpha", 0xA1), 0u);
    ASSERT_NE(AddBlob(dir, "attrs-51", 0x51), 0u);
    ASSERT_NE(AddBlob(dir, "attrs-52", 0x52), 0u);
    ASSERT_NE(AddBlob(dir, "attrs-61", 0x61), 0u);
    MakeDataFile(dir, 1);
    MakeDataFile(dir, 2);
    WritePage(dir, {1, 5, 0xA1, 0x51, 0, 100, 110});
    WritePage(dir, {1, 3, 0xA1, 0x51, 1, 110, 120});
    WritePage(dir, {2, 0, 0xA1, 0x51, 2, 120, 130});
    WritePage(dir, {2, 7, 0xA1, 0x52, 0, 50, 60});
    WritePage(dir, {1, 9, 0xB2, 0x61, 0, 10, 20});
    WritePage(dir, {1, 10, 0xA1, 0x99, 0, 10, 20});
    PageHeader damaged = Header({1, 11, 0xA1, 0x51, 3, 130, 140});
    damaged.dataStart = 5000;
    WriteHeader(DataFilePath(dir, 1), 11, damaged);
}

class Rebuild : public DatabaseTest {
protected:
    // A trace named name in the database, made through the catalogue.
    void createTrace(const char16_t* name)
    {
        Database* db = open();
        ASSERT_NE(db, nullptr);
        ITrace* trace = nullptr;
        ASSERT_EQ(db->openTrace(name, QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE, nullptr, &trace), S_OK);
        trace->Release();
        db->Release();
    }
};

TEST_F(Rebuild, DataFilesWithoutPoolFilesAreRebuiltWhateverTheFlags)
{
    int n = 0;
    for (const int32_t flags : {kRead, kAll}) {
        SCOPED_TRACE(flags);
        const std::string path = temp.file("scene" + std::to_string(n++));
        std::filesystem::create_directory(path);
        BuildScene(path);
        HRESULT hr = E_FAIL;
        Database* db = open(nullptr, path, flags, &hr);
        ASSERT_EQ(hr, S_OK);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            SMTrace* alpha = db->findTraceByName(u"Alpha");
            ASSERT_NE(alpha, nullptr);
            const uint64_t alphaId = alpha->traceId;
            EXPECT_EQ(alphaId, 0xA1u);
            EXPECT_EQ(SubtracesByTime(db, *alpha), (std::vector<uint64_t>{0x52, 0x51}));
            SMSubtrace* s51 = FindSubtrace(db, *alpha, 0x51);
            ASSERT_NE(s51, nullptr);
            EXPECT_EQ(ReadBlob(path, s51->attributeRecord), "attrs-51");
            const uint32_t openCount = s51->openCount, writer = s51->writerProcess, subtraceFlags = s51->flags;
            EXPECT_EQ(openCount + writer + subtraceFlags, 0u);
            const std::vector<PageSeen> pages = PagesByTime(db, *s51);
            ASSERT_EQ(pages.size(), 3u);
            const struct {
                uint32_t number;
                uint16_t file, index;
                double start, end;
            } want[] = {{0, 1, 5, 100, 110}, {1, 1, 3, 110, 120}, {2, 2, 0, 120, 130}};
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(pages[i].number, want[i].number);
                EXPECT_EQ(pages[i].file, want[i].file);
                EXPECT_EQ(pages[i].index, want[i].index);
                EXPECT_EQ(pages[i].start, want[i].start);
                EXPECT_EQ(pages[i].end, want[i].end);
                EXPECT_EQ(pages[i].used, 200u);
                EXPECT_EQ(pages[i].lastStateByte, 0x5A);
                EXPECT_EQ(pages[i].holders, 0u);
            }
            SMSubtrace* s52 = FindSubtrace(db, *alpha, 0x52);
            ASSERT_NE(s52, nullptr);
            EXPECT_EQ(ReadBlob(path, s52->attributeRecord), "attrs-52");

            // No stored name: a generated one, by which the trace is found.
            SMTrace* unnamed = db->findTraceByName(u"Trace 0xb2");
            ASSERT_NE(unnamed, nullptr);
            const uint64_t unnamedId = unnamed->traceId;
            EXPECT_EQ(unnamedId, 0xB2u);
            SMSubtrace* s61 = FindSubtrace(db, *unnamed, 0x61);
            ASSERT_NE(s61, nullptr);
            EXPECT_EQ(PagesByTime(db, *s61).size(), 1u);
            EXPECT_EQ(db->traceByName().totalSize(), 2u);

            // Every other page is free but the damaged one.
            const std::vector<uint32_t> free = FreePages(db);
            EXPECT_EQ(free.size(), 512u - 5u - 1u);
            EXPECT_TRUE(Contains(free, PageId(1, 10)));
            EXPECT_FALSE(Contains(free, PageId(1, 11)));
            EXPECT_FALSE(Contains(free, PageId(1, 5)));
            EXPECT_EQ(LastDataFileNumber(db->pageById()), 2);
            // The lowest free page is handed out first.
            EXPECT_EQ(db->pageManager().getPage(), PageId(1, 0));
        }
        EXPECT_FALSE(std::filesystem::exists(path + "/wlock"));
        for (const char* name : kPoolFileNames)
            EXPECT_TRUE(std::filesystem::exists(path + "/" + name)) << name;
        db->Release();
    }
}

// Pool files that a creator killed half way left empty, beside data files:
// the first opener rebuilds from the data files instead of failing for good.
TEST_F(Rebuild, UnformattedPoolFilesBesideDataFilesAreRebuilt)
{
    BuildScene(dir);
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    db->Release();
    for (const char* name : kPoolFileNames)
        std::filesystem::resize_file(file(name), 0);
    for (const int32_t flags : {kRead, kAll}) {
        SCOPED_TRACE(flags);
        HRESULT hr = E_FAIL;
        db = open(flags, &hr);
        ASSERT_EQ(hr, S_OK);
        {
            MutexLock lock(db);
            SMTrace* alpha = db->findTraceByName(u"Alpha");
            ASSERT_NE(alpha, nullptr);
            EXPECT_EQ(PagesByTime(db, *FindSubtrace(db, *alpha, 0x51)).size(), 3u);
        }
        db->Release();
    }
}

// Data files whose pages are all free and no trace: an empty store is what
// such a catalogue has, and the next first opener takes it as it is.
TEST_F(Rebuild, CatalogueWithoutTracesIsNotRebuiltAgain)
{
    MakeDataFile(dir, 1);
    Database* db = open(kAll);
    ASSERT_NE(db, nullptr);
    db->Release();
    db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        // Attached, not formatted: a rebuild would have made generation 1.
        EXPECT_EQ(db->chronicle()->pageGeneration, 0);
        EXPECT_EQ(db->pageById().size(kFormatTree), 256u);
    }
    db->Release();
}

TEST_F(Rebuild, CapacitiesCoverEveryRecordAndLeaveNoSlot)
{
    // 20 traces with 50 subtraces and 300 used pages; 212 free pages.
    MakeDataFile(dir, 1);
    MakeDataFile(dir, 2);
    for (uint64_t t = 0; t < 20; ++t)
        ASSERT_NE(AddName(dir, Wide("T" + std::to_string(t)).c_str(), 0x1000 + t), 0u);
    for (uint64_t s = 0; s < 50; ++s)
        ASSERT_NE(AddBlob(dir, "a", 0x2000 + s), 0u);
    for (uint32_t p = 0; p < 300; ++p) {
        const uint64_t s = p % 50;
        WritePage(dir, {static_cast<uint16_t>(1 + p / 256), static_cast<uint16_t>(p % 256), 0x1000 + s % 20,
                        0x2000 + s, p / 50, 10.0 + p, 11.0 + p});
    }
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        EXPECT_EQ(db->traceById().capacity(), 22u);
        EXPECT_EQ(db->subtraceById().capacity(), 71u);
        EXPECT_EQ(db->pageById().capacity(), 564u);
        EXPECT_EQ(db->pageByTime().capacity(), 564u);
        EXPECT_TRUE(db->traceByName().empty());
        EXPECT_TRUE(db->subtraceById().empty());
        EXPECT_TRUE(db->pageById().empty());
        EXPECT_EQ(db->pageById().size(kFormatTree), 212u);
        EXPECT_EQ(db->traceByName().totalSize(), 20u);
        // Taking a free page gives its slot back.
        db->pageManager().getPage();
        EXPECT_FALSE(db->pageById().empty());
    }
    db->Release();
}

// One used page (0xA1 / 0x51, number 0) at page 0 of file 1, and page 1 as
// each case writes it.
TEST_F(Rebuild, EachPageHeaderIsCheckedBeforeTheCatalogueTakesItOver)
{
    enum Outcome { Used, Free, LeftOut };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* what;
        void (*change)(PageHeader&);
        Outcome outcome;
    } cases[] = {
        {"sound", [](PageHeader&) {}, Used},
        {"nothing written yet", [](PageHeader& h) { std::memset(h.pageState, 0, sizeof h.pageState); }, Used},
        {"full page", [](PageHeader& h) { const uint32_t u = 4096; std::memcpy(h.pageState, &u, 4); }, Used},
        {"trace id 0", [](PageHeader& h) { h.traceId = 0; }, Free},
        {"subtrace id 0", [](PageHeader& h) { h.subtraceId = 0; }, Free},
        // Data may be logged at time {0, 0}.
        {"start and end time 0",
         [](PageHeader& h) {
             PutTime(&h.start, QorTime{0, 0});
             PutTime(&h.end, QorTime{0, 0});
         },
         Used},
        {"subtrace without attributes", [](PageHeader& h) { h.subtraceId = 0x77; }, Free},
        {"same page number twice", [](PageHeader& h) { h.pageNumber = 0; }, Free},
        {"data start past the page", [](PageHeader& h) { h.dataStart = 4096; }, LeftOut},
        {"data start inside the header", [](PageHeader& h) { h.dataStart = 8; }, LeftOut},
        {"used end past the page", [](PageHeader& h) { const uint32_t u = 4097; std::memcpy(h.pageState, &u, 4); },
         LeftOut},
        {"used end inside the header", [](PageHeader& h) { const uint32_t u = 40; std::memcpy(h.pageState, &u, 4); },
         LeftOut},
        {"start not a number", [](PageHeader& h) { PutTime(&h.start, QorTime{nan, 0}); }, LeftOut},
        {"end infinite", [](PageHeader& h) { PutTime(&h.end, QorTime{1, inf}); }, LeftOut},
        // One page each under two named traces: the lower id keeps it.
        {"subtrace under another trace", [](PageHeader& h) { h.traceId = 0xB2; }, Free},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp.file("case" + std::to_string(n++));
        std::filesystem::create_directory(path);
        AddName(path, u"Alpha", 0xA1);
        AddName(path, u"Beta", 0xB2);
        AddBlob(path, "attrs", 0x51);
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1, 0x51, 0, 100, 110});
        PageHeader h = Header({1, 1, 0xA1, 0x51, 1, 110, 120});
        c.change(h);
        WriteHeader(DataFilePath(path, 1), 1, h);

        Database* db = open(nullptr, path, kRead);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            SMTrace* alpha = db->findTraceByName(u"Alpha");
            ASSERT_NE(alpha, nullptr);
            SMSubtrace* s = FindSubtrace(db, *alpha, 0x51);
            ASSERT_NE(s, nullptr);
            const std::vector<PageSeen> pages = PagesByTime(db, *s);
            const bool used = pages.size() == 2;
            const bool free = Contains(FreePages(db), PageId(1, 1));
            EXPECT_EQ(used, c.outcome == Used);
            EXPECT_EQ(free, c.outcome == Free);
            EXPECT_EQ(FreePages(db).size(), c.outcome == Free ? 255u : 254u);
            // A page left out never brings in a trace of its own.
            EXPECT_EQ(db->traceByName().totalSize(), 1u);
        }
        db->Release();
    }
}

// A header whose trace id was damaged, met before the sound pages of its
// subtrace: the sound pages stay with their trace and the damaged page's
// space is reused.
TEST_F(Rebuild, ADamagedTraceIdTakesNoSubtraceFromItsTrace)
{
    const struct {
        const char* what;
        bool named;           // Alpha's name is in the store
        uint32_t soundPages;  // of 0x51 under 0xA1, after the damaged one
    } cases[] = {{"the trace with a stored name wins", true, 1}, {"without names, the most pages win", false, 2}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp.file("owner" + std::to_string(n++));
        std::filesystem::create_directory(path);
        if (c.named)
            AddName(path, u"Alpha", 0xA1);
        AddBlob(path, "attrs", 0x51);
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1 ^ 0x80, 0x51, 0, 100, 110}); // a lower id
        for (uint32_t p = 0; p < c.soundPages; ++p)
            WritePage(path, {1, static_cast<uint16_t>(1 + p), 0xA1, 0x51, 1 + p, 110.0 + 10 * p, 120.0 + 10 * p});

        Database* db = open(nullptr, path, kRead);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            EXPECT_EQ(db->traceByName().totalSize(), 1u);
            SMTrace* alpha = db->findTraceByName(c.named ? u"Alpha" : u"Trace 0xa1");
            ASSERT_NE(alpha, nullptr);
            SMSubtrace* s = FindSubtrace(db, *alpha, 0x51);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(PagesByTime(db, *s).size(), c.soundPages);
            const std::vector<uint32_t> free = FreePages(db);
            EXPECT_TRUE(Contains(free, PageId(1, 0)));
            EXPECT_EQ(free.size(), 256u - c.soundPages);
        }
        db->Release();
    }
}

TEST_F(Rebuild, OnlyFullSizeFilesUnderTheirOwnNamesAreScanned)
{
    AddName(dir, u"Alpha", 0xA1);
    AddBlob(dir, "attrs", 0x51);
    MakeDataFile(dir, 1);
    WritePage(dir, {1, 0, 0xA1, 0x51, 0, 100, 110});
    // Short: neither used nor free, and made again by the page manager.
    MakeDataFile(dir, 4, 4096);
    WritePage(dir, {4, 0, 0xA1, 0x51, 1, 110, 120});
    // Not a name the page manager gives: its pages would be looked for in
    // qvd00002.qvd.
    {
        File f;
        ASSERT_EQ(f.open(dir + "/qvd2.qvd", FileOpenMode::Create), FileResult::Ok);
        ASSERT_TRUE(f.resize(kDataFileSize));
        const PageHeader h = Header({2, 0, 0xA1, 0x51, 2, 120, 130});
        ASSERT_EQ(f.writeAt(0, &h, sizeof h), static_cast<int64_t>(sizeof h));
    }
    // Full size with every page damaged: nothing in it is used or free, yet
    // the next data file must pass it.
    MakeDataFile(dir, 3);
    for (uint16_t i = 0; i < 256; ++i) {
        PageHeader h = Header({3, i, 0xA1, 0x51, 10u + i, 200, 210});
        h.dataStart = 0xFFFFFFFF;
        WriteHeader(DataFilePath(dir, 3), i, h);
    }

    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        SMTrace* alpha = db->findTraceByName(u"Alpha");
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(PagesByTime(db, *FindSubtrace(db, *alpha, 0x51)).size(), 1u);
        const std::vector<uint32_t> free = FreePages(db);
        EXPECT_EQ(free.size(), 255u);
        EXPECT_EQ(free.front(), PageId(1, 1));
        EXPECT_EQ(free.back(), PageId(1, 255));
        EXPECT_EQ(LastDataFileNumber(db->pageById()), 3);
        for (int i = 0; i < 255; ++i)
            db->pageManager().getPage();
        EXPECT_EQ(db->pageManager().getPage(), PageId(4, 0));
    }
    EXPECT_EQ(size(DataFileName(4).c_str()), kDataFileSize);
    db->Release();
}

TEST_F(Rebuild, StoreIsRewrittenOnlyWhenItHoldsMoreThanTheCatalogueKeeps)
{
    for (const bool orphans : {false, true}) {
        SCOPED_TRACE(orphans);
        const std::string path = temp.file(orphans ? "orphans" : "exact");
        std::filesystem::create_directory(path);
        if (orphans)
            AddName(path, u"Gone", 0xC3); // a trace without pages
        AddName(path, u"Alpha", 0xA1);
        AddBlob(path, "attrs-51", 0x51);
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1, 0x51, 0, 100, 110});
        const std::string index = FileBytes(path + "/blobs.idx"), data = FileBytes(path + "/blobs.dat");

        Database* db = open(nullptr, path, kRead);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            SMTrace* alpha = db->findTraceByName(u"Alpha");
            ASSERT_NE(alpha, nullptr);
            EXPECT_EQ(db->findTraceByName(u"Gone"), nullptr);
            SMSubtrace* s = FindSubtrace(db, *alpha, 0x51);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(ReadBlob(path, s->attributeRecord), "attrs-51");
            const uint32_t nameRecord = alpha->nameRecord, attributeRecord = s->attributeRecord;
            EXPECT_EQ(nameRecord, 1u);
            EXPECT_EQ(attributeRecord, 2u);
        }
        EXPECT_FALSE(std::filesystem::exists(path + "/new_blobs.idx"));
        EXPECT_FALSE(std::filesystem::exists(path + "/new_blobs.dat"));
        BlobIndex store(Wide(path).c_str(), "blobs");
        EXPECT_EQ(store.count(), 2u);
        std::map<uint64_t, uint32_t> keys;
        store.loadKeys(keys);
        EXPECT_EQ(keys, (std::map<uint64_t, uint32_t>{{0xA1, 1}, {0x51, 2}}));
        if (!orphans) {
            EXPECT_EQ(FileBytes(path + "/blobs.idx"), index);
            EXPECT_EQ(FileBytes(path + "/blobs.dat"), data);
        }
        db->Release();
    }
}

TEST_F(Rebuild, NameTheStoreCannotGiveBackIsGenerated)
{
    AddBlob(dir, "attrs-51", 0x51);
    AddName(dir, u"Alpha", 0xA1);
    // The name's bytes are cut off; its record still confirms its number.
    std::filesystem::resize_file(file("blobs.dat"), size("blobs.dat") - 4);
    MakeDataFile(dir, 1);
    WritePage(dir, {1, 0, 0xA1, 0x51, 0, 100, 110});
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        SMTrace* trace = db->findTraceByName(u"Trace 0xa1");
        ASSERT_NE(trace, nullptr);
        const uint64_t id = trace->traceId;
        EXPECT_EQ(id, 0xA1u);
        StringIndex store(Wide(dir).c_str(), "blobs");
        EXPECT_EQ(std::u16string(store.getString(trace->nameRecord)), u"Trace 0xa1");
    }
    db->Release();
}

TEST_F(Rebuild, InterruptedStoreReplacementIsFinished)
{
    // The four steps that put "new_blobs" in the place of "blobs": a
    // process that died after 0 to 3 of them (1 to 3: the index went first,
    // as earlier versions did it; 4: the data file went first, as it goes
    // now). Before any step the new store may be incomplete and goes; after
    // the first it is complete and is put in place.
    for (int done = 0; done <= 4; ++done) {
        SCOPED_TRACE(done);
        const std::string path = temp.file("replace" + std::to_string(done));
        std::filesystem::create_directory(path);
        AddName(path, u"Old", 0xA1);
        AddBlob(path, "old-attrs", 0x51);
        AddBlob(path, "old-attrs", 0x99);
        {
            StringIndex fresh(Wide(path).c_str(), "new_blobs");
            const uint64_t trace = 0xA1;
            fresh.addString(done == 0 ? u"Partial" : u"New", &trace);
        }
        AddBlob(path, "new-attrs", 0x51, "new_blobs");
        if (done == 4)
            std::filesystem::remove(path + "/blobs.dat");
        if (done >= 1 && done <= 3)
            std::filesystem::remove(path + "/blobs.idx");
        if (done >= 2 && done <= 3)
            std::filesystem::remove(path + "/blobs.dat");
        if (done == 3)
            std::filesystem::rename(path + "/new_blobs.idx", path + "/blobs.idx");
        std::ofstream(path + "/wlock").put('\0');
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1, 0x51, 0, 100, 110});

        Database* db = open(nullptr, path, kRead);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            SMTrace* trace = db->findTraceByName(done == 0 ? u"Old" : u"New");
            ASSERT_NE(trace, nullptr);
            EXPECT_EQ(ReadBlob(path, FindSubtrace(db, *trace, 0x51)->attributeRecord),
                      done == 0 ? "old-attrs" : "new-attrs");
        }
        EXPECT_FALSE(std::filesystem::exists(path + "/new_blobs.idx"));
        EXPECT_FALSE(std::filesystem::exists(path + "/new_blobs.dat"));
        db->Release();
    }
}

// A store that cannot be put in place fails the rebuild: "wlock" stays, the
// old store is kept whole, and once the obstacle is gone the next first
// opener rebuilds with every name and attribute set.
TEST_F(Rebuild, StoreThatCannotBeReplacedFailsTheRebuild)
{
    auto alphaHasItsAttributes = [&](const std::string& path) {
        Database* db = open(nullptr, path, kRead);
        if (!db)
            return false;
        bool found = false;
        {
            MutexLock lock(db);
            SMTrace* alpha = db->findTraceByName(u"Alpha");
            SMSubtrace* s = alpha ? FindSubtrace(db, *alpha, 0x51) : nullptr;
            found = s && ReadBlob(path, s->attributeRecord) == "attrs-51";
        }
        db->Release();
        return found;
    };
    {
        SCOPED_TRACE("an interrupted replacement that cannot be finished");
        const std::string path = temp.file("settle");
        std::filesystem::create_directory(path);
        {
            StringIndex fresh(Wide(path).c_str(), "new_blobs");
            const uint64_t trace = 0xA1;
            fresh.addString(u"Alpha", &trace);
        }
        AddBlob(path, "attrs-51", 0x51, "new_blobs");
        // The old index went; its data file refuses to go.
        std::filesystem::create_directories(path + "/blobs.dat/in-the-way");
        std::ofstream(path + "/wlock").put('\0');
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1, 0x51, 0, 100, 110});
        HRESULT hr = S_OK;
        EXPECT_EQ(open(nullptr, path, kRead, &hr), nullptr);
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(std::filesystem::exists(path + "/wlock"));
        EXPECT_TRUE(std::filesystem::exists(path + "/new_blobs.dat"));
        std::filesystem::remove_all(path + "/blobs.dat");
        EXPECT_TRUE(alphaHasItsAttributes(path));
        EXPECT_FALSE(std::filesystem::exists(path + "/wlock"));
    }
    {
        SCOPED_TRACE("a store to be rewritten whose data file cannot be deleted");
        const std::string path = temp.file("replace");
        std::filesystem::create_directory(path);
        AddName(path, u"Gone", 0xC3); // no pages: the store is rewritten
        AddName(path, u"Alpha", 0xA1);
        AddBlob(path, "attrs-51", 0x51);
        MakeDataFile(path, 1);
        WritePage(path, {1, 0, 0xA1, 0x51, 0, 100, 110});
        const std::string index = FileBytes(path + "/blobs.idx"), data = FileBytes(path + "/blobs.dat");
        if (!SetImmutable(path + "/blobs.dat", true))
            GTEST_SKIP() << "no immutable files here";
        HRESULT hr = S_OK;
        Database* db = open(nullptr, path, kRead, &hr);
        SetImmutable(path + "/blobs.dat", false);
        EXPECT_EQ(db, nullptr);
        if (db)
            db->Release();
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(std::filesystem::exists(path + "/wlock"));
        EXPECT_EQ(FileBytes(path + "/blobs.idx"), index);
        EXPECT_EQ(FileBytes(path + "/blobs.dat"), data);
        EXPECT_TRUE(alphaHasItsAttributes(path));
    }
}

TEST_F(Rebuild, WithoutDataFilesTheStoreGoesOnlyWithTheCatalogue)
{
    // Pool files that name records of the store keep it: a trace without
    // pages keeps its name.
    ASSERT_NO_FATAL_FAILURE(createTrace(u"Kept"));
    {
        Database* db = open(kRead);
        ASSERT_NE(db, nullptr);
        {
            MutexLock lock(db);
            EXPECT_NE(db->findTraceByName(u"Kept"), nullptr);
        }
        db->Release();
    }
    // A store that no pool file refers to goes.
    for (const char* name : kPoolFileNames)
        std::filesystem::remove(file(name));
    Database* db = open(kAll);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(exists("blobs.idx"));
    EXPECT_FALSE(exists("blobs.dat"));
    db->Release();
}

TEST_F(Rebuild, TdbForbidsANewCatalogueWhereThereIsNothingToRebuildFrom)
{
    ASSERT_NO_FATAL_FAILURE(createTrace(u"Kept"));
    std::filesystem::remove(file("strtm.shm"));
    std::ofstream(file("tdb.tdb")).put('x');
    HRESULT hr = S_OK;
    EXPECT_EQ(open(kAll, &hr), nullptr);
    EXPECT_EQ(hr, QUORVEL_E_INDEXMISSING);
    EXPECT_FALSE(exists("strtm.shm"));
    EXPECT_TRUE(exists("trnm.shm"));
    EXPECT_TRUE(exists("blobs.idx"));
}

// The database of args[0] open with a write holder added, until killed.
CHILD_MAIN(AddAWriteHolderUntilKilled)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kRead);
    if (!mine)
        return 1;
    {
        MutexLock lock(mine);
        mine->addWriteHolder();
    }
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

TEST_F(Rebuild, WlockOfADeadWriterMakesTheNextFirstOpenerRebuild)
{
    AddName(dir, u"Alpha", 0xA1);
    AddBlob(dir, "attrs", 0x51);
    MakeDataFile(dir, 1);
    WritePage(dir, {1, 0, 0xA1, 0x51, 0, 100, 110});
    auto pagesOf51 = [](Database* db) -> size_t {
        MutexLock lock(db);
        SMTrace* alpha = db->findTraceByName(u"Alpha");
        SMSubtrace* s = alpha ? FindSubtrace(db, *alpha, 0x51) : nullptr;
        return s ? PagesByTime(db, *s).size() : 0;
    };

    ChildProcess writer(AddAWriteHolderUntilKilled, {dir});
    ASSERT_EQ(writer.listen(), 'x');
    ASSERT_TRUE(exists("wlock"));
    // The writer took page 1 and died before the catalogue knew of it.
    WritePage(dir, {1, 1, 0xA1, 0x51, 1, 110, 120});
    {
        // Not the first opener: "wlock" is not examined.
        Database* db = open(kRead);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(pagesOf51(db), 1u);
        db->Release();
    }
    writer.kill9();
    {
        Database* db = open(kRead);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(pagesOf51(db), 2u);
        EXPECT_FALSE(exists("wlock"));
        db->Release();
    }
    // A consistent catalogue is taken as it is.
    WritePage(dir, {1, 2, 0xA1, 0x51, 2, 120, 130});
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(pagesOf51(db), 2u);
    db->Release();
}

// In the database of args[0], trace "t" with a lasting and a temporary
// subtrace, each with a page; their ids told byte by byte, then the word;
// until killed.
CHILD_MAIN(WriteTwoSubtracesUntilKilled)
{
    uint64_t ids[2] = {};
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kAll);
    ITrace* trace = nullptr;
    if (!mine || mine->openTrace(u"t", kAll, nullptr, &trace) != S_OK)
        return 1;
    const QorTime t0{100, 0}, keep{0, 0};
    for (int temporary = 0; temporary < 2; ++temporary) {
        ISubtrace* s = nullptr;
        trace->newSubtrace(&s, &ids[temporary]);
        auto* w = new PageWriter;
        w->initialize(s, &t0, 3, &keep, WriterSet(t0, temporary).Get());
        uint32_t offset, end;
        w->newPage(t0, &offset, &end);
    }
    // The ids, byte by byte, then the word.
    for (const char c : std::string(reinterpret_cast<const char*>(ids), sizeof ids))
        self.tell(c);
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

// A writer killed with a temporary subtrace: the rebuild brings its pages
// back, and the first opener then deletes it as its last user would have.
TEST_F(Rebuild, TemporarySubtraceOfADeadWriterGoesAfterTheRebuild)
{
    uint64_t ids[2] = {};
    ChildProcess writer(WriteTwoSubtracesUntilKilled, {dir});
    for (size_t i = 0; i < sizeof ids; ++i)
        reinterpret_cast<char*>(ids)[i] = writer.listen();
    ASSERT_EQ(writer.listen(), 'x');
    writer.kill9();
    ASSERT_TRUE(exists("wlock"));
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        SMTrace* trace = db->findTraceByName(u"t");
        ASSERT_NE(trace, nullptr);
        EXPECT_NE(FindSubtrace(db, *trace, ids[0]), nullptr);
        EXPECT_EQ(FindSubtrace(db, *trace, ids[1]), nullptr);
        EXPECT_EQ(db->pageById().size(kFormatTree), 255u);
    }
    EXPECT_FALSE(exists("wlock"));
    db->Release();
}

// In the database of args[0], trace "t": a subtrace of 250 kept pages, then
// one with a lifespan of 100 s whose pages 0 to 9 (starts 0 to 90, 10 s
// apart) run into data file 2, and pages 10 and 11 at 200 and 210, which
// purge pages 0 to 9. Its id told byte by byte, then the word; until killed.
CHILD_MAIN(LogWithALifespanUntilKilled)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), kAll);
    ITrace* trace = nullptr;
    if (!mine || mine->openTrace(u"t", kAll, nullptr, &trace) != S_OK)
        return 1;
    const QorTime t0{0, 0}, keep{0, 0}, lifespan{100, 0};
    uint32_t offset = 0, end = 0;
    ISubtrace* filler = nullptr;
    trace->newSubtrace(&filler, nullptr);
    {
        PageWriter w;
        w.initialize(filler, &t0, 3, &keep, WriterSet(t0).Get());
        for (int p = 0; p < 250; ++p)
            w.newPage(t0, &offset, &end);
    }
    filler->Release();
    uint64_t id = 0;
    ISubtrace* s = nullptr;
    trace->newSubtrace(&s, &id);
    auto* w = new PageWriter;
    w->initialize(s, &t0, 3, &lifespan, WriterSet(t0).Get());
    for (double start : {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210}) {
        w->newPage({start, 0}, &offset, &end);
        const uint8_t bytes[16] = {};
        const CommitItem item{offset, sizeof bytes, bytes};
        const uint32_t state[4] = {offset + item.length, 1, 0, 0};
        w->commit(state, 1, &item, {start + 5, 0});
    }
    for (const char c : std::string(reinterpret_cast<const char*>(&id), sizeof id))
        self.tell(c);
    self.tell();
    self.hear(); // killed meanwhile
    return 0;
}

// Pages a lifespan purge freed stay gone through a kill and the rebuild
// after it: the subtrace keeps the pages it had, and its start stays.
TEST_F(Rebuild, PagesPurgedForTheLifespanStayGoneAfterAKill)
{
    uint64_t id = 0;
    ChildProcess writer(LogWithALifespanUntilKilled, {dir});
    for (size_t i = 0; i < sizeof id; ++i)
        reinterpret_cast<char*>(&id)[i] = writer.listen();
    ASSERT_EQ(writer.listen(), 'x');
    struct Seen {
        std::vector<uint32_t> numbers;
        double t0;
    };
    auto look = [&](Database* db) {
        Seen seen{{}, -1};
        ITrace* trace = nullptr;
        ISubtrace* s = nullptr;
        if (db->openTrace(u"t", kRead, nullptr, &trace) != S_OK)
            return seen;
        if (trace->openSubtrace(id, &s) == S_OK) {
            seen.t0 = static_cast<Subtrace*>(s)->getAttribute("t0Seconds").GetF64();
            MutexLock lock(db);
            SMSubtrace* record = FindSubtrace(db, *db->findTraceByName(u"t"), id);
            for (const PageSeen& p : PagesByTime(db, *record))
                seen.numbers.push_back(p.number);
            s->Release();
        }
        trace->Release();
        return seen;
    };
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    const Seen before = look(db);
    db->Release();
    ASSERT_EQ(before.numbers, (std::vector<uint32_t>{10, 11}));
    ASSERT_EQ(before.t0, 200);

    writer.kill9();
    ASSERT_TRUE(exists("wlock"));
    db = open(kRead);
    ASSERT_NE(db, nullptr);
    EXPECT_FALSE(exists("wlock"));
    const Seen after = look(db);
    EXPECT_EQ(after.numbers, before.numbers);
    EXPECT_EQ(after.t0, before.t0);
    {
        // 250 + 2 pages used of the 512 in two files.
        MutexLock lock(db);
        EXPECT_EQ(db->pageById().size(kFormatTree), 512u - 252u);
    }
    db->Release();
}

// The shared file args[0] open until told.
CHILD_MAIN(HoldAFileUntilTold)
{
    bool created = false;
    int error = 0;
    PlatformFile* f = OpenSharedFile(args.at(0).c_str(), true, &created, &error);
    if (!f)
        return 1;
    self.tell();
    self.hear();
    CloseSharedFile(f);
    return 0;
}

TEST_F(Rebuild, PoolFileInUseElsewhereMakesTheRebuildGiveUp)
{
    AddName(dir, u"Alpha", 0xA1);
    AddBlob(dir, "attrs", 0x51);
    MakeDataFile(dir, 1);
    WritePage(dir, {1, 0, 0xA1, 0x51, 0, 100, 110});
    const std::string held = file("pidm.shm");
    ChildProcess holder(HoldAFileUntilTold, {held});
    ASSERT_EQ(holder.listen(), 'x');
    HRESULT hr = S_OK;
    EXPECT_EQ(open(kAll, &hr), nullptr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_TRUE(exists("pidm.shm"));
    EXPECT_TRUE(exists("blobs.idx"));
    EXPECT_EQ(size(DataFileName(1).c_str()), kDataFileSize);
    holder.say();
    EXPECT_EQ(holder.wait(), 0);

    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    {
        MutexLock lock(db);
        EXPECT_NE(db->findTraceByName(u"Alpha"), nullptr);
    }
    db->Release();
}

class RecordingReporter : public ProgressReporter {
public:
    void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) override
    {
        reports.push_back({complete, total, description ? std::u16string(description) : u"<null>", status});
    }
    struct Report {
        int32_t complete, total;
        std::u16string description;
        int32_t status;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reports;
};

TEST_F(Rebuild, RebuildOfAnOpenDatabaseReportsEachDataFile)
{
    AddName(dir, u"Alpha", 0xA1);
    AddBlob(dir, "attrs", 0x51);
    for (uint16_t n = 1; n <= 3; ++n) {
        MakeDataFile(dir, n);
        WritePage(dir, {n, 0, 0xA1, 0x51, n, 100.0 + n, 101.0 + n});
    }
    Database* db = open(kRead);
    ASSERT_NE(db, nullptr);
    // As the compaction does it: mutex held, pools unmapped, files closed.
    RecordingReporter reporter;
    {
        MutexLock lock(db);
        db->unmapPagePools();
        db->unmapSubtracePools();
        db->unmapTracePools();
        db->closeShMFiles();
        db->setInitialized(false);
        EXPECT_TRUE(db->rebuildIndex(&reporter));
        EXPECT_TRUE(db->initialized());
    }
    using R = RecordingReporter::Report;
    const std::vector<R> want = {
        {0, 3, u"Building data index", 1}, {1, 3, u"Building data index", 1}, {2, 3, u"Building data index", 1}};
    EXPECT_EQ(reporter.reports, want);
    {
        MutexLock lock(db);
        // Formatted again: every pair one generation on.
        EXPECT_EQ(db->chronicle()->traceGeneration, 2);
        SMTrace* alpha = db->findTraceByName(u"Alpha");
        ASSERT_NE(alpha, nullptr);
        EXPECT_EQ(PagesByTime(db, *FindSubtrace(db, *alpha, 0x51)).size(), 3u);
    }
    db->Release();
}

// Pages as the page writer leaves them, read back after the catalogue was
// lost: the rebuild must read the headers exactly as they are written.
using RebuildWritten = WriterTest;

TEST_F(RebuildWritten, PagesOfThePageWriterComeBackAsTheyWere)
{
    const QorTime keep{0, 0};
    auto write = [&](uint64_t* id, int temporary, int pageCount, double t0) {
        Subtrace* s = newSubtrace(id);
        {
            PageWriter w;
            const QorTime start{t0, 0};
            w.initialize(s, &start, 3, &keep, WriterSet(start, temporary).Get());
            for (int p = 0; p < pageCount; ++p) {
                uint32_t offset = 0, end = 0;
                w.newPage(QorTime{t0 + 10 * p, 0.125}, &offset, &end);
                std::vector<uint8_t> bytes(100 + p, 0x33);
                const CommitItem item{offset, static_cast<uint32_t>(bytes.size()), bytes.data()};
                const uint32_t state[4] = {offset + item.length, 7u + p, 0, 0};
                w.commit(state, 1, &item, QorTime{t0 + 10 * p + 5, 0.75});
            }
        }
        s->Release();
    };
    uint64_t kept = 0, later = 0, deleted = 0;
    write(&kept, 0, 3, 1000);
    write(&deleted, 1, 2, 500); // temporary: gone with its last user
    write(&later, 0, 1, 2000);
    const std::vector<SMPage> before = pages(kept);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(pages(deleted).empty());
    const uint32_t freeBefore = freePages();
    closeAll();
    for (const char* name : kPoolFileNames)
        std::filesystem::remove(file(name));

    openAll();
    const std::vector<SMPage> after = pages(kept);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        SMPage expected = before[i];
        expected.holders = 0;
        expected.modifiedMask = 0;
        EXPECT_EQ(std::memcmp(&after[i], &expected, sizeof expected), 0) << "page " << i;
    }
    EXPECT_EQ(pages(later).size(), 1u);
    // The deleted subtrace's pages still name it, but it has no attributes.
    EXPECT_EQ(freePages(), freeBefore);
    ISubtrace* s = nullptr;
    ASSERT_EQ(trace->openSubtrace(kept, &s), S_OK);
    EXPECT_EQ(static_cast<Subtrace*>(s)->getAttribute("marker").GetI32(), 4711);
    EXPECT_EQ(static_cast<Subtrace*>(s)->getAttribute("t0Seconds").GetF64(), 1000.0);
    s->Release();
    EXPECT_EQ(trace->openSubtrace(deleted, &s), QUORVEL_E_NOTFOUND);
}

} // namespace
