#include "database/blobindex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

constexpr char kIndexMagic[4] = {'B', 'L', 'I', 'X'};
constexpr char kDataMagic[4] = {'B', 'L', 'M', 'P'};
constexpr BlobIndexHeader kDefaultHeader = {{'B', 'L', 'I', 'X'}, 8, 12};
// Entries start after the data file's magic; an offset inside it (the 0 of
// a removed record) points at no entry.
constexpr uint64_t kFirstEntry = sizeof kDataMagic;

// An unconvertible directory leaves the path empty, which opens nothing,
// rather than a path relative to the wrong folder.
AString StorePath(const WCHAR16* directory, const char* baseName, const char* extension)
{
    const WCHAR16* dir = directory ? directory : u"";
    auto narrow = Utf16ToMultiByte(dir, WideLength(dir));
    if (!narrow)
        return AString();
    std::string path = narrow->c_str();
    path += '/';
    path += baseName ? baseName : "";
    path += extension;
    return AString(path.c_str(), path.size());
}

std::string PathOf(const AString& path) { return std::string(path.data(), path.size()); }

bool ReadExact(File& file, uint64_t offset, void* buffer, size_t count)
{
    return file.readAt(offset, buffer, count) == static_cast<int64_t>(count);
}

bool WriteExact(File& file, uint64_t offset, const void* buffer, size_t count)
{
    return file.writeAt(offset, buffer, count) == static_cast<int64_t>(count);
}

} // namespace

std::shared_ptr<BlobFiles::Pair> BlobFiles::get(const AString& indexPath, const AString& dataPath, bool create)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair_)
        return pair_;
    auto pair = std::make_shared<Pair>();
    const FileOpenMode mode = create ? FileOpenMode::Create : FileOpenMode::ReadWrite;
    if (pair->index.open(PathOf(indexPath), mode) != FileResult::Ok ||
        pair->data.open(PathOf(dataPath), mode) != FileResult::Ok)
        return nullptr;
    pair_ = pair;
    return pair_;
}

void BlobFiles::drop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    pair_.reset();
}

bool BlobFiles::paths(const WCHAR16* directory, const char* baseName, AString* indexPath, AString* dataPath)
{
    const WCHAR16* dir = directory ? directory : u"";
    const char* base = baseName ? baseName : "";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!havePaths_) {
        indexPath_ = StorePath(directory, baseName, ".idx");
        dataPath_ = StorePath(directory, baseName, ".dat");
        directory_ = dir;
        baseName_ = base;
        havePaths_ = true;
    } else if (directory_ != dir || baseName_ != base) {
        return false;
    }
    *indexPath = indexPath_;
    *dataPath = dataPath_;
    return true;
}

BlobIndex::BlobIndex(const WCHAR16* directory, const char* baseName, BlobFiles* shared)
    : header_(kDefaultHeader), shared_(shared)
{
    if (!shared || !shared->paths(directory, baseName, &indexPath_, &dataPath_)) {
        shared_ = nullptr;
        indexPath_ = StorePath(directory, baseName, ".idx");
        dataPath_ = StorePath(directory, baseName, ".dat");
    }
}

BlobIndex::~BlobIndex()
{
    closeFiles();
    std::free(readBuffer_);
}

void BlobIndex::closeFiles()
{
    indexFile_.close();
    dataFile_.close();
    pair_.reset();
    mode_ = Closed;
}

bool BlobIndex::open(int32_t mode) { return openFiles(mode, true); }

bool BlobIndex::openFiles(int32_t mode, bool readHeader)
{
    if (mode == mode_)
        return true;
    const bool wasClosed = mode_ == Closed;
    closeFiles();
    if (mode == Closed)
        return true;

    FileOpenMode fileMode;
    switch (mode) {
    case Read:
        fileMode = FileOpenMode::Read;
        break;
    case Append:
        fileMode = FileOpenMode::Create;
        break;
    case Update:
        fileMode = FileOpenMode::ReadWrite;
        break;
    default:
        return false;
    }
    if (indexPath_.empty() || dataPath_.empty())
        return false;
    // Files that cannot be shared (missing for a read, or read-only) are
    // opened for this object alone, as the mode asks.
    if (shared_)
        pair_ = shared_->get(indexPath_, dataPath_, mode == Append);
    if (!pair_ && (indexFile_.open(PathOf(indexPath_), fileMode) != FileResult::Ok ||
                   dataFile_.open(PathOf(dataPath_), fileMode) != FileResult::Ok)) {
        closeFiles();
        return false;
    }
    mode_ = mode;
    if (wasClosed) {
        headerRead_ = false;
        if (readHeader)
            this->readHeader();
    }
    return true;
}

