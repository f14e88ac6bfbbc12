/*
 * Checks the byte layout of a blob store's two files and how the store copes with removed, torn
 * and damaged records. An index record holds the offset of an entry in the data file and a key;
 * the entry repeats its record number and gives its size before the blob. The tests either go
 * through the store and compare raw file bytes, or write raw bytes and then read, append or remove
 * through it. The fixture's helpers build a new store object per call, so what one call leaves for
 * the next is on disk, or in a shared set of open files when one is passed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "database/blobindex.h"
#include "database/stringindex.h"
#include "platform/fileops.h"
#include "platform/text.h"
#include "support/tempdir.h"

namespace {

using Bytes = std::string;

// A file that cannot be opened gives a marker text, not an empty string, so a missing file does
// not compare equal to an empty one.
Bytes ReadAll(const std::string& path)
{
    File f;
    if (f.open(path, FileOpenMode::Read) != FileResult::Ok)
        return "<missing>";
    Bytes bytes(static_cast<size_t>(f.size()), '\0');
    f.read(bytes.data(), bytes.size());
    return bytes;
}

// The file is emptied before writing, so a shorter replacement leaves no tail of the old content.
// A failing ASSERT returns from this helper only; the calling test carries on.
void WriteAll(const std::string& path, const Bytes& bytes)
{
    File f;
    ASSERT_EQ(f.open(path, FileOpenMode::Create), FileResult::Ok);
    ASSERT_TRUE(f.resize(0));
    ASSERT_EQ(f.write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
}

// Copies the value in the machine's own byte order, with no conversion.
Bytes U32(uint32_t v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }
Bytes U64(uint64_t v) { return Bytes(reinterpret_cast<const char*>(&v), 8); }
// Eight bytes: magic, header length, record length. With the defaults, record n starts at 8 + (n -
// 1) * 12 in the index, so record 2 is at byte 20. Tests pass other values to build headers the
// store must reject.
Bytes Header(uint16_t headerLength = 8, uint16_t recordLength = 12, const char* magic = "BLIX")
{
    return Bytes(magic, 4) + Bytes(reinterpret_cast<const char*>(&headerLength), 2) +
           Bytes(reinterpret_cast<const char*>(&recordLength), 2);
}

class BlobStore : public ::testing::Test {
protected:
    BlobStore() : wdir_(*MultiByteToUtf16(dir_.path().c_str(), dir_.path().size())) {}

    const WCHAR16* dir() const { return wdir_.c_str(); }
    std::string idx(const char* base = "blobs") const { return dir_.file(std::string(base) + ".idx"); }
    std::string dat(const char* base = "blobs") const { return dir_.file(std::string(base) + ".dat"); }

    // Returns the new record number, counted from 1, or 0 when the append is refused. Passing
    // shared lets several short-lived stores work on the same open files.
    uint32_t append(const Bytes& bytes, uint64_t key, const char* base = "blobs", BlobFiles* shared = nullptr)
    {
        BlobIndex store(dir(), base, shared);
        return store.append({bytes.data(), static_cast<uint32_t>(bytes.size()), &key});
    }
    Bytes read(uint32_t record)
    {
        BlobIndex store(dir(), "blobs");
        const BlobData blob = store.read(record);
        return blob.data ? Bytes(static_cast<const char*>(blob.data), blob.size) : "<none>";
    }
    std::map<uint64_t, uint32_t> keys()
    {
        std::map<uint64_t, uint32_t> out;
        BlobIndex(dir(), "blobs").loadKeys(out);
        return out;
    }

    // Must stay declared before wdir_: members are initialised in declaration order, and wdir_ is
    // built from this directory's path.
    TempDir dir_;
    std::u16string wdir_;
};

TEST_F(BlobStore, FirstAppendWritesBothFiles)
{
    const uint64_t key = 0x1122334455667788ULL;
    BlobIndex store(dir(), "blobs");
    EXPECT_EQ(store.indexPath(), (dir_.path() + "/blobs.idx").c_str());
    // Building a store and asking for its path creates nothing on disk; the first append does.
    EXPECT_FALSE(FileExists(idx()));
    EXPECT_EQ(store.append({"xyz", 3, &key}), 1u);
    // The offset is 4 because the first entry follows the data file's four-byte magic directly.
    // The index is now 8 + 12 = 20 bytes and the data file 4 + 8 + 3 = 15, which totalSize() adds
    // up.
    EXPECT_EQ(ReadAll(idx()), Header() + U32(4) + U64(key));
    EXPECT_EQ(ReadAll(dat()), Bytes("BLMP") + U32(1) + U32(3) + "xyz");
    EXPECT_EQ(store.count(), 1u);
    EXPECT_EQ(store.totalSize(), 20u + 15u);

    EXPECT_EQ(store.append({"second", 6, &key}), 2u);
    // The second entry starts where the first ended, at 15. The same key is accepted again:
    // appending does not look for duplicates.
    EXPECT_EQ(ReadAll(idx()).substr(20), U32(15) + U64(key));
    const BlobData first = store.read(1);
    ASSERT_NE(first.data, nullptr);
    EXPECT_EQ(Bytes(static_cast<const char*>(first.data), first.size), "xyz");
    EXPECT_EQ(read(2), "second");
    EXPECT_EQ(read(3), "<none>");

    // Null data or a zero size is refused with 0 and uses up no record number.
    EXPECT_EQ(store.append({nullptr, 3, &key}), 0u);
    EXPECT_EQ(store.append({"x", 0, &key}), 0u);
    EXPECT_EQ(store.count(), 2u);
}

TEST_F(BlobStore, TraceNameA)
{
    const uint64_t id = 7;
    {
        StringIndex names(dir(), "blobs");
        EXPECT_EQ(names.addString(u"A", &id), 1u);
    }
    // The text is stored as UTF-16 with its terminator, so one letter takes 4 bytes. The explicit
    // length is needed because the literal contains zero bytes.
    EXPECT_EQ(ReadAll(dat()), Bytes("BLMP") + U32(1) + U32(4) + Bytes("\x41\0\0\0", 4));
    StringIndex names(dir(), "blobs");
    EXPECT_EQ(std::u16string(names.getString(1)), u"A");
    // An empty string still gets a record of its own. Reading it gives the same result as reading
    // the absent record 3, so getString() alone cannot tell the two apart.
    EXPECT_EQ(names.addString(u"", &id), 2u);
    EXPECT_EQ(std::u16string(names.getString(2)), u"");
    EXPECT_EQ(std::u16string(names.getString(3)), u"");
}

// Record numbers start at 1, so 0 stands for no record. These queries must work before the files
// exist and must not create them; a store without files passes the header check.
TEST_F(BlobStore, RecordZeroTouchesNoFile)
{
    StringIndex store(dir(), "blobs");
    EXPECT_EQ(store.read(0).data, nullptr);
    EXPECT_EQ(std::u16string(store.getString(0)), u"");
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(store.totalSize(), 0u);
    EXPECT_TRUE(store.checkHeader());
    const uint32_t zero = 0;
    EXPECT_FALSE(store.remove(&zero));
    EXPECT_FALSE(FileExists(idx()));
    EXPECT_FALSE(FileExists(dat()));
}

TEST_F(BlobStore, RemovedRecordReadsAsAbsent)
{
    ASSERT_EQ(append("one", 10), 1u);
    ASSERT_EQ(append("two", 20), 2u);
    ASSERT_EQ(append("three", 30), 3u);
    const Bytes before = ReadAll(idx());
    {
        BlobIndex store(dir(), "blobs");
        const uint32_t two = 2, missing = 4;
        EXPECT_TRUE(store.remove(&two));
        EXPECT_FALSE(store.remove(&missing));
        EXPECT_FALSE(store.remove(nullptr));
        // Removal leaves a hole: the count stays 3 and later records keep their numbers, so
        // numbers already handed out remain valid.
        EXPECT_EQ(store.count(), 3u);
    }
    const Bytes after = ReadAll(idx());
    ASSERT_EQ(after.size(), before.size());
    // Record 2 occupies index bytes 20 to 31. These are zeroed in place, while the file's length
    // and the records after it stay as they were.
    EXPECT_EQ(after.substr(20, 12), Bytes(12, '\0'));
    EXPECT_EQ(after.substr(32), before.substr(32));
    EXPECT_EQ(read(2), "<none>");
    EXPECT_EQ(read(3), "three");
    EXPECT_EQ(keys(), (std::map<uint64_t, uint32_t>{{10, 1}, {30, 3}}));
}

// Key 5 is appended as records 1 and 3, and the map keeps 1. The largest 64-bit key is an ordinary
// key and sorts last.
TEST_F(BlobStore, LoadKeysKeepsLowestRecordAndUnsignedKeys)
{
    ASSERT_EQ(append("a", 5), 1u);
    ASSERT_EQ(append("b", 0xFFFFFFFFFFFFFFFFULL), 2u);
    ASSERT_EQ(append("c", 5), 3u);
    ASSERT_EQ(append("d", 1), 4u);
    const auto loaded = keys();
    EXPECT_EQ(loaded, (std::map<uint64_t, uint32_t>{{1, 4}, {5, 1}, {0xFFFFFFFFFFFFFFFFULL, 2}}));
    EXPECT_EQ(loaded.rbegin()->first, 0xFFFFFFFFFFFFFFFFULL);
}

TEST_F(BlobStore, OtherRecordLengthIsReadButNotAppended)
{
    // Records of 16 bytes: offset, key and 4 spare bytes.
    WriteAll(idx(), Header(8, 16) + U32(4) + U64(9) + U32(0) + U32(14) + U64(8) + U32(0));
    // The first entry takes 8 + 2 bytes from offset 4, which puts the second at 14, as the index
    // says. Reading has to step by the record length in the header: a 12-byte step would miss
    // record 2.
    WriteAll(dat(), Bytes("BLMP") + U32(1) + U32(2) + "hi" + U32(2) + U32(3) + "abc");
    BlobIndex store(dir(), "blobs");
    EXPECT_FALSE(store.checkHeader());
    EXPECT_EQ(read(2), "abc");
    EXPECT_EQ(read(1), "hi");
    EXPECT_EQ(keys(), (std::map<uint64_t, uint32_t>{{8, 2}, {9, 1}}));
    const uint64_t key = 1;
    // The refused append must leave the index at its 8 + 2 * 16 = 40 bytes.
    EXPECT_EQ(store.append({"x", 1, &key}), 0u);
    EXPECT_EQ(ReadAll(idx()).size(), 40u);
}

// An empty index passes, like a store not yet written, but a header with a different magic or
// header length does not.
TEST_F(BlobStore, CheckHeader)
{
    struct Case {
        const char* what;
        Bytes index;
        bool passes;
    };
    const Case cases[] = {
        {"empty", Bytes(), true},
        {"good", Header(), true},
        {"other magic", Header(8, 12, "BLOX"), false},
        {"other header length", Header(16, 12), false},
    };
    for (const Case& c : cases) {
        WriteAll(idx(), c.index);
        WriteAll(dat(), "BLMP");
        EXPECT_EQ(BlobIndex(dir(), "blobs").checkHeader(), c.passes) << c.what;
    }
}

// Every operation on a damaged store fails quietly: no crash, no read past
// either file, no division by a zero record length, nothing appended.
TEST_F(BlobStore, DamagedFilesAreRefused)
{
    const Bytes goodIndex = Header() + U32(4) + U64(1);
    const Bytes goodData = Bytes("BLMP") + U32(1) + U32(3) + "abc";
    struct Case {
        const char* what;
        Bytes index;
        Bytes data;
        bool usable;        // appends and removals still work
        bool keyConfirmed;  // the entry's record number matches
        uint32_t records;   // as counted once the header is read
    };
    // A key can load although its blob cannot be read: with the entry cut off after its record
    // number, or with an oversized length, the number still matches record 1. With a wrong number
    // or a bad offset the key is dropped too, yet appending still works.
    const Case cases[] = {
        {"record length 0", Header(8, 0) + U32(4) + U64(1), goodData, false, false, 0},
        {"index shorter than its header", Bytes("BLIX"), goodData, false, false, 0},
        {"header length past the file", Header(200, 12) + U32(4) + U64(1), goodData, false, false, 0},
        {"offset past the data file", Header() + U32(400) + U64(1), goodData, true, false, 1},
        {"offset inside the magic", Header() + U32(0) + U64(1), goodData, true, false, 1},
        {"entry header cut off", goodIndex, Bytes("BLMP") + U32(1), true, true, 1},
        {"size past the data file", goodIndex, Bytes("BLMP") + U32(1) + U32(0xFFFFFFF0u) + "abc", true, true, 1},
        {"wrong record number", goodIndex, Bytes("BLMP") + U32(2) + U32(3) + "abc", true, false, 1},
        {"data file shorter than its magic", goodIndex, Bytes("BL"), false, false, 1},
    };
    for (const Case& c : cases) {
        // Both files are rewritten for each case, since the append and the removal at the end of
        // the loop change them.
        WriteAll(idx(), c.index);
        WriteAll(dat(), c.data);
        EXPECT_EQ(read(1), "<none>") << c.what;
        EXPECT_EQ(std::u16string(StringIndex(dir(), "blobs").getString(1)), u"") << c.what;
        EXPECT_EQ(keys().size(), c.keyConfirmed ? 1u : 0u) << c.what;
        {
            BlobIndex store(dir(), "blobs");
            // Opening for reading succeeds even on these damaged files; the damage shows in the
            // count and in the reads.
            ASSERT_TRUE(store.open(BlobIndex::Read)) << c.what;
            EXPECT_EQ(store.count(), c.records) << c.what;
        }
        const uint32_t record = append("new", 2);
        if (c.usable) {
            EXPECT_EQ(record, 2u) << c.what;
            EXPECT_EQ(read(2), "new") << c.what;
        } else {
            EXPECT_EQ(record, 0u) << c.what;
            EXPECT_EQ(ReadAll(idx()), c.index) << c.what;
            EXPECT_EQ(ReadAll(dat()), c.data) << c.what;
        }
        // Only a record that lies wholly inside the index can be removed.
        BlobIndex store(dir(), "blobs");
        const uint32_t one = 1;
        EXPECT_EQ(store.remove(&one), c.records > 0) << c.what;
    }
}

// Reading stops at a terminator or at the blob's end, whichever comes first. The 3-byte blob holds
// one whole UTF-16 unit, "A", and a stray byte that is ignored; the 1-byte blob holds no whole
// unit and reads as empty.
TEST_F(BlobStore, TextWithoutTerminatorEndsAtItsBlob)
{
    const uint64_t key = 1;
    BlobIndex raw(dir(), "blobs");
    ASSERT_EQ(raw.append({u"AB", 4, &key}), 1u);
    ASSERT_EQ(raw.append({"A\0B", 3, &key}), 2u);
    ASSERT_EQ(raw.append({"A", 1, &key}), 3u);
    StringIndex names(dir(), "blobs");
    EXPECT_EQ(std::u16string(names.getString(1)), u"AB");
    EXPECT_EQ(std::u16string(names.getString(2)), u"A");
    EXPECT_EQ(std::u16string(names.getString(3)), u"");
}

TEST_F(BlobStore, TornIndexTailIsCoveredByTheNextRecord)
{
    ASSERT_EQ(append("one", 1), 1u);
    // Five stray bytes make the index 25 long, which still counts as one whole record. The next
    // record is written at byte 20, over the stray bytes, and the file ends at 32.
    WriteAll(idx(), ReadAll(idx()) + Bytes("\x13\0\0\0\x02", 5));
    ASSERT_EQ(append("two", 2), 2u);
    EXPECT_EQ(ReadAll(idx()).size(), 32u);
    EXPECT_EQ(read(1), "one");
    EXPECT_EQ(read(2), "two");
    EXPECT_EQ(keys(), (std::map<uint64_t, uint32_t>{{1, 1}, {2, 2}}));
}

// The entries of the data file in file order, walked from its magic as a
// reader of the file alone would: {record, bytes}, and whether the walk
// ended exactly at the end of the file.
std::vector<std::pair<uint32_t, Bytes>> Entries(const Bytes& data, bool* endsAtEnd)
{
    std::vector<std::pair<uint32_t, Bytes>> out;
    size_t at = 4;
    while (at + 8 <= data.size()) {
        uint32_t record, size;
        // Entries are not aligned (the second may start at byte 15), so the fields are copied out
        // instead of read through a pointer.
        std::memcpy(&record, data.data() + at, 4);
        std::memcpy(&size, data.data() + at + 4, 4);
        // The subtraction cannot wrap, because the loop condition guarantees at + 8 bytes.
        // Breaking here leaves at short of the end, which reports an incomplete walk.
        if (size > data.size() - at - 8)
            break;
        out.push_back({record, data.substr(at + 8, size)});
        at += 8 + size;
    }
    *endsAtEnd = at == data.size();
    return out;
}

// An append cut off by a kill (its entry's head and part of its bytes in the
// data file, no index record): the next append takes its place, so that the
// entries still follow one another, and no tail of it is left behind.
TEST_F(BlobStore, TornEntryTailIsOverwrittenByTheNextAppend)
{
    // Shared: the files stay open from the appends before the kill, which
    // knew where their entries ended.
    const struct {
        const char* what;
        bool removeLast;
        bool shared;
    } cases[] = {{"after a record", false, false},
                 {"after a removed record", true, false},
                 {"after a record, files kept open", false, true},
                 {"after a removed record, files kept open", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without files, so record numbers begin at 1 again.
        std::remove(idx().c_str());
        std::remove(dat().c_str());
        BlobFiles files;
        BlobFiles* shared = c.shared ? &files : nullptr;
        ASSERT_EQ(append("one", 1, "blobs", shared), 1u);
        ASSERT_EQ(append("two", 2, "blobs", shared), 2u);
        if (c.removeLast) {
            const uint32_t two = 2;
            ASSERT_TRUE(BlobIndex(dir(), "blobs", shared).remove(&two));
        }
        // Record 3 announces 100 bytes and got 10 of them onto the disk.
        WriteAll(dat(), ReadAll(dat()) + U32(3) + U32(100) + Bytes(10, 'x'));
        // The torn entry starts at 26 and reaches 44, but the new one needs only 8 + 5 bytes and
        // ends at 39. The last 5 torn bytes must therefore be cut off, or the walk would not end
        // at the file's end.
        ASSERT_EQ(append("three", 3, "blobs", shared), 3u);
        bool endsAtEnd = false;
        const auto entries = Entries(ReadAll(dat()), &endsAtEnd);
        // Record 2 is expected even where it was removed: removal clears the index record and
        // leaves the entry's bytes in the data file.
        EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, Bytes>>{{1, "one"}, {2, "two"}, {3, "three"}}));
        EXPECT_TRUE(endsAtEnd);
        EXPECT_EQ(read(3), "three");
        EXPECT_EQ(read(1), "one");
        EXPECT_EQ(read(2), c.removeLast ? "<none>" : "two");
    }
}

// Damage that is no torn append stays readable: here record 1's entry claims
// bytes past record 2's, and the next entry goes after all of them.
TEST_F(BlobStore, AnAppendOverwritesNothingThatReads)
{
    // Record 1's blob spans bytes 12 to 41, and record 2's entry lies inside it at 20 to 31.
    // Appending straight after record 2 would overwrite the end of record 1.
    WriteAll(idx(), Header() + U32(4) + U64(1) + U32(20) + U64(2));
    WriteAll(dat(), Bytes("BLMP") + U32(1) + U32(30) + Bytes(8, 'a') + U32(2) + U32(4) + "two!" + Bytes(10, 'z'));
    ASSERT_EQ(read(1).size(), 30u);
    const Bytes one = read(1);
    ASSERT_EQ(read(2), "two!");
    ASSERT_EQ(append("three", 3), 3u);
    EXPECT_EQ(read(1), one);
    EXPECT_EQ(read(2), "two!");
    EXPECT_EQ(read(3), "three");
}

// Entries that overlap (a damaged or hostile store), where the bytes after
// the last record's entry look like the torn tail of the coming append: they
// are still bytes of another record, so the append cuts nothing off and goes
// after them, and every record reads as before.
TEST_F(BlobStore, AnAppendCutsOffNoTailThatARecordReads)
{
    // Record 2 lies inside record 1's blob; after it come bytes of record 1
    // that read as the head of an entry of record 3.
    const Bytes inside = Bytes(8, 'a') + U32(2) + U32(4) + "two!" + U32(3) + U32(50) + Bytes(6, 'z');
    // In the first case record 2 ends at 32, and the bytes there look like record 3 announcing 50
    // bytes with 6 present. They belong to record 1's blob, which runs to 46. In the third case
    // the false head at 16 is followed by record 1's real entry at 26.
    const struct {
        const char* what;
        Bytes index;
        Bytes data;
    } cases[] = {
        {"a tail that names the next record, inside an earlier blob",
         Header() + U32(4) + U64(1) + U32(20) + U64(2),
         Bytes("BLMP") + U32(1) + U32(uint32_t(inside.size())) + inside},
        {"a tail shorter than an entry's head, inside an earlier blob",
         Header() + U32(4) + U64(1) + U32(20) + U64(2),
         Bytes("BLMP") + U32(1) + U32(23) + Bytes(8, 'a') + U32(2) + U32(4) + "two!" + "zzz"},
        {"a tail that names the next record, before an earlier record's entry",
         Header() + U32(26) + U64(1) + U32(4) + U64(2),
         Bytes("BLMP") + U32(2) + U32(4) + "two!" + U32(3) + U32(50) + "zz" + U32(1) + U32(3) + "one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(idx(), c.index);
        WriteAll(dat(), c.data);
        const Bytes one = read(1);
        // Without this check, a record that was unreadable from the start would compare equal
        // before and after.
        ASSERT_NE(one, "<none>");
        ASSERT_EQ(read(2), "two!");
        ASSERT_EQ(append("three", 3), 3u);
        EXPECT_EQ(read(1), one);
        EXPECT_EQ(read(2), "two!");
        EXPECT_EQ(read(3), "three");
        // Stricter than reading the records back: the original bytes must all still be there, with
        // the new entry behind them.
        EXPECT_EQ(ReadAll(dat()).substr(0, c.data.size()), c.data);
    }
}

TEST_F(BlobStore, MoveRenamesBothFilesButNeverReplaces)
{
    ASSERT_EQ(append("old", 1, "blobs"), 1u);
    ASSERT_EQ(append("new", 2, "new_blobs"), 1u);
    {
        BlobIndex fresh(dir(), "new_blobs");
        ASSERT_TRUE(fresh.open(BlobIndex::Read));
        // The target files exist, so the move fails; the store keeps its old paths and both pairs
        // of files stay in place.
        EXPECT_FALSE(fresh.move(dir(), "blobs"));
        EXPECT_EQ(fresh.indexPath(), idx("new_blobs").c_str());
    }
    EXPECT_EQ(read(1), "old");
    EXPECT_TRUE(FileExists(idx("new_blobs")));
    EXPECT_TRUE(FileExists(dat("new_blobs")));

    ASSERT_EQ(RemoveFile(idx()), FileResult::Ok);
    ASSERT_EQ(RemoveFile(dat()), FileResult::Ok);
    BlobIndex fresh(dir(), "new_blobs");
    EXPECT_TRUE(fresh.move(dir(), "blobs"));
    EXPECT_EQ(fresh.indexPath(), idx().c_str());
    EXPECT_EQ(fresh.dataPath(), dat().c_str());
    EXPECT_FALSE(FileExists(idx("new_blobs")));
    EXPECT_EQ(read(1), "new");
    // The same object goes on working after the move, now reading from the new paths.
    const BlobData moved = fresh.read(1);
    ASSERT_NE(moved.data, nullptr);
    EXPECT_EQ(Bytes(static_cast<const char*>(moved.data), moved.size), "new");
}

TEST_F(BlobStore, OpenModes)
{
    BlobIndex store(dir(), "blobs");
    // Read and Update need existing files and create none; Append creates both.
    EXPECT_FALSE(store.open(BlobIndex::Read));
    EXPECT_FALSE(store.open(BlobIndex::Update));
    EXPECT_FALSE(FileExists(idx()));
    EXPECT_TRUE(store.open(BlobIndex::Append));
    EXPECT_TRUE(FileExists(idx()));
    EXPECT_TRUE(FileExists(dat()));
    EXPECT_TRUE(store.open(BlobIndex::Read));
    EXPECT_TRUE(store.open(BlobIndex::Closed));
    EXPECT_FALSE(store.open(3));

    // Missing data file: neither file stays open.
    ASSERT_EQ(RemoveFile(dat()), FileResult::Ok);
    // The index still exists, but opening needs both files. Closing succeeds even after this
    // failed open.
    EXPECT_FALSE(store.open(BlobIndex::Read));
    EXPECT_TRUE(store.open(BlobIndex::Closed));
}

} // namespace
