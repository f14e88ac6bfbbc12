/*
 * Covers the string classes, the byte vector, the module functions and the mutex. Owned strings
 * can be resized and copied, while borrowed ones refuse every change tried here. Failed calls are
 * checked for their side effects as well as their codes.
 */
#include <gtest/gtest.h>

#include "zkcom/zkbytevector.h"
#include "zkcom/zkcom.h"
#include "zkcom/zklock.h"
#include "zkcom/zkstr.h"

namespace {

TEST(ZkStr, TextSizesAndInterfaces)
{
    CZkStr none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.Size(), 0);

    CZkStr s("ab");
    ASSERT_EQ(s.SetSize(5, 1), S_OK);
    // The explicit length is needed because the grown part is zero bytes, which would otherwise
    // end the text.
    EXPECT_EQ(std::string(s.Data(), 5), std::string("ab\0\0\0", 5));
    ASSERT_EQ(s.SetSize(1, 1), S_OK);
    EXPECT_EQ(std::string(s.Data(), s.Size()), "a");
    EXPECT_EQ(s.SetSize(-1, 1), E_INVALIDARG);

    CZkStr copy(&s);
    copy.WritableData()[0] = 'z';
    EXPECT_EQ(s, "a");
    EXPECT_EQ(copy, "z");

    // The pointer starts out non-null so that the null afterwards proves the failed query cleared
    // it.
    void* out = &s;
    EXPECT_EQ(s.QueryInterface(IID_IFlexData, &out), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(s.QueryInterface(IID_IZkStr, &out), S_OK);
    EXPECT_EQ(out, static_cast<IZkStr*>(&s));
    // A count back at 0 frees nothing: the string lives on this stack.
    EXPECT_EQ(s.Release(), 0u);
    EXPECT_EQ(s.AddRef(), 1u);
    EXPECT_EQ(s.Release(), 0u);
    EXPECT_EQ(s, "a");
}

TEST(ZkStr, BorrowedTextIsReadOnly)
{
    CZkCStr c("abc");
    EXPECT_EQ(c.Size(), 3);
    EXPECT_EQ(std::string(c.Data(), 3), "abc");
    EXPECT_EQ(c.SetSize(1, 1), E_FAIL);
    EXPECT_EQ(c.WritableData(), nullptr);
    void* out = nullptr;
    EXPECT_EQ(c.QueryInterface(IID_IZkStr, &out), E_FAIL);
    EXPECT_EQ(c.AddRef(), 0u);
}

TEST(ZkByteVector, GrowsExactlyAndKeepsCapacity)
{
    CZkByteVector v;
    ASSERT_EQ(v.Resize(8), S_OK);
    // Kept to show that resizing within the capacity of 8 does not move the storage.
    uint8_t* first = v.Bytes();
    for (int i = 0; i < 8; ++i)
        first[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(v.Resize(4), S_OK);
    ASSERT_EQ(v.Resize(6), S_OK);
    EXPECT_EQ(v.Bytes(), first);
    EXPECT_EQ(v.Capacity(), 8);
    EXPECT_EQ(v.Size(), 6);
    // Growth takes exactly what is asked for: 9 bytes, with the old contents carried over.
    ASSERT_EQ(v.Resize(9), S_OK);
    EXPECT_EQ(v.Capacity(), 9);
    EXPECT_EQ(v.Bytes()[3], 3);
    EXPECT_EQ(v.Resize(-1), E_INVALIDARG);
    EXPECT_EQ(v.Size(), 9);
    ASSERT_EQ(v.Reserve(20), S_OK);
    EXPECT_EQ(v.Size(), 9);
    EXPECT_EQ(v.Capacity(), 20);
    // Size 0 gives the storage back, unlike other shrinking.
    ASSERT_EQ(v.Resize(0), S_OK);
    EXPECT_EQ(v.Bytes(), nullptr);
    EXPECT_EQ(v.Capacity(), 0);
}

TEST(ZkModule, InfoAndHooks)
{
    int32_t out = -5;
    EXPECT_EQ(ZkGetModuleInfo(1, &out), S_OK);
    EXPECT_EQ(out, 378);
    // Reset to a value no call returns here, so an untouched output can be recognised.
    out = -5;
    EXPECT_EQ(ZkGetModuleInfo(2, &out), E_FAIL);
    EXPECT_EQ(out, -5);
    EXPECT_EQ(ZkGetModuleInfo(1, nullptr), E_POINTER);
    EXPECT_EQ(ZkSetQmClassCreator(&out), S_OK);
    ComponentTrace("Unrecognized Type FlexType [%lx]\n", 0x700ul);
}

TEST(ZkModule, MutexReportsReentryAndGoesOn)
{
    ASSERT_NE(ZkModuleLock(), nullptr);
    CZkMutex m;
    const int32_t before = ZkAssertionCount();
    m.Lock();
    // Locking again on the same thread is reported and does not block.
    m.Lock();
    EXPECT_EQ(ZkAssertionCount(), before + 1);
    EXPECT_STREQ(ZkLastAssertionFile(), "zklock");
    // After two unlocks for two locks the mutex is free, so the next lock reports nothing.
    m.Unlock();
    m.Unlock();
    m.Lock();
    m.Unlock();
    EXPECT_EQ(ZkAssertionCount(), before + 1);
}

} // namespace
