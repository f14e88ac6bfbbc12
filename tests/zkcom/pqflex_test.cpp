/*
 * Exercises CPqFlex as a store of one value with named attributes, all held in a flattened entry
 * that several objects can look into at once. GetAttribute and the copy constructor give views on
 * the same bytes, so an edit through one must show in the others, move them along or leave them
 * without a value when their bytes are replaced. Other tests feed entries from streams, blobs and
 * foreign containers, where malformed input has to be refused. Written supplies the bytes for
 * comparison, and ExpectValid runs the validator over them after edits. Objects obtained from
 * Attribute are released by hand.
 */
#include <gtest/gtest.h>

#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zktestutil.h"

namespace {

constexpr int32_t kExactData = FlexValidateExact | FlexValidateWithData;

HRESULT SetI32Attribute(IFlexData* f, const char* name, int32_t value)
{
    CPqFlex v(value);
    CZkCStr n(name);
    return f->SetAttribute(&n, &v);
}

// Returns a reference the caller must release. With an expected result of S_FALSE the tests still
// get an object back, so the release is due there as well.
IFlexData* Attribute(IFlexData* f, const char* name, HRESULT expected = S_OK)
{
    CZkCStr n(name);
    IFlexData* out = nullptr;
    EXPECT_EQ(f->GetAttribute(&n, &out), expected) << name;
    return out;
}

// The attribute names of a flattened entry in header order.
std::vector<std::string> Names(const Bytes& entry)
{
    std::vector<std::string> names;
    const uint8_t* item = entry.data() + 4;
    // Item tags are 0x2000 or above and the value's type word is below that, so the walk ends at
    // the value. It needs a complete entry, since it has no length check of its own. The start at
    // offset 4 skips the entry's length word.
    for (uint16_t tag = LoadU16(item); tag >= 0x2000; tag = LoadU16(item)) {
        if (tag == 0x4002) {
            const uint8_t* name = FlexFindItemEntry(item + 2 + 4, FlexAttrName);
            // The item's tag takes 2 bytes and the nested length word 4, so the search starts at
            // the nested header. In the name's own entry a length of 4 bytes and a type of 2 come
            // first, which puts the character count at offset 6 and the text at 10.
            names.emplace_back(reinterpret_cast<const char*>(name + 10), static_cast<size_t>(LoadI32(name + 6)));
        }
        item = FlexNextItem(item);
    }
    return names;
}

void ExpectValid(IFlexData* f)
{
    const Bytes b = Written(f);
    auto copy = Exact(b);
    EXPECT_EQ(FlexEntryValidate(copy.get(), static_cast<int32_t>(b.size()), kExactData),
              static_cast<int32_t>(b.size()));
}

TEST(PqFlex, WritesTheWorkedExample)
{
    CPqFlex f(0);
    CPqFlex one;
    ASSERT_EQ(one.SetF64(1.0), S_OK);
    CZkCStr ab("ab");
    ASSERT_EQ(f.SetAttribute(&ab, &one), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("ab", U16(FlexF64) + F64(1.0)) + U16(FlexI32) + I32(0)));
    // The name item takes 2 + 4 + 2 + 4 + 2 = 14 bytes: tag, length, type, count and text. With
    // its own length, the type and the double, the attribute's entry is 4 + 14 + 2 + 8 = 28.
    // Adding its tag of 2, the outer length of 4 and the integer value of 6 gives 40.
    EXPECT_EQ(f.Size(), 40);
}

