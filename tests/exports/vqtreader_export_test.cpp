// The value reader's factory as a host finds it in the shared library.
#include <gtest/gtest.h>

#include "quorvel/vqtreader.h"
#include "support/sharedlibrary.h"

namespace {

TEST(SharedLibrary, ExportsNewVqtReader)
{
    void* library = LoadSharedLibrary(QUORVEL_LIBRARY);
    ASSERT_NE(library, nullptr) << SharedLibraryError();
    using NewVqtReaderFn = HRESULT (*)(ISubtrace*, int32_t, IVqtReadable**);
    auto factory = reinterpret_cast<NewVqtReaderFn>(FindSymbol(library, "NewVqtReader"));
    ASSERT_NE(factory, nullptr);
    IVqtReadable* reader = nullptr;
    EXPECT_EQ(factory(nullptr, 0, &reader), E_INVALIDARG);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(FindSymbol(library, "_ZN9ScalerMap9getScalerEP8Subtrace"), nullptr);
    CloseSharedLibrary(library);
}

} // namespace
