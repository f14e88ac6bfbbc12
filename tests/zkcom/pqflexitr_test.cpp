/*
 * Exercises the iterators a container hands out over its elements, cluster members and attributes.
 * A test fills a container directly or through Load with hand-built entry bytes, opens a view with
 * Iterator, moves it with Skip or Reset, and reads or writes through that view as if it were the
 * value itself. The rules checked are that a refused Skip leaves the position alone, that writes
 * land in the container, and that a view notices when its container changes or goes away. Expected
 * bytes come from Ent, so length words and padding are compared too.
 */
#include <gtest/gtest.h>

#include "zktestutil.h"

namespace {

// The ASSERT returns from this helper only, so after a failed load the calling test records the
// failure and still goes on.
void Load(CPqFlex& f, const Bytes& entry)
{
    TestBlob blob;
    blob.units.assign(entry.begin(), entry.end());
    ASSERT_EQ(f.Unflatten(&blob), S_OK);
}

// Owns the iterator reference for the scope of a test. Creation can fail and still hand out an
// object, so the result is kept in created and the destructor releases whatever pointer came back.
struct Iterator {
    IFlexDataItr* it = nullptr;
    HRESULT created;
    Iterator(IFlexData* f, bool attributes)
    {
        IFlexData* out = nullptr;
        created = attributes ? f->CreateAttributeIterator(&out) : f->CreateElementIterator(&out);
        it = static_cast<IFlexDataItr*>(out);
    }
    ~Iterator()
    {
        if (it)
            it->Release();
    }
    IFlexDataItr* operator->() const { return it; }
};

// Builds a one-dimensional string array entry: array header, element type entry, element count,
// then the element data back to back.
Bytes StringArray(std::initializer_list<const char*> texts)
{
    Bytes data;
    for (const char* t : texts)
        data = data + Str(t);
    return Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexString)) + I32(static_cast<int32_t>(texts.size())) + data);
}

TEST(FlexIterator, FixedSizeElements)
{
    CPqFlex f;
    const uint8_t bytes[3] = {1, 2, 3};
    const int32_t dims[1] = {3};
    ASSERT_EQ(f.SetScalarArray(FlexU8, 1, dims, 3, bytes, 0, 0), S_OK);
    Iterator i(&f, false);
    ASSERT_EQ(i.created, S_OK);
    EXPECT_EQ(I32Of(i.it), 1);
    // Skip is relative: from index 0 a step of 2 reaches the value 3. One more would be index 3 of
    // 3 elements, so it fails and the position stays.
    EXPECT_EQ(i->Skip(2), S_OK);
    EXPECT_EQ(I32Of(i.it), 3);
    EXPECT_EQ(i->Skip(1), E_FAIL);
    EXPECT_EQ(I32Of(i.it), 3);
    EXPECT_EQ(i->Skip(-1), S_OK);
    EXPECT_EQ(I32Of(i.it), 2);
    // From index 1 a step of -2 would give index -1.
    EXPECT_EQ(i->Skip(-2), E_FAIL);

    // Writes go into the container; a type change of an element is refused.
    ASSERT_EQ(static_cast<CPqFlex*>(i.it)->SetUI8(9), S_OK);
    // The elements share one type entry, so a single one cannot turn into an F64.
    EXPECT_EQ(i->SetF64(1.0), E_FAIL);
    uint8_t copy[3] = {};
    ASSERT_EQ(f.GetScalarArray(FlexU8, 3, copy, 0, 0), S_OK);
    EXPECT_EQ(copy[1], 9);

    // An element on its own: its type entry, its byte and a pad byte.
    EXPECT_EQ(Written(i.it), Ent(U16(FlexU8) + Raw({9, 0})));
    MemoryStream s;
    ASSERT_EQ(i->Write(&s), S_OK);
    CPqFlex back;
    ASSERT_EQ(back.Read(&s), S_OK);
    EXPECT_EQ(I32Of(&back), 9);
    CPqFlex whole;
    ASSERT_EQ(i->GetFlexData(&whole), S_OK);
    EXPECT_EQ(I32Of(&whole), 9);
}

