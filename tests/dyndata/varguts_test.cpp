/*
 * Exercises the reference-counted text, vector and dictionary objects together with the cells that
 * carry them. Number and Text build the cells, and Refs reads an object's count, so most tests can
 * follow who holds a reference after each set, get, clone and clear. Cells are emptied by hand
 * with VarCellClear, and the order of these clears matters wherever a count is checked afterwards.
 * The last test repeats the same sharing from several threads at once.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <thread>
#include <vector>

#include "dyndata/rurevuz.h"
#include "dyndata/varguts.h"

namespace {

// The payload keeps the double's bit pattern rather than a converted integer, so fractions and NaN
// come through unchanged.
VarCell Number(double d)
{
    VarCell c;
    c.type = VD_DOUBLE;
    c.payload = std::bit_cast<uint64_t>(d);
    return c;
}

// The cell takes over the new object's first reference, so the caller ends it with VarCellClear
// and not with Release.
VarCell Text(const char* s)
{
    VarCell c;
    c.setGuts(VD_ANSISTRING, NewAnsiGuts(s));
    return c;
}

// The count the object has now, read by one AddRef and one Release.
uint32_t Refs(IUnknown* object)
{
    object->AddRef();
    return object->Release();
}

TEST(StorageObjects, StringsKeepTheirTextAndCompareExactly)
{
    IAnsiStringGuts* a = NewAnsiGuts("Trace");
    EXPECT_STREQ(a->Text(), "Trace");
    EXPECT_EQ(a->Length(), 5u);
    struct Case {
        const char* other;
        int sign;
    };
    // 'T' (0x54) sorts before 't' (0x74), hence -1 for "trace". The \xE9 case needs bytes compared
    // as unsigned: as a signed char it would be negative and sort before 'a', turning the sign to
    // 1.
    const Case cases[] = {{"Trace", 0}, {"trace", -1}, {"TRACE", 1}, {"Trac", 1}, {"Traces", -1}, {"Tr\xE9", -1}};
    for (const auto& k : cases) {
        IAnsiStringGuts* b = NewAnsiGuts(k.other);
        const int32_t r = a->Compare(b);
        EXPECT_EQ((r > 0) - (r < 0), k.sign) << k.other;
        b->Release();
    }
    IUnicodeStringGuts* w = NewUnicodeGuts(u"Tr\u00E4ce");
    IUnicodeStringGuts* w2 = NewUnicodeGuts(u"TR\u00E4CE");
    EXPECT_EQ(w->Length(), 5u);
    EXPECT_NE(w->Compare(w2), 0);
    EXPECT_NE(a->Compare(w), 0) << "a wide string is no narrow one";

    void* out = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IAnsiStringGuts, &out), S_OK);
    EXPECT_EQ(out, a);
    // A successful query adds a reference, which is given back here so that the Release of a below
    // can reach 0.
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(a->QueryInterface(IID_IUnicodeStringGuts, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(w->QueryInterface(IID_IVectorGuts, &out), E_NOINTERFACE);
    EXPECT_EQ(a->Release(), 0u);
    w->Release();
    w2->Release();
}

TEST(StorageObjects, StringsAsBoolsAndNumbers)
{
    struct Case {
        const char* text;
        bool b;
        double d;
    };
    // A number is read from the front and the rest ignored, so "2.5kg" is 2.5 and, being nonzero,
    // true. "on" and "TRUE" are true as words although their number is 0, and "x1" has no leading
    // number, so it gives 0 and false.
    const Case cases[] = {{"on", true, 0}, {"TRUE", true, 0}, {"off", false, 0}, {"2.5kg", true, 2.5},
                          {"0", false, 0}, {"", false, 0},     {"x1", false, 0}};
    for (const auto& k : cases) {
        IAnsiStringGuts* a = NewAnsiGuts(k.text);
        EXPECT_EQ(a->ToBool(), k.b) << k.text;
        EXPECT_DOUBLE_EQ(a->ToDouble(), k.d) << k.text;
        a->Release();
        // Widening char by char is enough because these texts are ASCII.
        std::u16string wide(k.text, k.text + std::char_traits<char>::length(k.text));
        IUnicodeStringGuts* w = NewUnicodeGuts(wide.c_str());
        EXPECT_EQ(w->ToBool(), k.b) << k.text;
        EXPECT_DOUBLE_EQ(w->ToDouble(), k.d) << k.text;
        w->Release();
    }
}

TEST(StorageObjects, VectorGrowsWithNullsAndHoldsReferences)
{
    IVectorGuts* v = NewVectorGuts();
    VarCell s = Text("x");
    IVarGuts* text = s.guts();
    // Setting index 2 of an empty vector fills 0 and 1 with nulls, which makes the count 3. The
    // vector takes its own reference and s keeps the first, hence 2.
    ASSERT_EQ(v->SetElement(2, &s), S_OK);
    EXPECT_EQ(Refs(text), 2u);
    EXPECT_EQ(v->Count(), 3u);
    VarCell e;
    v->GetElement(&e, 0);
    EXPECT_EQ(e.type, VD_NULL);
    v->GetElement(&e, 2);
    EXPECT_EQ(e.guts(), text);
    EXPECT_EQ(Refs(text), 3u);
    v->GetElement(&e, 3);
    EXPECT_EQ(e.type, VD_NULL) << "past the end";
    EXPECT_EQ(Refs(text), 2u) << "the out cell gave its object back";
    v->GetElement(&e, -1);
    EXPECT_EQ(e.type, VD_NULL);
    EXPECT_EQ(v->SetElement(-1, &s), E_INVALIDARG);

    // Clone shares the element objects instead of copying their text: s, v and the clone hold one
    // reference each.
    IVectorGuts* copy = v->Clone();
    EXPECT_EQ(Refs(text), 3u);
    VarCell one = Number(1);
    copy->SetElement(2, &one);
    v->GetElement(&e, 2);
    EXPECT_EQ(e.guts(), text) << "the clone is independent";
    // e still holds the text here. Without this clear the last count on text would be 2, not 1.
    VarCellClear(&e);
    EXPECT_LT(copy->Compare(v), 0) << "VD_DOUBLE orders before VD_ANSISTRING by code";
    copy->SetElement(2, &s);
    EXPECT_EQ(copy->Compare(v), 0);
    copy->SetElement(3, &s);
    EXPECT_GT(copy->Compare(v), 0) << "the longer vector orders last";
    EXPECT_LT(v->Compare(copy), 0);

    EXPECT_EQ(copy->Release(), 0u);
    EXPECT_EQ(v->Release(), 0u);
    EXPECT_EQ(Refs(text), 1u);
    VarCellClear(&s);
}

TEST(StorageObjects, DictionaryEntriesTextAndClone)
{
    IVarDataDictionary* d = NewVarDataDictionary();
    // The caller owns the returned buffer and frees it with vrd_free.
    WCHAR16* text = d->Text();
    EXPECT_EQ(std::u16string(text), u"{}");
    vrd_free(text);

    VarCell flag;
    flag.type = VD_BOOL;
    flag.payload = 1;
    VarCell big = Number(1e20);
    VarCell name = Text("Ch1");
    IVectorGuts* v = NewVectorGuts();
    VarCell u;
    u.type = VD_U64;
    u.payload = 42;
    v->SetElement(0, &u);
    v->SetElement(1, &big);
    VarCell list;
    // The cell takes v's only reference, so v is not released by name; clearing list at the end
    // does it.
    list.setGuts(VD_VECTOR, v);
    d->SetEntry(u"on", &flag);
    d->SetEntry(u"max", &big);
    d->SetEntry(u"name", &name);
    d->SetEntry(u"ids", &list);
    EXPECT_EQ(d->Count(), 4u);
    text = d->Text();
    // Entries come out in key order, not in the order they were set, and a true bool is written as
    // "on".
    EXPECT_EQ(std::u16string(text), u"{ids=[42, 1E+20]; max=1E+20; name=Ch1; on=on}");
    vrd_free(text);

    IVarDataDictionary* copy = d->Clone();
    EXPECT_EQ(copy->Compare(d), 0);
    copy->SetEntry(u"max", &flag);
    VarCell got;
    ASSERT_TRUE(d->GetEntry(u"max", &got));
    EXPECT_EQ(got.type, VD_DOUBLE) << "the clone is independent";
    EXPECT_FALSE(d->GetEntry(u"MAX", &got)) << "keys match exactly";
    EXPECT_NE(copy->Compare(d), 0);
    void* out = nullptr;
    EXPECT_EQ(d->QueryInterface(IID_IVectorGuts, &out), E_NOINTERFACE);
    EXPECT_EQ(d->Reserved8(), E_NOTIMPL);

    copy->Release();
    d->Release();
    VarCellClear(&name);
    VarCellClear(&list);
}

TEST(StorageObjects, CellCompareRules)
{
    // NaN gives -1 on whichever side it stands, even against an ordinary number.
    VarCell nan = Number(0.0 / 0.0), one = Number(1), two = Number(2);
    VarCell lo, hi;
    lo.type = hi.type = VD_U64;
    lo.payload = 5;
    // Equal to lo in the low 32 bits, so a comparison that dropped the high half would call the
    // two equal.
    hi.payload = (uint64_t{1} << 32) | 5;
    VarCell t = Text("a"), empty;
    empty.type = VD_ANSISTRING; // no object: the empty text
    VarCell none, null, b0, b1;
    null.type = VD_NULL;
    b0.type = b1.type = VD_BOOL;
    b1.payload = 1;
    struct Case {
        const VarCell *a, *b;
        int sign;
    };
    const Case cases[] = {
        {&one, &two, -1}, {&two, &one, 1},  {&one, &one, 0},  {&nan, &one, -1}, {&one, &nan, -1},
        {&lo, &hi, -1},   {&hi, &lo, 1},    {&t, &empty, 1},  {&empty, &t, -1}, {&empty, &empty, 0},
        {&none, &null, -1}, {&b1, &b0, 1},  {&one, &lo, -1},  {&null, &null, 0},
    };
    for (const auto& k : cases) {
        const int32_t r = VarCellCompare(*k.a, *k.b);
        EXPECT_EQ((r > 0) - (r < 0), k.sign) << (&k - cases);
    }
    VarCellClear(&t);
}

TEST(StorageObjects, CountsHoldUnderThreads)
{
    IVectorGuts* v = NewVectorGuts();
    VarCell shared = Text("shared");
    v->SetElement(0, &shared);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                VarCell mine;
                VarCellAssign(&mine, shared);
                IVectorGuts* c = v->Clone();
                VarCell e;
                c->GetElement(&e, 0);
                // The clone goes first on purpose: e has its own reference and must stay valid
                // without it.
                c->Release();
                VarCellClear(&e);
                VarCellClear(&mine);
            }
        });
    for (auto& t : threads)
        t.join();
    // Only the cell and v's slot are left. A count lost or doubled in any of the 8 x 20000 rounds
    // would show here.
    EXPECT_EQ(Refs(shared.guts()), 2u);
    EXPECT_EQ(v->Release(), 0u);
    EXPECT_EQ(Refs(shared.guts()), 1u);
    VarCellClear(&shared);
}

} // namespace
