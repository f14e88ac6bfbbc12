// The trace service's factory as the networking framework finds it in the
// shared library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quorvel/quorvel.h"
#include "quorvel/vexaltrace.h"
#include "support/scopedenv.h"
#include "support/sharedlibrary.h"
#include "support/tempdir.h"

namespace {

TEST(SharedLibrary, ExportsNewVexalTraceHS)
{
    TempDir temp;
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", temp.file("rt").c_str());
    void* library = LoadSharedLibrary(QUORVEL_LIBRARY);
    ASSERT_NE(library, nullptr) << SharedLibraryError();
    using NewVexalTraceHSFn = HRESULT (*)(uint32_t, const WCHAR16*, const WCHAR16*, const WCHAR16*, IVexalTrace**);
    auto factory = reinterpret_cast<NewVexalTraceHSFn>(FindSymbol(library, "NewVexalTraceHS"));
    ASSERT_NE(factory, nullptr);
    using OpenQuorvelFn = HRESULT (*)(IUnknown*, IQuorvel**);
    // Needed only to create the database that the factory is then pointed at by its path.
    auto open = reinterpret_cast<OpenQuorvelFn>(FindSymbol(library, "OpenQuorvel"));
    ASSERT_NE(open, nullptr);

    IQuorvel* session = nullptr;
    ASSERT_EQ(open(nullptr, &session), S_OK);
    const std::string dir = temp.file("db");
    const std::u16string path(dir.begin(), dir.end());
    IQuorvelDatabase* db = nullptr;
    // Created but left without a trace, so the address "Boiler 3,a" names something that is not
    // there. That separates the two errors below: a null address is a bad argument, while a
    // readable one without a match is not found.
    ASSERT_EQ(session->openQuorvelDatabase(u"host", path.c_str(), 0, QUORVEL_OPEN_CREATE, &db), S_OK);

    IVexalTrace* trace = nullptr;
    EXPECT_EQ(factory(0, nullptr, u"host", path.c_str(), &trace), E_INVALIDARG);
    EXPECT_EQ(factory(0, u"Boiler 3,a", u"host", path.c_str(), &trace), QUORVEL_E_NOTFOUND);
    EXPECT_EQ(trace, nullptr);
    EXPECT_EQ(FindSymbol(library, "_ZN12VexalTraceHS6createEPKDsS1_S1_PP11IVexalTrace"), nullptr);

    // The factory calls failed, so they must not have left a reference on db. Both objects have to
    // be gone before the library that holds their code is closed.
    EXPECT_EQ(db->Release(), 0u);
    EXPECT_EQ(session->Release(), 0u);
    CloseSharedLibrary(library);
    SetTestEnvironment("QUORVEL_RUNTIME_DIR", nullptr);
}

} // namespace