TEST(FlexIterator, VariableSizeElementsAndMembers)
{
    CPqFlex f;
    Load(f, StringArray({"a", "bcd", "ef"}));
    Iterator i(&f, false);
    ASSERT_EQ(i.created, S_OK);
    EXPECT_EQ(StringOf(i.it), "a");
    ASSERT_EQ(i->Skip(1), S_OK);
    EXPECT_EQ(StringOf(i.it), "bcd");
    ASSERT_EQ(i->Skip(1), S_OK);
    EXPECT_EQ(StringOf(i.it), "ef");
    ASSERT_EQ(i->Skip(-2), S_OK);
    EXPECT_EQ(StringOf(i.it), "a");
    EXPECT_EQ(i->Skip(-1), E_FAIL);
    EXPECT_EQ(StringOf(i.it), "a");

    // Growing one string in place moves the elements behind it.
    Iterator last(&f, false);
    // The second iterator stands on index 2 before the text at index 0 grows. A remembered byte
    // offset would then point into the wrong element.
    ASSERT_EQ(last->Skip(2), S_OK);
    CZkCStr longer("a string that needs more room");
    ASSERT_EQ(i->SetString(&longer), S_OK);
    EXPECT_EQ(StringOf(last.it), "ef");
    EXPECT_EQ(Written(&f), StringArray({"a string that needs more room", "bcd", "ef"}));
    ASSERT_EQ(last->Skip(-1), S_OK);
    EXPECT_EQ(StringOf(last.it), "bcd");

    CPqFlex cluster;
    // The U8 member takes two bytes with its pad, so the I32 starts at offset 2 of the cluster's
    // data and stepping must use a different size per member.
    Load(cluster, Ent(U16(FlexCluster) + U16(2) + Ent(U16(FlexU8)) + Ent(U16(FlexI32)) + Raw({5, 0}) + I32(7)));
    EXPECT_EQ(cluster.GetNumElements(), 2);
    Iterator m(&cluster, false);
    ASSERT_EQ(m.created, S_OK);
    EXPECT_EQ(I32Of(m.it), 5);
    ASSERT_EQ(m->Skip(1), S_OK);
    EXPECT_EQ(m->GetType(), FlexI32);
    EXPECT_EQ(I32Of(m.it), 7);
    ASSERT_EQ(m->Skip(-1), S_OK);
    EXPECT_EQ(I32Of(m.it), 5);
}

TEST(FlexIterator, ArraysOfArrays)
{
    const Bytes inner = Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexU8)));
    CPqFlex f;
    // After the outer count 2 come an element of count 2 with bytes 1 and 2, and an element of
    // count 1 with byte 3 and a pad, so the elements differ in size.
    Load(f, Ent(U16(FlexArray) + U16(1) + inner + I32(2) + I32(2) + Raw({1, 2}) + I32(1) + Raw({3, 0})));
    Iterator outer(&f, false);
    ASSERT_EQ(outer.created, S_OK);
    ASSERT_EQ(outer->Skip(1), S_OK);
    EXPECT_EQ(outer->GetNumElements(), 1);
    // An iterator standing on an array serves as the container for a further iterator.
    Iterator second(outer.it, false);
    ASSERT_EQ(second.created, S_OK);
    EXPECT_EQ(I32Of(second.it), 3);
    ASSERT_EQ(outer->Skip(-1), S_OK);
    Iterator first(outer.it, false);
    ASSERT_EQ(first->Skip(1), S_OK);
    EXPECT_EQ(I32Of(first.it), 2);
    // An element array on its own is a whole entry.
    EXPECT_EQ(Written(outer.it), Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexU8)) + I32(2) + Raw({1, 2})));
}