TEST(PqFlex, AttributeOrderAndReplacement)
{
    CPqFlex f(0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(SetI32Attribute(&f, name, 1), S_OK);
    EXPECT_EQ(Names(Written(&f)), (std::vector<std::string>{"c", "b", "a"}));

    // Names match without regard to case. The replacement keeps the place of the old attribute but
    // takes the new spelling, so A stands where a was, while new names go to the front.
    ASSERT_EQ(SetI32Attribute(&f, "A", 7), S_OK);
    EXPECT_EQ(Names(Written(&f)), (std::vector<std::string>{"c", "b", "A"}));
    IFlexData* a = Attribute(&f, "a");
    EXPECT_EQ(I32Of(a), 7);
    EXPECT_EQ(NameOf(a), "A");
    a->Release();

    IFlexData* first = nullptr;
    ASSERT_EQ(f.GetAttributeById(FlexAttrNamed, &first), S_OK);
    EXPECT_EQ(NameOf(first), "c");
    first->Release();

    // A value that has attributes of its own keeps them inside the attribute.
    CPqFlex inner(5);
    ASSERT_EQ(SetI32Attribute(&inner, "deep", 9), S_OK);
    CZkCStr outerName("outer");
    ASSERT_EQ(f.SetAttribute(&outerName, &inner), S_OK);
    IFlexData* outer = Attribute(&f, "outer");
    IFlexData* deep = Attribute(outer, "DEEP");
    EXPECT_EQ(I32Of(deep), 9);
    EXPECT_EQ(I32Of(outer), 5);
    deep->Release();
    outer->Release();
    ExpectValid(&f);

    CZkCStr b("B");
    EXPECT_EQ(f.RemoveAttribute(&b), S_OK);
    // Removing a name that is no longer there also succeeds, so callers need not check first.
    EXPECT_EQ(f.RemoveAttribute(&b), S_OK);
    EXPECT_EQ(f.HasAttribute(&b), S_FALSE);
    EXPECT_EQ(Names(Written(&f)), (std::vector<std::string>{"outer", "c", "A"}));
    EXPECT_EQ(f.RemoveAllAttributes(), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexI32) + I32(0)));
}

// A root keeps its lengths by setting only its own length word after an
// attribute goes in; a view into another set walks all of them. Both must
// leave the same bytes, which must validate without any length rewritten.
TEST(PqFlex, AttributeEditsOfARootMatchThoseOfANestedView)
{
    CPqFlex text;
    CZkCStr odd("odd length"), longer("a much longer text than before");
    ASSERT_EQ(text.SetString(&odd), S_OK);
    CPqFlex array;
    const float values[3] = {1.5f, -2.0f, 3.25f};
    const int32_t dims[1] = {3};
    ASSERT_EQ(array.SetScalarArray(FlexF32, 1, dims, 3, values, 0, 0), S_OK);
    CPqFlex nested(5);
    ASSERT_EQ(SetI32Attribute(&nested, "deep", 9), S_OK);
    CPqFlex wide;
    ASSERT_EQ(wide.SetF64(2.5), S_OK);
    CPqFlex longText;
    ASSERT_EQ(longText.SetString(&longer), S_OK);
    CPqFlex small(1);

    // New attributes of each kind, then replacements that grow, shrink and
    // keep the size of what they replace.
    const struct {
        // The steps run in order on both containers. TEXT is meant to hit the attribute stored as
        // text, and kept comes first and is not named again, so that its view can live through the
        // rest.
        const char* name;
        IFlexData* value;
    } steps[] = {{"kept", &array},  {"i", &small},     {"text", &text},   {"array", &array}, {"nested", &nested},
                 {"f", &wide},      {"TEXT", &longText}, {"array", &small}, {"i", &wide},
                 {"nested", &text}, {"f", &small}};

    CPqFlex root;
    ASSERT_EQ(root.SetF64(1.0), S_OK);
    CPqFlex outer(0);
    CPqFlex seed;
    ASSERT_EQ(seed.SetF64(1.0), S_OK);
    CZkCStr viewName("view");
    ASSERT_EQ(outer.SetAttribute(&viewName, &seed), S_OK);
    IFlexData* view = Attribute(&outer, "view");
    // A view of an attribute that is never replaced follows its bytes through
    // the edits around it.
    IFlexData* kept = nullptr;
    for (const auto& step : steps) {
        CZkCStr name(step.name);
        ASSERT_EQ(root.SetAttribute(&name, step.value), S_OK) << step.name;
        ASSERT_EQ(view->SetAttribute(&name, step.value), S_OK) << step.name;
        if (!kept)
            kept = Attribute(&root, "kept");
        ExpectValid(&root);
        ExpectValid(&outer);
        // The view's entry is the root's with the view's name item added.
        const Bytes viaRoot = Written(&root);
        Bytes viaView = Written(view);
        // The view's entry has one item more than the root's. Cutting it out shortens the entry by
        // FlexItemSize bytes, so the length word in front must be set to the new size before the
        // two can be equal.
        const uint8_t* nameItem = FlexFindItem(viaView.data() + 4, FlexAttrName);
        ASSERT_NE(nameItem, nullptr);
        const auto at = static_cast<size_t>(nameItem - viaView.data());
        viaView.erase(viaView.begin() + static_cast<std::ptrdiff_t>(at),
                      viaView.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(FlexItemSize(nameItem))));
        StoreI32(viaView.data(), static_cast<int32_t>(viaView.size()));
        EXPECT_EQ(viaRoot, viaView) << step.name;
        EXPECT_EQ(root.Size(), static_cast<int32_t>(viaRoot.size()));
    }
    // New names went to the front in the order kept, i, text, array, nested, f, which gives this
    // list reversed. The five later replacements changed values and one spelling, but no
    // positions.
    EXPECT_EQ(Names(Written(&root)), (std::vector<std::string>{"f", "nested", "array", "TEXT", "i", "kept"}));
    EXPECT_EQ(NameOf(kept), "kept");
    EXPECT_EQ(kept->GetNumElements(), 3);
    kept->Release();
    IFlexData* grown = Attribute(&root, "text");
    EXPECT_EQ(StringOf(grown), "a much longer text than before");
    grown->Release();
    view->Release();
}