void BlobIndex::readHeader()
{
    if (headerRead_)
        return;
    headerRead_ = true;
    // A short file replaces only the bytes it has.
    uint8_t bytes[sizeof(BlobIndexHeader)];
    const int64_t got = indexFile().readAt(0, bytes, sizeof bytes);
    if (got > 0)
        std::memcpy(&header_, bytes, static_cast<size_t>(got));
}

bool BlobIndex::layout(int64_t indexSize, uint64_t* firstRecord) const
{
    if (indexSize < 0 || header_.recordLength == 0)
        return false;
    if (indexSize > 0 && static_cast<uint64_t>(indexSize) < header_.headerLength)
        return false;
    *firstRecord = header_.headerLength;
    return true;
}

BlobData BlobIndex::read(uint32_t record)
{
    const BlobData none = {nullptr, 0};
    if (record == 0 || !open(Read))
        return none;
    uint64_t first;
    const int64_t indexSize = indexFile().size();
    if (!layout(indexSize, &first))
        return none;
    const uint64_t position = first + static_cast<uint64_t>(record - 1) * header_.recordLength;
    uint32_t offset;
    if (position + sizeof offset > static_cast<uint64_t>(indexSize) ||
        !ReadExact(indexFile(), position, &offset, sizeof offset))
        return none;

    const int64_t dataSize = dataFile().size();
    BlobDataEntry entry;
    if (dataSize < 0 || offset < kFirstEntry || offset + sizeof entry > static_cast<uint64_t>(dataSize) ||
        !ReadExact(dataFile(), offset, &entry, sizeof entry) || entry.record != record ||
        entry.size > static_cast<uint64_t>(dataSize) - offset - sizeof entry)
        return none;

    std::free(readBuffer_);
    // Two zero bytes past the blob, so that a text cut off by damage still
    // ends inside the buffer.
    readBuffer_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(entry.size) + 2));
    if (!readBuffer_)
        return none;
    readBuffer_[entry.size] = 0;
    readBuffer_[entry.size + 1] = 0;
    if (!ReadExact(dataFile(), offset + sizeof entry, readBuffer_, entry.size))
        return none;
    return {readBuffer_, entry.size};
}