TEST(FlexIterator, ElementsThatAreContainers)
{
    CPqFlex one(1), two(2);
    CPqFlex gain;
    gain.SetF64(0.5);
    CZkCStr name("gain");
    ASSERT_EQ(two.SetAttribute(&name, &gain), S_OK);
    IFlexData* items[2] = {&one, &two};
    const int32_t dims[1] = {2};
    CPqFlex f;
    ASSERT_EQ(f.SetFlexArray(1, dims, items, 0), S_OK);
    Iterator i(&f, false);
    ASSERT_EQ(i.created, S_OK);
    IFlexData* out = nullptr;
    // A missing attribute answers S_FALSE together with an object that reads as 0, and that object
    // has to be released as well.
    EXPECT_EQ(i->GetAttribute(&name, &out), S_FALSE);
    EXPECT_EQ(I32Of(out), 0);
    out->Release();
    ASSERT_EQ(i->Skip(1), S_OK);
    ASSERT_EQ(i->GetAttribute(&name, &out), S_OK);
    double d = 0;
    EXPECT_EQ(out->GetF64(&d), S_OK);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(NameOf(out), "gain");
    out->Release();
    CPqFlex copy;
    ASSERT_EQ(i->GetFlexData(&copy), S_OK);
    // Copying the element keeps its FlexFlexData type instead of taking on the type of the
    // container inside it.
    EXPECT_EQ(copy.GetType(), FlexFlexData);
}