TEST(PqFlex, AbsentAndHiddenAttributes)
{
    CPqFlex f(0);
    ASSERT_EQ(SetI32Attribute(&f, "_x", 3), S_OK);
    // A missing attribute is reported by S_FALSE together with a usable container holding the
    // integer 0, not by a null pointer.
    IFlexData* absent = Attribute(&f, "nothing", S_FALSE);
    EXPECT_EQ(I32Of(absent), 0);
    absent->Release();

    CZkCStr hidden("_x");
    EXPECT_EQ(f.HasAttribute(&hidden), S_OK);
    // A name with a leading underscore is found by HasAttribute but withheld by GetAttribute. The
    // container handed out has no value at all, unlike the 0 for a missing name.
    IFlexData* none = Attribute(&f, "_x", S_FALSE);
    int32_t v = 77;
    EXPECT_EQ(none->GetI32(&v), E_FAIL);
    EXPECT_EQ(v, 77);
    none->Release();

    IFlexData* byId = nullptr;
    EXPECT_EQ(f.GetAttributeById(FlexAttrName, &byId), S_FALSE);
    EXPECT_EQ(I32Of(byId), 0);
    byId->Release();

    // Removing every header item of an attribute view removes its name too.
    ASSERT_EQ(SetI32Attribute(&f, "y", 4), S_OK);
    IFlexData* y = Attribute(&f, "Y");
    // The name is itself a header item of the attribute. Without it the entry can no longer be
    // found as y, while the other attribute stays.
    ASSERT_EQ(y->RemoveAllAttributes(), S_OK);
    EXPECT_EQ(y->GetAttributeById(FlexAttrName, &byId), S_FALSE);
    byId->Release();
    y->Release();
    CZkCStr yName("y");
    EXPECT_EQ(f.HasAttribute(&yName), S_FALSE);
    EXPECT_EQ(f.HasAttribute(&hidden), S_OK);
    ExpectValid(&f);
}

