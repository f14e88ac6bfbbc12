// The blob store on damaged files: "blobs.idx" and "blobs.dat" as the input
// gives them, read record by record, as text, by their keys, then appended
// to and removed from.
//
// Input: bytes 0-1 the length of the index file (little-endian, cut to what
// is there), its bytes, then the data file's bytes. The last byte also picks
// the record that is removed.
//
// Promises checked: a blob read lies inside the data file, after its entry,
// and holds the bytes there; a text read ends inside its blob; every record
// read and every key lies in the index (its torn last record included); a blob that append accepts reads back
// under its number and its key, and the reads that worked before still give
// the same bytes; a removed record reads as none.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "database/blobindex.h"
#include "database/stringindex.h"
#include "fuzzcheck.h"
#include "platform/text.h"

namespace {

// Made once and never destroyed: the exit handler that removes it runs after
// every static destructor.
const std::string& Folder()
{
    static const std::string* folder = [] {
        char pattern[] = "/tmp/quorvel-fuzz-blobstore-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern));
        std::atexit([] { std::filesystem::remove_all(Folder()); });
        return new std::string(pattern);
    }();
    return *folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

// Reads every record up to one past the count; the bytes of those found.
std::map<uint32_t, std::vector<uint8_t>> ReadAll(BlobIndex& store, const std::vector<uint8_t>& dat)
{
    std::map<uint32_t, std::vector<uint8_t>> found;
    const uint32_t count = store.count();
    for (uint32_t r = 0; r <= count + 1 && r < 4096; ++r) {
        const BlobData blob = store.read(r);
        if (!blob.data) {
            FUZZ_CHECK(blob.size == 0);
            continue;
        }
        // A torn last record still names its blob when its offset survived.
        FUZZ_CHECK(r >= 1 && r <= count + 1);
        // After the magic and the blob's 8-byte entry.
        FUZZ_CHECK(dat.size() >= 12 && blob.size <= dat.size() - 12);
        const auto* bytes = static_cast<const uint8_t*>(blob.data);
        found[r] = std::vector<uint8_t>(bytes, bytes + blob.size);
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t idxSize = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    const uint8_t* idx = data + 2;
    const std::vector<uint8_t> dat(idx + idxSize, data + size);
    const std::string& dir = Folder();
    Put(dir + "/blobs.idx", idx, idxSize);
    Put(dir + "/blobs.dat", dat.data(), dat.size());
    const std::u16string wide(dir.begin(), dir.end());

    std::map<uint32_t, std::vector<uint8_t>> before;
    std::map<uint64_t, uint32_t> keys;
    {
        StringIndex store(wide.c_str(), "blobs");
        before = ReadAll(store, dat);
        for (const auto& [record, bytes] : before) {
            // The bytes of the data file, somewhere after an entry that names
            // the record.
            bool inFile = false;
            for (size_t at = 4; !inFile && at + 8 + bytes.size() <= dat.size(); ++at) {
                uint32_t named, length;
                std::memcpy(&named, dat.data() + at, 4);
                std::memcpy(&length, dat.data() + at + 4, 4);
                inFile = named == record && length == bytes.size() &&
                         std::equal(bytes.begin(), bytes.end(), dat.begin() + long(at) + 8);
            }
            FUZZ_CHECK(inFile);
            const WCHAR16* text = store.getString(record);
            FUZZ_CHECK(text != nullptr && WideLength(text) * 2 <= bytes.size());
        }
        store.loadKeys(keys);
        const uint32_t count = store.count();
        for (const auto& [key, record] : keys)
            FUZZ_CHECK(record >= 1 && record <= count + 1); // a torn last record included
    }

    {
        StringIndex store(wide.c_str(), "blobs");
        const uint64_t key = 0x5EED0000ull + size;
        const uint32_t number = store.addString(u"fuzz", &key);
        if (number == 0)
            return 0;
        StringIndex again(wide.c_str(), "blobs");
        const WCHAR16* text = again.getString(number);
        FUZZ_CHECK(std::u16string(text) == u"fuzz");
        std::map<uint64_t, uint32_t> now;
        again.loadKeys(now);
        FUZZ_CHECK(now.count(key) == 1);
        FUZZ_CHECK(keys.count(key) ? now[key] == keys[key] : now[key] == number);
        // What read before reads the same, the new record aside.
        std::ifstream in(dir + "/blobs.dat", std::ios::binary);
        const std::vector<uint8_t> grown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto after = ReadAll(again, grown);
        for (const auto& [record, bytes] : before)
            if (record != number)
                FUZZ_CHECK(after.count(record) && after.at(record) == bytes);

        const uint32_t gone = 1 + data[size - 1] % (again.count() + 1);
        if (again.remove(&gone))
            FUZZ_CHECK(again.read(gone).data == nullptr);
    }
    return 0;
}
