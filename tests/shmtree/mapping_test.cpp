// Pool files shared through real mappings: the same bytes at different
// addresses, in another process, and after a growth that maps them again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shmtree/catalogue.h"
#include "support/tempdir.h"
#include "treecheck.h"

namespace {

// One shared, writable mapping of a whole file.
class FileMap {
public:
    FileMap(const std::string& path, uint64_t bytes)
    {
        // Without O_TRUNC a second map of the same path finds the bytes already there, which the
        // tests below depend on.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        // Sets the file's length before mapping, since touching pages past the end of a file
        // raises SIGBUS. An equal size changes nothing; a larger one keeps the old bytes and adds
        // zeros.
        if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(bytes)) != 0)
            throw std::runtime_error("open " + path);
        base_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap " + path);
        bytes_ = bytes;
    }
    ~FileMap()
    {
        munmap(base_, bytes_);
        close(fd_);
    }
    // A copy would unmap the same range and close the same descriptor twice.
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    void* base() const { return base_; }
    uint64_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    void* base_ = nullptr;
    uint64_t bytes_ = 0;
};

SMTrace TraceRecord(uint64_t id)
{
    SMTrace t{};
    t.traceId = id;
    // Ids 5 and 10 both get key 0, so the name pool has to hold equal keys.
    t.nameKey = static_cast<uint32_t>(id % 5); // shared keys too
    t.nameRecord = static_cast<uint32_t>(id) + 1000;
    return t;
}

// Adds a trace to both trace pools as the catalogue does.
void AddTrace(SMTraceByName& byName, SMTraceByID& byId, uint64_t id)
{
    // The name pool goes first because the slot it hands out is what the id pool stores. That link
    // is an index, not a pointer, so it holds at any mapping address.
    const uint32_t slot = byName.insert(TraceRecord(id)).first.index();
    byId.insert(SMTraceIdPair{id, slot, 0xDEADBEEF});
}

// Every id in both pools, each leading to its record.
bool HasTraces(SMTraceByName& byName, SMTraceByID& byId, uint64_t count)
{
    // Comparing the totals first means the loop below also rules out extra elements.
    if (byName.totalSize() != count || byId.totalSize() != count)
        return false;
    for (uint64_t id = 1; id <= count; ++id) {
        const auto i = byId.find(id);
        if (i == byId.end() || byName.valueAt(i->traceSlot).traceId != id ||
            byName.valueAt(i->traceSlot).nameRecord != id + 1000 || i->padding != 0xDEADBEEF)
            return false;
    }
    // Both pools keep their one tree at index 1, the first slot after nil. CheckPool returns an
    // empty text when it finds nothing wrong.
    return CheckPool(byName, {1}).empty() && CheckPool(byId, {1}).empty();
}

TEST(Mapping, TwoMappingsAtDifferentAddressesShareTheTrees)
{
    TempDir dir;
    FileMap nameA(dir.file("trnm.shm"), SMTraceByName::segmentSize(16));
    FileMap idA(dir.file("tridm.shm"), SMTraceByID::segmentSize(16));
    // Opened while the first pair is still mapped, so the kernel has to place this pair elsewhere.
    FileMap nameB(dir.file("trnm.shm"), nameA.bytes());
    FileMap idB(dir.file("tridm.shm"), idA.bytes());
    ASSERT_NE(nameA.base(), nameB.base());

    SMTraceByName byNameA;
    SMTraceByID byIdA;
    FormatTracePools(&byNameA, nameA.base(), &byIdA, idA.base(), 16);
    for (uint64_t id = 1; id <= 7; ++id)
        AddTrace(byNameA, byIdA, id);

    // The two-argument constructor attaches to a pool already formatted; the form with a third
    // argument would format it afresh.
    SMTraceByName byNameB(nameB.base(), nameB.bytes());
    SMTraceByID byIdB(idB.base(), idB.bytes());
    EXPECT_TRUE(HasTraces(byNameB, byIdB, 7));
    // Written through B and read through A below, so sharing is tried in both directions.
    for (uint64_t id = 8; id <= 14; ++id)
        AddTrace(byNameB, byIdB, id);
    EXPECT_TRUE(HasTraces(byNameA, byIdA, 14));
    EXPECT_EQ(std::memcmp(nameA.base(), nameB.base(), nameA.bytes()), 0);
    EXPECT_TRUE(byNameA.empty() && byIdA.empty()); // 16 slots hold 14 traces
}

