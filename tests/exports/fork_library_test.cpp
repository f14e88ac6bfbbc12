// A host process that forks while it has a database open: the child's
// OpenQuorvel answers a session of the child's own, whose databases are the
// child's, and the parent goes on with its own objects. Linux only (fork).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/daqwriter.h"
#include "quorvel/quorvel.h"
#include "quorvel/rawreader.h"
#include "quorvel/subtrace.h"
#include "support/childprocess.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

constexpr int32_t kReadWriteCreate = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE;

class Fork : public ::testing::Test {
protected:
    void SetUp() override
    {
        library = LoadSharedLibrary(QUORVEL_LIBRARY);
        ASSERT_NE(library, nullptr) << SharedLibraryError();
        open = reinterpret_cast<decltype(&OpenQuorvel)>(FindSymbol(library, "OpenQuorvel"));
        newScaled = reinterpret_cast<decltype(&NewDAQScaledWriter)>(FindSymbol(library, "NewDAQScaledWriter"));
        newReader = reinterpret_cast<decltype(&NewRawReader)>(FindSymbol(library, "NewRawReader"));
        ASSERT_TRUE(open && newScaled && newReader);
    }
    void TearDown() override { CloseSharedLibrary(library); }

    IQuorvelDatabase* openDatabase(IQuorvel* session) const
    {
        const std::string dir = temp.file("db");
        const std::u16string path(dir.begin(), dir.end());
        IQuorvelDatabase* db = nullptr;
        return session->openQuorvelDatabase(u"host", path.c_str(), 0, kReadWriteCreate, &db) == S_OK ? db : nullptr;
    }

    // A scaled writer of one channel on a new subtrace of trace; null on
    // failure.
    IDAQWriter* newWriter(ITrace* trace, ISubtrace** subtrace, uint64_t* id = nullptr) const
    {
        char a[] = "level", m[] = "m";
        char* names[] = {a};
        char* units[] = {m};
        double times[] = {1e-6};
        float mins[] = {0}, maxs[] = {10};
        IDAQWriter* w = nullptr;
        if (trace->newSubtrace(subtrace, id) != S_OK ||
            newScaled(*subtrace, 1, names, units, QorTime{3700000000.0, 0}, 0.01, times, mins, maxs, 0, 0, 0,
                      QorTime{0, 0}, nullptr, nullptr, nullptr, &w) != S_OK)
            return nullptr;
        return w;
    }

    // Scans first .. first + n - 1, one a call; false at the first refusal.
    static bool log(IDAQWriter* w, uint32_t first, uint32_t n)
    {
        for (uint32_t i = first; i < first + n; ++i) {
            const float value = static_cast<float>(i);
            if (w->write(&value, 4) != S_OK)
                return false;
        }
        return true;
    }

    // Every scan of the subtrace, in order.
    std::vector<float> readBack(ISubtrace* s) const
    {
        std::vector<float> out;
        IRawReadable* reader = nullptr;
        if (newReader(s, &reader) != S_OK)
            return out;
        std::vector<float> buf(4096);
        uint32_t n = 0;
        while (reader->read(buf.data(), uint32_t(buf.size() * 4), 0, &n) == S_OK)
            out.insert(out.end(), buf.begin(), buf.begin() + n / 4);
        reader->Release();
        return out;
    }

    static std::vector<float> Range(uint32_t n)
    {
        std::vector<float> out;
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(static_cast<float>(i));
        return out;
    }

    TempDir temp;
    ScopedEnv runtime{"QUORVEL_RUNTIME_DIR", temp.file("rt").c_str()};
    void* library = nullptr;
    decltype(&OpenQuorvel) open = nullptr;
    decltype(&NewDAQScaledWriter) newScaled = nullptr;
    decltype(&NewRawReader) newReader = nullptr;
};

TEST_F(Fork, AChildGetsASessionAndDatabaseOfItsOwnAndItsParentGoesOn)
{
    IQuorvel* session = nullptr;
    ASSERT_EQ(open(nullptr, &session), S_OK);
    IQuorvelDatabase* db = openDatabase(session);
    ASSERT_NE(db, nullptr);
    ITrace* trace = nullptr;
    ASSERT_EQ(db->openTrace(u"parent", kReadWriteCreate, nullptr, &trace), S_OK);
    ISubtrace* subtrace = nullptr;
    IDAQWriter* writer = newWriter(trace, &subtrace);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(log(writer, 0, 700));

    // The child logs across pages and data files' pages of its own and
    // reads them back, while the parent's writer holds its page.
    ChildProcess child([&](ChildProcess& self) {
        IQuorvel* mine = nullptr;
        if (open(nullptr, &mine) != S_OK)
            return 1;
        if (mine == session)
            return 2;
        IQuorvelDatabase* its = openDatabase(mine);
        if (!its || its == db)
            return 3;
        ITrace* t = nullptr;
        ISubtrace* s = nullptr;
        if (its->openTrace(u"child", kReadWriteCreate, nullptr, &t) != S_OK)
            return 4;
        uint64_t id = 0;
        IDAQWriter* w = newWriter(t, &s, &id);
        if (!w || !log(w, 0, 2500))
            return 5;
        if (readBack(s) != Range(2500))
            return 6;
        for (const char digit : std::to_string(id))
            self.tell(digit);
        self.tell();
        w->Release();
        s->Release();
        t->Release();
        its->Release();
        mine->Release();
        return 0;
    });
    std::string id;
    for (char c = child.listen(); c != 'x' && c != 0; c = child.listen())
        id += c;
    EXPECT_EQ(child.wait(), 0);
    ASSERT_FALSE(id.empty());

    // The parent's objects go on, and the child's scans are in the database.
    EXPECT_TRUE(log(writer, 700, 1300));
    EXPECT_EQ(readBack(subtrace), Range(2000));
    ITrace* childTrace = nullptr;
    ASSERT_EQ(db->openTrace(u"child", QUORVEL_OPEN_READ, nullptr, &childTrace), S_OK);
    ISubtrace* childSubtrace = nullptr;
    ASSERT_EQ(childTrace->openSubtrace(std::stoull(id), &childSubtrace), S_OK);
    EXPECT_EQ(readBack(childSubtrace), Range(2500));
    childSubtrace->Release();
    childTrace->Release();

    // Another process that opens the database now finds both traces whole:
    // the parent is still its user, so nothing is checked or rebuilt.
    ChildProcess next([&](ChildProcess&) {
        IQuorvel* mine = nullptr;
        if (open(nullptr, &mine) != S_OK || mine == session)
            return 1;
        IQuorvelDatabase* its = openDatabase(mine);
        if (!its)
            return 2;
        ITrace* t = nullptr;
        if (its->openTrace(u"parent", QUORVEL_OPEN_READ, nullptr, &t) != S_OK)
            return 3;
        t->Release();
        its->Release();
        mine->Release();
        return 0;
    });
    EXPECT_EQ(next.wait(), 0);

    EXPECT_EQ(writer->Release(), 0u);
    EXPECT_EQ(subtrace->Release(), 0u);
    EXPECT_EQ(trace->Release(), 0u);
    EXPECT_EQ(db->Release(), 0u);
    EXPECT_EQ(session->Release(), 0u);
}

} // namespace
