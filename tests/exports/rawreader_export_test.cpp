// The raw reader's factory as a host finds it in the shared library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "quorvel/rawreader.h"

namespace {

TEST(SharedLibrary, ExportsNewRawReader)
{
    void* library = dlopen(QUORVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using NewRawReaderFn = HRESULT (*)(ISubtrace*, IRawReadable**);
    auto factory = reinterpret_cast<NewRawReaderFn>(dlsym(library, "NewRawReader"));
    ASSERT_NE(factory, nullptr);
    IRawReadable* reader = nullptr;
    EXPECT_EQ(factory(nullptr, &reader), E_INVALIDARG);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(dlsym(library, "_ZN12DaqRawReader6createEP9ISubtracePP12IRawReadable"), nullptr);
    dlclose(library);
}

} // namespace
