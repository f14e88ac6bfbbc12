// The raw reader's factory as a host finds it in the shared library.
#include <gtest/gtest.h>

#include "quorvel/rawreader.h"
#include "support/sharedlibrary.h"

namespace {

// Only the argument check runs, so no database or runtime directory is needed: a null subtrace is
// refused and reader stays null.
TEST(SharedLibrary, ExportsNewRawReader)
{
    void* library = LoadSharedLibrary(QUORVEL_LIBRARY);
    ASSERT_NE(library, nullptr) << SharedLibraryError();
    using NewRawReaderFn = HRESULT (*)(ISubtrace*, IRawReadable**);
    auto factory = reinterpret_cast<NewRawReaderFn>(FindSymbol(library, "NewRawReader"));
    ASSERT_NE(factory, nullptr);
    IRawReadable* reader = nullptr;
    EXPECT_EQ(factory(nullptr, &reader), E_INVALIDARG);
    EXPECT_EQ(reader, nullptr);
    // Hosts reach the reader through the plain C name; the mangled C++ method must not be visible.
    EXPECT_EQ(FindSymbol(library, "_ZN12DaqRawReader6createEP9ISubtracePP12IRawReadable"), nullptr);
    CloseSharedLibrary(library);
}

} // namespace