TEST(Mapping, GrowthMapsAgainAndKeepsEveryIndex)
{
    TempDir dir;
    SMTraceByName byName;
    SMTraceByID byId;
    {
        // The block ends these mappings before the files grow. Both handles outlive them and must
        // not be used until they are assigned again.
        FileMap name(dir.file("trnm.shm"), SMTraceByName::segmentSize(16));
        FileMap id(dir.file("tridm.shm"), SMTraceByID::segmentSize(16));
        FormatTracePools(&byName, name.base(), &byId, id.base(), 16);
        for (uint64_t i = 1; i <= 14; ++i)
            AddTrace(byName, byId, i);
    }
    // 16 * 1.4142136 is 22.6, cut to 22 slots.
    const uint32_t grown = static_cast<uint32_t>(16 * 1.4142136);
    FileMap name(dir.file("trnm.shm"), SMTraceByName::segmentSize(grown));
    FileMap id(dir.file("tridm.shm"), SMTraceByID::segmentSize(grown));
    // A 24-byte header plus 22 slots: 24 + 22 * 44 = 992 and 24 + 22 * 32 = 728.
    EXPECT_EQ(name.bytes(), 992u);
    EXPECT_EQ(id.bytes(), 728u);
    byName = SMTraceByName(name.base(), name.bytes());
    byId = SMTraceByID(id.base(), id.bytes());
    // Attaching leaves the capacity in the header at 16; resize is what brings slots 16 to 21 into
    // use.
    ASSERT_TRUE(byName.resize(grown));
    ASSERT_TRUE(byId.resize(grown));
    AddTrace(byName, byId, 15);
    // Nil, the head and 14 traces filled slots 0 to 15, so trace 15 gets the first new slot.
    EXPECT_EQ(V(byId.find(uint64_t{15})->traceSlot), 16u);
    EXPECT_TRUE(HasTraces(byName, byId, 15));
}

TEST(Mapping, AnotherProcessSeesAndChangesTheSameTrees)
{
    TempDir dir;
    FileMap name(dir.file("trnm.shm"), SMTraceByName::segmentSize(16));
    FileMap id(dir.file("tridm.shm"), SMTraceByID::segmentSize(16));
    SMTraceByName byName;
    SMTraceByID byId;
    FormatTracePools(&byName, name.base(), &byId, id.base(), 16);
    for (uint64_t i = 1; i <= 5; ++i)
        AddTrace(byName, byId, i);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child maps the files itself, at addresses of its own.
        int status = 1;
        try {
            FileMap n(dir.file("trnm.shm"), name.bytes());
            FileMap d(dir.file("tridm.shm"), id.bytes());
            SMTraceByName cn(n.base(), n.bytes());
            SMTraceByID cd(d.base(), d.bytes());
            if (HasTraces(cn, cd, 5)) {
                for (uint64_t i = 6; i <= 9; ++i)
                    AddTrace(cn, cd, i);
                // Among ids 1 to 9 only 5 has name key 0, so the key finds that trace. It has to
                // leave both pools, or the id pool would point at a freed slot.
                cn.erase(cn.find(uint32_t{0})); // trace 5 (name key 0)
                cd.erase(cd.find(uint64_t{5}));
                status = 0;
            }
        } catch (...) {
        }
        // Leaves without running the destructors of the objects copied from the parent, TempDir
        // among them, and without returning into the test runner.
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 5 from the parent plus 4 from the child, less the erased one.
    EXPECT_EQ(byName.totalSize(), 8u);
    EXPECT_TRUE(byId.find(uint64_t{5}) == byId.end());
    EXPECT_EQ(V(byName.valueAt(byId.find(uint64_t{9})->traceSlot).traceId), 9u);
    EXPECT_EQ(CheckPool(byName, {1}), "");
    EXPECT_EQ(CheckPool(byId, {1}), "");
}

} // namespace