TEST(PqFlex, ViewsFollowTheirBytes)
{
    auto* f = new CPqFlex(0);
    ASSERT_EQ(SetI32Attribute(f, "b", 22), S_OK);
    IFlexData* b = Attribute(f, "b");
    // The new attribute goes in front, so the bytes of b move while its view is open, and the
    // string below then resizes the value behind them.
    ASSERT_EQ(SetI32Attribute(f, "a", 11), S_OK); // inserted before b
    CZkCStr text("a much longer value than before");
    ASSERT_EQ(f->SetString(&text), S_OK);
    EXPECT_EQ(I32Of(b), 22);
    EXPECT_EQ(StringOf(f), "a much longer value than before");

    // Writing through a view rewrites the container's attribute.
    ASSERT_EQ(b->SetF64(2.5), S_OK);
    IFlexData* again = Attribute(f, "b");
    double d = 0;
    EXPECT_EQ(again->GetF64(&d), S_OK);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(again->GetType(), FlexF64);
    again->Release();
    ExpectValid(f);

    // Replaced bytes leave their views without a value, also at equal length.
    ASSERT_EQ(SetI32Attribute(f, "a", 12), S_OK);
    IFlexData* a = Attribute(f, "a");
    // 12 and 13 take the same space, so the old view could still read a plausible number from that
    // place. It must fail instead of showing 13.
    ASSERT_EQ(SetI32Attribute(f, "a", 13), S_OK);
    int32_t v = -1;
    EXPECT_EQ(a->GetI32(&v), E_FAIL);
    a->Release();

    CZkCStr bName("b");
    ASSERT_EQ(f->RemoveAttribute(&bName), S_OK);
    EXPECT_EQ(b->GetF64(&d), E_FAIL);
    b->Release();

    IFlexData* a2 = Attribute(f, "a");
    // The container goes away before its view, which is why f lives on the heap. The view must
    // then report E_FAIL and not read the freed bytes.
    f->Release();
    EXPECT_EQ(a2->GetI32(&v), E_FAIL);
    a2->Release();
}

TEST(PqFlex, ViewOfAnAttributeSurvivesRemovalOfTheNextOne)
{
    CPqFlex f(0);
    ASSERT_EQ(SetI32Attribute(&f, "second", 2), S_OK);
    CPqFlex s;
    CZkCStr shortText("xy");
    ASSERT_EQ(s.SetString(&shortText), S_OK);
    CZkCStr firstName("first");
    ASSERT_EQ(f.SetAttribute(&firstName, &s), S_OK); // header: first, second
    IFlexData* first = Attribute(&f, "first");
    CZkCStr secondName("second");
    // The end of first is also the start of second, so this removal touches the edge of the open
    // view. The view has to stay attached and keep its range, or the longer string written next
    // would go wrong.
    ASSERT_EQ(f.RemoveAttribute(&secondName), S_OK);
    CZkCStr longText("a text that needs room");
    ASSERT_EQ(first->SetString(&longText), S_OK);
    EXPECT_EQ(StringOf(first), "a text that needs room");
    first->Release();
    ExpectValid(&f);
}

TEST(PqFlex, ValueWithoutDataTakesANewType)
{
    CPqFlex f;
    MemoryStream in;
    in.bytes = Ent(Attr("k", U16(FlexI32) + I32(4)) + U16(FlexVoid));
    ASSERT_EQ(f.Read(&in), S_OK);
    // The value range is empty here, since FlexVoid has a type word and no data. A second view on
    // it must widen along with f when the integer goes in.
    CPqFlex view(f);
    ASSERT_EQ(f.SetI32(99), S_OK);
    EXPECT_EQ(I32Of(&view), 99);
    EXPECT_EQ(Written(&f), Ent(Attr("k", U16(FlexI32) + I32(4)) + U16(FlexI32) + I32(99)));
}

