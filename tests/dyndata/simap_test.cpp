/*
 * Checks the string-keyed map and the allocator beside it: lookup ignores letter case, an absent
 * key gives -1, a repeated insert replaces the value, and a copy outlives changes to its source
 * and the source itself.
 */
#include <gtest/gtest.h>

#include "dyndata/rurevuz.h"

namespace {

struct Name : AString_Base {
    explicit Name(const char* t) : text(t) {}
    const char* c_str() const override { return text; }
    const char* text;
};

TEST(SIMap, InsertFindCopyDestroy)
{
    SIMAP m = SIMapCreate();
    Name a("Alpha"), b("beta"), missing("gamma"), upper("ALPHA");
    SIMapInsert(m, &a, 3);
    SIMapInsert(m, &b, 7);
    EXPECT_EQ(SIMapFind(m, &a), 3);
    EXPECT_EQ(SIMapFind(m, &upper), 3);
    EXPECT_EQ(SIMapFind(m, &missing), -1);
    SIMAP c = SIMapCopy(m);
    SIMapInsert(m, &a, 9);
    EXPECT_EQ(SIMapFind(m, &a), 9);
    EXPECT_EQ(SIMapFind(c, &a), 3);
    SIMapDestroy(m);
    EXPECT_EQ(SIMapFind(c, &b), 7);
    SIMapDestroy(c);
}

TEST(VrdMalloc, AllocatesAndFrees)
{
    // Even a request for zero bytes has to give a pointer.
    void* p = vrd_malloc(0);
    ASSERT_NE(p, nullptr);
    vrd_free(p);
    vrd_free(nullptr);
}

} // namespace
