// The value reader's factory as a host finds it in the shared library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "quorvel/vqtreader.h"

namespace {

TEST(SharedLibrary, ExportsNewVqtReader)
{
    void* library = dlopen(QUORVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using NewVqtReaderFn = HRESULT (*)(ISubtrace*, int32_t, IVqtReadable**);
    auto factory = reinterpret_cast<NewVqtReaderFn>(dlsym(library, "NewVqtReader"));
    ASSERT_NE(factory, nullptr);
    IVqtReadable* reader = nullptr;
    EXPECT_EQ(factory(nullptr, 0, &reader), E_INVALIDARG);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(dlsym(library, "_ZN9ScalerMap9getScalerEP8Subtrace"), nullptr);
    dlclose(library);
}

} // namespace