TEST(PqFlex, CopiesAreViews)
{
    CPqFlex f(4);
    CPqFlex copy(f);
    ASSERT_EQ(copy.SetI32(5), S_OK);
    EXPECT_EQ(I32Of(&f), 5);
    CPqFlex other(1);
    other = copy;
    EXPECT_EQ(I32Of(&other), 5);
    f = copy; // copy was a view of f: detached first, so f holds nothing
    int32_t v = 0;
    EXPECT_EQ(f.GetI32(&v), E_FAIL);
    EXPECT_EQ(copy.GetI32(&v), E_FAIL);
    EXPECT_EQ(f.SetI32(6), S_OK);
    EXPECT_EQ(I32Of(&f), 6);
}

TEST(PqFlex, StreamRoundTrip)
{
    CPqFlex f;
    CZkCStr text("odd");
    ASSERT_EQ(f.SetString(&text), S_OK);
    ASSERT_EQ(SetI32Attribute(&f, "gain", -3), S_OK);
    const Bytes written = Written(&f);
    MemoryStream s;
    s.bytes = written;
    CPqFlex g(1);
    ASSERT_EQ(g.Read(&s), S_OK);
    EXPECT_EQ(Written(&g), written);
    EXPECT_EQ(StringOf(&g), "odd");

    // An attribute view writes its own entry, name included.
    IFlexData* gain = Attribute(&g, "gain");
    MemoryStream t;
    ASSERT_EQ(gain->Write(&t), S_OK);
    gain->Release();
    CPqFlex h;
    ASSERT_EQ(h.Read(&t), S_OK);
    EXPECT_EQ(I32Of(&h), -3);
    EXPECT_EQ(NameOf(&h), "gain");

    MemoryStream shortWrite;
    // A stream that takes fewer bytes than asked gives E_FAIL, whereas an error code from the
    // stream itself is passed on unchanged.
    shortWrite.writeLimit = 3;
    EXPECT_EQ(f.Write(&shortWrite), E_FAIL);
    MemoryStream failing;
    failing.failWith = STG_E_MEDIUMFULL;
    EXPECT_EQ(f.Write(&failing), STG_E_MEDIUMFULL);
}