uint32_t BlobIndex::append(const BlobDescriptor& blob)
{
    outOfSpace_ = false;
    if (!blob.data || blob.size == 0 || !blob.key)
        return 0;
    if (!openFiles(Append, false))
        return 0;
    // A write that fails for want of room says so (the files stay as a torn
    // append leaves them).
    auto appendWrite = [this](File& file, uint64_t offset, const void* buffer, size_t count) {
        if (WriteExact(file, offset, buffer, count))
            return true;
        outOfSpace_ = file.outOfSpace();
        return false;
    };
    std::unique_lock<std::mutex> appending;
    if (pair_)
        appending = std::unique_lock<std::mutex>(pair_->appendMutex);
    // The sizes from the end offsets rather than a stat: a file stat-ed
    // since its last write has its time stamps updated by the next one,
    // which made each append's writes cost twice as much. The position
    // matters to nothing here, every transfer names its offset.
    int64_t indexSize = indexFile().seek(0, SeekFrom::End);
    int64_t dataSize = dataFile().seek(0, SeekFrom::End);
    // Files of the sizes this process's last append left have had no append
    // since (sizes only grow, a torn tail included), so their end and their
    // header are known.
    const bool known = pair_ && indexSize >= 0 && indexSize == pair_->indexSize && dataSize == pair_->dataSize;
    if (!headerRead_ && known) {
        header_ = pair_->header;
        headerRead_ = true;
    }
    readHeader();
    if (!checkHeader())
        return 0;
    uint64_t first;
    if (dataSize < 0 || !layout(indexSize, &first))
        return 0;
    // A data file too short for its magic has lost its start.
    if (dataSize > 0 && static_cast<uint64_t>(dataSize) < kFirstEntry)
        return 0;
    if (dataSize == 0) {
        if (!appendWrite(dataFile(), 0, kDataMagic, sizeof kDataMagic))
            return 0;
        dataSize = sizeof kDataMagic;
    }
    if (indexSize == 0) {
        if (!appendWrite(indexFile(), 0, &header_, sizeof header_))
            return 0;
        indexSize = sizeof header_;
    }

    const uint64_t records = (static_cast<uint64_t>(indexSize) - first) / header_.recordLength;
    if (records >= UINT32_MAX)
        return 0;
    const uint32_t number = static_cast<uint32_t>(records + 1);
    // After the last complete entry: a tail torn by an interrupted append is
    // overwritten, so that the entries keep following one another.
    if (pair_)
        pair_->indexSize = -1;
    uint64_t end = known ? pair_->end
                         : endOfEntries(first, static_cast<uint32_t>(records), static_cast<uint64_t>(dataSize));
    // Only the leftover of this very append is cut off, and only when no
    // record that reads reaches into it: any other bytes past the end
    // (damage, or entries that overlap, so that the last one lies inside an
    // earlier blob) may still be read, so the entry goes after them. Files
    // whose last entry ends the data file never get here.
    if (!known && static_cast<uint64_t>(dataSize) > end) {
        bool torn = true;
        if (static_cast<uint64_t>(dataSize) - end >= sizeof(BlobDataEntry)) {
            BlobDataEntry tail;
            if (!ReadExact(dataFile(), end, &tail, sizeof tail))
                return 0;
            torn = tail.record == number;
        }
        if (!torn || readsPast(first, static_cast<uint32_t>(records), static_cast<uint64_t>(dataSize), end))
            end = static_cast<uint64_t>(dataSize);
    }
    // The entry's offset is a 32-bit field.
    if (end > UINT32_MAX)
        return 0;
    const uint32_t offset = static_cast<uint32_t>(end);
    if (static_cast<uint64_t>(dataSize) > end && !dataFile().resize(end))
        return 0;

    // One write for the whole entry, so that a kill leaves it whole or torn
    // at its end, never a header over bytes of another.
    std::vector<uint8_t> entry(sizeof(BlobDataEntry) + blob.size);
    const BlobDataEntry head = {number, blob.size};
    std::memcpy(entry.data(), &head, sizeof head);
    std::memcpy(entry.data() + sizeof head, blob.data, blob.size);
    if (!appendWrite(dataFile(), offset, entry.data(), entry.size()))
        return 0;
    // The record goes where readers look for it: after an interrupted append
    // it covers the torn tail rather than landing past it.
    const BlobIndexRecord indexRecord = {offset, *blob.key};
    const uint64_t recordAt = first + records * header_.recordLength;
    if (!appendWrite(indexFile(), recordAt, &indexRecord, sizeof indexRecord))
        return 0;
    if (pair_) {
        const uint64_t entryEnd = end + entry.size();
        pair_->indexSize = std::max<int64_t>(indexSize, static_cast<int64_t>(recordAt + sizeof indexRecord));
        pair_->dataSize = std::max<int64_t>(std::min<int64_t>(dataSize, static_cast<int64_t>(end)),
                                            static_cast<int64_t>(entryEnd));
        pair_->end = entryEnd;
        pair_->header = header_;
    }
    return number;
}

uint64_t BlobIndex::endOfEntries(uint64_t firstRecord, uint32_t records, uint64_t dataSize)
{
    // The last record that its entry confirms...
    uint64_t end = kFirstEntry;
    uint32_t last = 0;
    BlobDataEntry entry;
    for (uint32_t n = records; n > 0; --n) {
        BlobIndexRecord record;
        if (!ReadExact(indexFile(), firstRecord + uint64_t(n - 1) * header_.recordLength, &record, sizeof record) ||
            record.dataOffset < kFirstEntry || record.dataOffset + sizeof entry > dataSize ||
            !ReadExact(dataFile(), record.dataOffset, &entry, sizeof entry) || entry.record != n ||
            entry.size > dataSize - record.dataOffset - sizeof entry)
            continue;
        end = record.dataOffset + sizeof entry + entry.size;
        last = n;
        break;
    }
    // ... then the entries of removed records that follow it, whose bytes
    // stay until a rebuild.
    while (end + sizeof entry <= dataSize && ReadExact(dataFile(), end, &entry, sizeof entry) && entry.record > last &&
           entry.record <= records && entry.size <= dataSize - end - sizeof entry) {
        last = entry.record;
        end += sizeof entry + entry.size;
    }
    return end;
}

