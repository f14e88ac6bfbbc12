// BlobIndex: the catalogue's store of variable-length data (trace names,
// subtrace attribute sets), a pair of files "<base>.idx" and "<base>.dat" in
// the database directory. A short-lived object: it opens its files as an
// operation needs them and closes them when destroyed, or takes them from
// the BlobFiles that its database object keeps open. No operation raises;
// each answers false, 0 or a null pointer.
//
// Index file, little-endian: the 8-byte BlobIndexHeader, then one
// BlobIndexRecord per blob, numbered from 1; a removed record is all zeros.
// Data file: the magic "BLMP", then per blob a BlobDataEntry and its bytes,
// in append order.
//
// Both files may be damaged: every read is bounded by their real sizes, and a
// header with record length 0, or a non-empty index file shorter than its
// header, makes the store unusable (reads find nothing, appends fail).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/astring.h"
#include "platform/fileops.h"
#include "quorvel/com.h"

static_assert(std::endian::native == std::endian::little, "the store's records are little-endian");

#pragma pack(push, 1)
struct BlobIndexHeader {
    char magic[4];
    uint16_t headerLength;
    uint16_t recordLength;
};
struct BlobIndexRecord {
    uint32_t dataOffset;
    uint64_t key;
};
struct BlobDataEntry {
    uint32_t record;
    uint32_t size;
};
#pragma pack(pop)
static_assert(sizeof(BlobIndexHeader) == 8);
static_assert(offsetof(BlobIndexHeader, headerLength) == 4 && offsetof(BlobIndexHeader, recordLength) == 6);
static_assert(sizeof(BlobIndexRecord) == 12 && offsetof(BlobIndexRecord, key) == 4);
static_assert(sizeof(BlobDataEntry) == 8 && offsetof(BlobDataEntry, size) == 4);

struct BlobData {
    const void* data;
    uint32_t size;
};

struct BlobDescriptor {
    const void* data;
    uint32_t size;
    const uint64_t* key;
};

// The two files of one store, kept open across operations by a database
// object so that an operation neither opens nor closes them, and what its
// last append left, so that the next one skips the search for the end when
// no other writer came between. Threads share it; a pair stays open while
// an operation still uses it. Dropped before the store's files are replaced
// or removed (Windows cannot delete an open file).
class BlobFiles {
public:
    struct Pair {
        File index;
        File data;
        // Under the database's mutex, appends of this process also take this
        // one: the sizes after the last append, where its entry ended, and
        // the index header it found sound.
        std::mutex appendMutex;
        int64_t indexSize = -1;
        int64_t dataSize = -1;
        uint64_t end = 0;
        BlobIndexHeader header{};
    };

    // The open pair, opened when there is none (created when create is set);
    // null when the files cannot be opened for writing.
    std::shared_ptr<Pair> get(const AString& indexPath, const AString& dataPath, bool create);
    void drop();
    // The store's two paths, converted once: the files are those of the
    // directory and base name given first, and false for any other.
    bool paths(const WCHAR16* directory, const char* baseName, AString* indexPath, AString* dataPath);

private:
    std::mutex mutex_;
    std::shared_ptr<Pair> pair_;
    bool havePaths_ = false;
    std::u16string directory_;
    std::string baseName_;
    AString indexPath_;
    AString dataPath_;
};

class BlobIndex {
public:
    enum Mode : int32_t { Closed = 0, Read = 1, Append = 2, Update = 4 };

    // With shared files, the store's files are taken from them instead of
    // opened for this object alone.
    BlobIndex(const WCHAR16* directory, const char* baseName, BlobFiles* shared = nullptr);
    virtual ~BlobIndex();
    BlobIndex(const BlobIndex&) = delete;
    BlobIndex& operator=(const BlobIndex&) = delete;

    bool open(int32_t mode);
    // The bytes stay valid until the next read or the object's end.
    BlobData read(uint32_t record);
    uint32_t append(const BlobDescriptor& blob);
    // Whether the last append failed for want of room on the disk.
    bool outOfSpace() const { return outOfSpace_; }
    bool remove(const uint32_t* record);
    // Each key maps to the lowest record that holds it.
    void loadKeys(std::map<uint64_t, uint32_t>& keys);
    // Renames both files; fails for a file whose new name exists.
    bool move(const WCHAR16* directory, const char* baseName);
    // Index records, removed ones included.
    uint32_t count();
    // Both files' sizes together, as a 32-bit count.
    uint32_t totalSize();
    bool checkHeader();

    const AString& indexPath() const { return indexPath_; }
    const AString& dataPath() const { return dataPath_; }

protected:
    // The read buffer, with room for a zero unit past its end.
    uint8_t* readBuffer() const { return readBuffer_; }

private:
    void closeFiles();
    // Opens the files as open does; the header is read now only when
    // readHeader is set, else by the first readHeader() that follows.
    bool openFiles(int32_t mode, bool readHeader);
    void readHeader();
    // The records' place in the index file, or false for a damaged store.
    bool layout(int64_t indexSize, uint64_t* firstRecord) const;
    // Where the last complete entry of the first `records` records ends in
    // the data file; the magic's end when there is none.
    uint64_t endOfEntries(uint64_t firstRecord, uint32_t records, uint64_t dataSize);
    // Whether a record of the first `records` that reads has bytes past end;
    // true as well when the index cannot be read.
    bool readsPast(uint64_t firstRecord, uint32_t records, uint64_t dataSize, uint64_t end);

    AString indexPath_;
    AString dataPath_;
    File& indexFile() { return pair_ ? pair_->index : indexFile_; }
    File& dataFile() { return pair_ ? pair_->data : dataFile_; }

    File indexFile_;
    File dataFile_;
    BlobIndexHeader header_;
    int32_t mode_ = Closed;
    bool headerRead_ = false;
    bool outOfSpace_ = false;
    uint8_t* readBuffer_ = nullptr;
    BlobFiles* shared_;
    std::shared_ptr<BlobFiles::Pair> pair_;
};