TEST(PqFlex, MalformedStreamInput)
{
    const Bytes good = Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexI32) + I32(2));
    // Each input breaks one rule of the entry. A length must leave room for its own 4 bytes and a
    // 2-byte type, so 4 is too small. The string claims 100 characters but has 4 bytes left. In
    // the last case the word says 12, while the integer's entry ends after 4 + 2 + 4 = 10.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty stream", {}},
        {"length 4", I32(4)},
        {"length 5", I32(5) + Raw({0})},
        {"length 3", I32(3)},
        {"negative length", I32(-10) + Bytes(10, 0)},
        {"ends early", Bytes(good.begin(), good.end() - 2)},
        {"length beyond the bound", I32(kFlexMaxStreamEntry + 2)},
        {"length the stream cannot deliver", I32(0x7FFFFFFE) + Bytes(16, 0)},
        {"content that does not validate", Ent(U16(FlexString) + I32(100) + I32(0))},
        {"length word disagrees with content", I32(12) + U16(FlexI32) + I32(0) + Raw({0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPqFlex f(0);
        ASSERT_EQ(SetI32Attribute(&f, "kept", 1), S_OK);
        CPqFlex view(f);
        MemoryStream s;
        s.bytes = c.bytes;
        EXPECT_EQ(f.Read(&s), E_FAIL);
        // A failed Read does not keep the old content: the value and the attribute kept are
        // replaced by a FlexError of 0, and open views are detached. A failed Unflatten, by
        // contrast, leaves the container as it was.
        EXPECT_EQ(Written(&f), Ent(U16(FlexError) + I32(0)));
        EXPECT_FALSE(view.Attached());
        // The claimed length must not set the size of a single read. Even with 0x7FFFFFFE
        // announced, one request stays within 1 MiB.
        EXPECT_LE(s.largestRead, size_t{1} << 20);
    }
    CPqFlex f;
    MemoryStream failing;
    failing.failWith = STG_E_MEDIUMFULL;
    EXPECT_EQ(f.Read(&failing), STG_E_MEDIUMFULL);
    EXPECT_EQ(f.GetType(), FlexError);
}

TEST(PqFlex, OutsideBytesAreValidatedBeforeUse)
{
    // The lengths of the entries agree, but the array announces 1000 doubles, or 8000 bytes, and
    // none follow the dimension.
    const Bytes garbage = Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexF64)) + I32(1000));
    CPqFlex f(8);
    ASSERT_EQ(SetI32Attribute(&f, "kept", 1), S_OK);
    const Bytes before = Written(&f);

    TestBlob blob;
    blob.units.assign(garbage.begin(), garbage.end());
    EXPECT_EQ(f.Unflatten(&blob), E_FAIL);
    blob.units.resize(3);
    EXPECT_EQ(f.Unflatten(&blob), E_FAIL);

    ForeignFlex foreign;
    foreign.flattened = garbage;
    EXPECT_EQ(f.SetFlexData(&foreign), E_FAIL);
    CZkCStr name("bad");
    EXPECT_EQ(f.SetAttribute(&name, &foreign), E_FAIL);
    EXPECT_EQ(Written(&f), before);

    // Sound bytes from a foreign container are taken.
    foreign.flattened = Ent(U16(FlexI32) + I32(31));
    ASSERT_EQ(f.SetAttribute(&name, &foreign), S_OK);
    IFlexData* bad = Attribute(&f, "bad");
    EXPECT_EQ(I32Of(bad), 31);
    bad->Release();
    // SetFlexData takes over the whole entry, so the attributes f had before are gone as well.
    ASSERT_EQ(f.SetFlexData(&foreign), S_OK);
    EXPECT_EQ(Written(&f), foreign.flattened);
}