bool BlobIndex::readsPast(uint64_t firstRecord, uint32_t records, uint64_t dataSize, uint64_t end)
{
    // The index in one read; each record then as read() would take it.
    std::vector<uint8_t> index;
    try {
        index.resize(static_cast<size_t>(records) * header_.recordLength);
    } catch (...) {
        return true;
    }
    if (!index.empty() && !ReadExact(indexFile(), firstRecord, index.data(), index.size()))
        return true;
    for (uint32_t n = 1; n <= records; ++n) {
        uint32_t offset;
        std::memcpy(&offset, index.data() + size_t(n - 1) * header_.recordLength, sizeof offset);
        BlobDataEntry entry;
        const uint64_t at = offset;
        if (at < kFirstEntry || at + sizeof entry > dataSize || !ReadExact(dataFile(), at, &entry, sizeof entry) ||
            entry.record != n || entry.size > dataSize - at - sizeof entry)
            continue;
        if (at + sizeof entry + entry.size > end)
            return true;
    }
    return false;
}

bool BlobIndex::remove(const uint32_t* record)
{
    if (!record || *record == 0 || !open(Update))
        return false;
    uint64_t first;
    const int64_t indexSize = indexFile().size();
    if (!layout(indexSize, &first))
        return false;
    const uint64_t position = first + static_cast<uint64_t>(*record - 1) * header_.recordLength;
    if (position + header_.recordLength > static_cast<uint64_t>(indexSize))
        return false;
    const std::string zeros(header_.recordLength, '\0');
    return WriteExact(indexFile(), position, zeros.data(), zeros.size());
}

void BlobIndex::loadKeys(std::map<uint64_t, uint32_t>& keys)
{
    if (!open(Read))
        return;
    uint64_t first;
    const int64_t indexSize = indexFile().size();
    const int64_t dataSize = dataFile().size();
    if (dataSize < 0 || !layout(indexSize, &first))
        return;
    for (uint64_t n = 1, position = first; position < static_cast<uint64_t>(indexSize) && n <= UINT32_MAX;
         ++n, position += header_.recordLength) {
        BlobIndexRecord indexRecord;
        if (!ReadExact(indexFile(), position, &indexRecord, sizeof indexRecord))
            continue;
        uint32_t confirmed;
        if (indexRecord.dataOffset < kFirstEntry ||
            indexRecord.dataOffset + sizeof confirmed > static_cast<uint64_t>(dataSize) ||
            !ReadExact(dataFile(), indexRecord.dataOffset, &confirmed, sizeof confirmed) || confirmed != n)
            continue;
        const uint64_t key = indexRecord.key;
        keys.emplace(key, static_cast<uint32_t>(n));
    }
}

bool BlobIndex::move(const WCHAR16* directory, const char* baseName)
{
    closeFiles();
    const AString newIndex = StorePath(directory, baseName, ".idx");
    const AString newData = StorePath(directory, baseName, ".dat");
    if (newIndex.empty() || newData.empty())
        return false;
    bool moved = true;
    if (RenameNoReplace(PathOf(indexPath_), PathOf(newIndex)) == FileResult::Ok)
        indexPath_ = newIndex;
    else
        moved = false;
    if (RenameNoReplace(PathOf(dataPath_), PathOf(newData)) == FileResult::Ok)
        dataPath_ = newData;
    else
        moved = false;
    return moved;
}

uint32_t BlobIndex::count()
{
    // Writes go straight to the file, so its size is current.
    const int64_t size = FileSize(PathOf(indexPath_));
    if (size < 0 || header_.recordLength == 0 || static_cast<uint64_t>(size) < header_.headerLength)
        return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(size) - header_.headerLength) / header_.recordLength);
}

uint32_t BlobIndex::totalSize()
{
    uint64_t total = 0;
    for (const AString* path : {&indexPath_, &dataPath_}) {
        const int64_t size = FileSize(PathOf(*path));
        if (size > 0)
            total += static_cast<uint64_t>(size);
    }
    return static_cast<uint32_t>(total);
}

bool BlobIndex::checkHeader()
{
    if (mode_ == Closed)
        open(Read);
    return std::memcmp(header_.magic, kIndexMagic, sizeof kIndexMagic) == 0 &&
           header_.headerLength == kDefaultHeader.headerLength && header_.recordLength == kDefaultHeader.recordLength;
}
