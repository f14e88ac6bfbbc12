// The shared library as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quorvel/quorvel.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

// Checks both sides of the export list: the C names a host needs are found, while internal names
// are not. It then uses the found factory to create a database on disk.
TEST(SharedLibrary, ExportsOpenQuorvelAndHidesTheRest)
{
    TempDir temp;
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str());
    void* library = LoadSharedLibrary(QUORVEL_LIBRARY);
    ASSERT_NE(library, nullptr) << SharedLibraryError();

    using OpenQuorvelFn = HRESULT (*)(IUnknown*, IQuorvel**);
    auto open = reinterpret_cast<OpenQuorvelFn>(FindSymbol(library, "OpenQuorvel"));
    ASSERT_NE(open, nullptr);
    using GetModuleInfoFn = HRESULT (*)(int32_t, int32_t*);
    auto moduleInfo = reinterpret_cast<GetModuleInfoFn>(FindSymbol(library, "ZkGetModuleInfo"));
    ASSERT_NE(moduleInfo, nullptr);
    int32_t version = 0;
    EXPECT_EQ(moduleInfo(1, &version), S_OK);
    EXPECT_NE(FindSymbol(library, "ZkSetQmClassCreator"), nullptr);
    // Internals stay inside, the standard library's instantiations included.
    EXPECT_EQ(FindSymbol(library, "ComponentTrace"), nullptr);
    // C++ functions can only be looked up by their mangled names, which encode the parameter
    // types. When such a signature changes, the string here has to change too, because a name that
    // exists nowhere also gives null.
    EXPECT_EQ(FindSymbol(library, "_ZN14QuorvelSession4openEP8IUnknownPP8IQuorvel"), nullptr);
    EXPECT_EQ(FindSymbol(library, "_Z16CreateNamedMutexPKcjPi"), nullptr);
    // The dynamic-data functions come from the library of their own that it
    // loads, not from a copy inside it.
    void* allocator = FindSymbol(library, "vrd_malloc");
    ASSERT_NE(allocator, nullptr);
    const std::string where = SharedLibraryPathOf(allocator);
    EXPECT_NE(where.find("libquorvel_dyndata.so"), std::string::npos) << where;
    EXPECT_EQ(FindSymbol(library, "_ZN3vrd14AppendCellTextERNSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEERK7VarCell"),
              nullptr);

    IQuorvel* session = nullptr;
    ASSERT_EQ(open(nullptr, &session), S_OK);
    const std::string dir = temp.file("db");
    const std::u16string path(dir.begin(), dir.end());
    IQuorvelDatabase* db = nullptr;
    ASSERT_EQ(session->openQuorvelDatabase(u"host", path.c_str(), 0, QUORVEL_OPEN_CREATE, &db), S_OK);
    EXPECT_TRUE(std::filesystem::exists(dir + "/trnm.shm"));
    void* same = nullptr;
    EXPECT_EQ(db->QueryInterface(IID_IQuorvelDatabase, &same), S_OK);
    EXPECT_EQ(same, db);
    // The successful query added a reference to db, so this Release drops that one and the next
    // brings the count to 0.
    db->Release();
    EXPECT_EQ(db->Release(), 0u);
    EXPECT_EQ(session->Release(), 0u);
    EXPECT_EQ(open(nullptr, nullptr), E_INVALIDARG);
    CloseSharedLibrary(library);
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", nullptr);
}

} // namespace