TEST(PqFlex, FlattenAndTheBlobFace)
{
    CPqFlex f(3);
    ASSERT_EQ(SetI32Attribute(&f, "a", 1), S_OK);
    TestBlob blob;
    ASSERT_EQ(f.Flatten(&blob), S_OK);
    EXPECT_EQ(Bytes(blob.units.begin(), blob.units.end()), Written(&f));
    CPqFlex g;
    ASSERT_EQ(g.Unflatten(&blob), S_OK);
    EXPECT_EQ(Written(&g), Written(&f));
    CPqFlex h;
    ASSERT_EQ(f.GetFlexData(&h), S_OK);
    EXPECT_EQ(Written(&h), Written(&f));
    ASSERT_EQ(h.GetFlexData(&h), S_OK);
    EXPECT_EQ(Written(&h), Written(&f));

    CPqFlex empty;
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.SetSize(5, 1), E_INVALIDARG);
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(f.SetSize(64, 1), E_FAIL);

    void* out = nullptr;
    EXPECT_EQ(f.QueryInterface(IID_IZkStr, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(static_cast<IZkBlob&>(f).QueryInterface(IID_IFlexData, &out), S_OK);
    EXPECT_EQ(out, static_cast<IFlexData*>(&f));
    // Gives back the reference taken by the successful QueryInterface. The object is on the stack,
    // so the count has to be balanced by hand.
    f.Release();
    EXPECT_EQ(f.Reserved4(), E_FAIL);
    EXPECT_EQ(f.Reserved59(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(f.Skip(1), E_FAIL);
}

// A value read from the very set it goes into: its bytes are taken before
// the set moves them.
TEST(PqFlex, AttributeTakesAValueFromItsOwnSet)
{
    CPqFlex f(0);
    ASSERT_EQ(SetI32Attribute(&f, "a", 7), S_OK);
    CPqFlex text;
    CZkCStr longer("a text longer than the integer it replaces");
    ASSERT_EQ(text.SetString(&longer), S_OK);
    CZkCStr t("t"), copy("copy"), a("a"), self("self");
    ASSERT_EQ(f.SetAttribute(&t, &text), S_OK);

    IFlexData* seven = Attribute(&f, "a");
    // The source is a view into f, and the new attribute goes in ahead of it, so the source bytes
    // shift during the very call that reads them.
    ASSERT_EQ(f.SetAttribute(&copy, seven), S_OK);
    seven->Release();
    IFlexData* words = Attribute(&f, "t");
    ASSERT_EQ(f.SetAttribute(&a, words), S_OK);
    words->Release();
    const Bytes before = Written(&f);
    // The whole container becomes an attribute of itself. What is stored must be its state before
    // the call, which the comparison with before checks.
    ASSERT_EQ(f.SetAttribute(&self, &f), S_OK);
    ExpectValid(&f);

    IFlexData* got = Attribute(&f, "copy");
    EXPECT_EQ(I32Of(got), 7);
    got->Release();
    got = Attribute(&f, "a");
    EXPECT_EQ(StringOf(got), "a text longer than the integer it replaces");
    got->Release();
    got = Attribute(&f, "self");
    Bytes inner = Written(got);
    got->Release();
    const uint8_t* nameItem = FlexFindItem(inner.data() + 4, FlexAttrName);
    ASSERT_NE(nameItem, nullptr);
    const auto at = static_cast<size_t>(nameItem - inner.data());
    inner.erase(inner.begin() + static_cast<std::ptrdiff_t>(at),
                inner.begin() + static_cast<std::ptrdiff_t>(at + static_cast<size_t>(FlexItemSize(nameItem))));
    StoreI32(inner.data(), static_cast<int32_t>(inner.size()));
    EXPECT_EQ(inner, before);
}

// A copy holds the source's bytes as Flatten gives them, in a buffer of its
// own: editing the copy leaves the source as it was.
TEST(PqFlex, CopyOfAnotherContainer)
{
    CPqFlex root(4);
    ASSERT_EQ(SetI32Attribute(&root, "a", 7), S_OK);
    ASSERT_EQ(SetI32Attribute(&root, "b", 8), S_OK);
    IFlexData* b = Attribute(&root, "b");
    const struct {
        const char* what;
        const CPqFlex* source;
    } cases[] = {{"root", &root}, {"view of an attribute", AsPqFlex(b)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = Written(const_cast<CPqFlex*>(c.source));
        CPqFlex copy(1);
        ASSERT_EQ(copy.SetCopyOf(*c.source), S_OK);
        EXPECT_EQ(Written(&copy), before);
        ASSERT_EQ(SetI32Attribute(&copy, "c", 9), S_OK);
        EXPECT_EQ(Written(const_cast<CPqFlex*>(c.source)), before);
    }
    b->Release();
    CPqFlex copy(1);
    const Bytes kept = Written(&copy);
    // A source without a value is refused, and the target keeps what it had.
    EXPECT_EQ(copy.SetCopyOf(CPqFlex()), E_FAIL);
    EXPECT_EQ(Written(&copy), kept);
}

TEST(PqFlex, NestingStaysWithinTheLimit)
{
    CPqFlex f(0);
    HRESULT hr = S_OK;
    int levels = 0;
    // Each round stores the whole container as an attribute of a fresh one.
    while (SUCCEEDED(hr) && levels < kFlexMaxDepth + 2) {
        // The loop stops at the first refusal. The bound on levels also ends it if the limit were
        // not enforced, and the check for E_FAIL afterwards would then fail the test.
        CPqFlex outer(0);
        CZkCStr n("x");
        hr = outer.SetAttribute(&n, &f);
        if (SUCCEEDED(hr)) {
            ASSERT_EQ(f.SetFlexData(&outer), S_OK);
            ++levels;
        }
    }
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_GE(levels, kFlexMaxDepth / 2 - 1);
    ExpectValid(&f);
}

} // namespace