TEST(FlexIterator, EmptyAndScalarContainersHaveNoItem)
{
    struct Case {
        const char* what;
        Bytes entry;
    } cases[] = {
        {"scalar", Ent(U16(FlexI32) + I32(1))},
        {"zero-length array", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexString)) + I32(0))},
        {"cluster of no members", Ent(U16(FlexCluster) + U16(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPqFlex f;
        Load(f, c.entry);
        Iterator i(&f, false);
        EXPECT_EQ(i.created, E_FAIL);
        // The failure still comes with an object, which the caller owns and must release.
        ASSERT_NE(i.it, nullptr);
        int32_t v = 0;
        EXPECT_EQ(i->GetI32(&v), E_FAIL);
        // Skip(0) succeeds when there is a current item, so its failure here shows that there is
        // none.
        EXPECT_EQ(i->Skip(0), E_FAIL);
        EXPECT_EQ(i->Reset(), E_FAIL);
        EXPECT_EQ(i->SetI32(1), E_FAIL);
    }
    CPqFlex plain(3);
    Iterator a(&plain, true);
    EXPECT_EQ(a.created, E_FAIL);
    ASSERT_NE(a.it, nullptr);
}

TEST(FlexIterator, ContainerChangesUnderneath)
{
    CPqFlex f;
    Load(f, StringArray({"x", "yy"}));
    Iterator i(&f, false);
    ASSERT_EQ(i->Skip(1), S_OK);
    CPqFlex v(3);
    CZkCStr name("n");
    ASSERT_EQ(f.SetAttribute(&name, &v), S_OK); // bytes inserted before everything
    EXPECT_EQ(StringOf(i.it), "yy");
    ASSERT_EQ(i->Skip(-1), S_OK);
    EXPECT_EQ(StringOf(i.it), "x");

    ASSERT_EQ(f.SetI32(4), S_OK); // the array is gone
    int32_t out = 0;
    EXPECT_EQ(i->GetI32(&out), E_FAIL);
    EXPECT_EQ(i->Skip(1), E_FAIL);
    EXPECT_EQ(i->Reset(), E_FAIL);

    // A heap object, because the test drops the creating reference while j still exists. The
    // iterator must then answer with a failure.
    auto* g = new CPqFlex;
    Load(*g, StringArray({"p"}));
    Iterator j(g, false);
    g->Release();
    EXPECT_EQ(j->Reset(), E_FAIL);
}

TEST(FlexIterator, AttributesNewestFirst)
{
    CPqFlex f(0);
    for (const char* n : {"a", "b", "c"}) {
        CPqFlex v(n[0]);
        CZkCStr name(n);
        ASSERT_EQ(f.SetAttribute(&name, &v), S_OK);
    }
    Iterator i(&f, true);
    ASSERT_EQ(i.created, S_OK);
    std::string seen;
    // The loop ends on the first refused Skip, which leaves the iterator on the last attribute,
    // "a".
    for (HRESULT hr = S_OK; SUCCEEDED(hr); hr = i->Skip(1)) {
        seen += NameOf(i.it);
        EXPECT_EQ(I32Of(i.it), NameOf(i.it)[0]);
    }
    EXPECT_EQ(seen, "cba");
    // Attributes can only be stepped forward: "b" lies before the current item, yet -1 is refused.
    EXPECT_EQ(i->Skip(-1), E_FAIL);
    EXPECT_EQ(NameOf(i.it), "a");

    // The current attribute removed through the container: no item until a reset.
    CZkCStr a("a");
    ASSERT_EQ(f.RemoveAttribute(&a), S_OK);
    int32_t v = 0;
    EXPECT_EQ(i->GetI32(&v), E_FAIL);
    EXPECT_EQ(i->Skip(1), E_FAIL);
    // With "a" removed and "d" added the order is d, c, b, so after the reset a Skip of 2 lands on
    // "b".
    CPqFlex d(100);
    CZkCStr dName("d");
    ASSERT_EQ(f.SetAttribute(&dName, &d), S_OK);
    ASSERT_EQ(i->Reset(), S_OK);
    EXPECT_EQ(NameOf(i.it), "d");
    ASSERT_EQ(i->Skip(0), S_OK);
    ASSERT_EQ(i->Skip(2), S_OK);
    EXPECT_EQ(NameOf(i.it), "b");
    EXPECT_EQ(i->Skip(1), E_FAIL);
    EXPECT_EQ(NameOf(i.it), "b");

    // Writing through the iterator changes the attribute.
    ASSERT_EQ(i->SetF64(1.5), S_OK);
    CZkCStr b("b");
    IFlexData* out = nullptr;
    ASSERT_EQ(f.GetAttribute(&b, &out), S_OK);
    EXPECT_EQ(out->GetType(), FlexF64);
    out->Release();
}

// Elements whose size does not depend on their data, zero-size ones
// included, are stepped over by multiplication, however many there are.
TEST(FlexIterator, ElementsOfAStaticSizeAreSteppedOverAtOnce)
{
    const int32_t most = (1 << 28) - 1;
    CPqFlex f;
    // The element is an array without dimensions around a void, which takes no bytes, so the count
    // word is all the data the outer array has.
    Load(f, Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexArray) + U16(0) + Ent(U16(FlexVoid))) + I32(most)));
    Iterator i(&f, false);
    ASSERT_EQ(i.created, S_OK);
    EXPECT_EQ(i->Skip(most - 1), S_OK);
    EXPECT_EQ(i->Skip(1), E_FAIL);
    // From index most - 1 this adds 1 - most and arrives at 0 again.
    EXPECT_EQ(i->Skip(1 - most), S_OK);
    EXPECT_EQ(i->GetNumElements(), 1);

    CPqFlex bytes;
    // Here the elements are one byte each and packed, followed by one pad byte, so index 2 is byte
    // offset 2.
    Load(bytes, Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexArray) + U16(0) + Ent(U16(FlexU8))) + I32(3) +
                    Raw({1, 2, 3, 0})));
    Iterator b(&bytes, false);
    ASSERT_EQ(b->Skip(2), S_OK);
    Iterator inner(b.it, false);
    ASSERT_EQ(inner.created, S_OK);
    EXPECT_EQ(I32Of(inner.it), 3);
}

} // namespace
