/*
 * Exercises a reference-counted variant that holds numbers, text, dictionaries and vectors. Copies
 * share one guts object, and a write to a shared vector clones it first, so the tests compare
 * Guts() pointers and reference counts as well as values. The remaining tests cover conversion
 * between types, ordering, element access beyond the ends and concurrent copying. Tests of narrow
 * text conversion run in a fixture that pins the C locale, which is process-wide state.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.h"
#include "foundation/vardata.h"

namespace {

VarData Number(double d)
{
    VarData v;
    v.SetDouble(d);
    return v;
}

VarData U64(uint64_t u)
{
    VarData v;
    v.SetU64(u);
    return v;
}

VarData Bool(bool b)
{
    VarData v;
    v.SetBool(b);
    return v;
}

// Clear() leaves VD_NULL, while a newly built value is VD_EMPTY; the two compare as different.
VarData Null()
{
    VarData v;
    v.Clear();
    return v;
}

// Returns a copy, so the text outlives a temporary argument. A value of another type yields a
// marker that shows up in the failure message.
std::string Ansi(const VarData& v)
{
    const char* s = nullptr;
    return v.GetAnsiString(&s) ? s : "<not ansi>";
}

// Release returns the count that remains, so taking and dropping one reference reads the count
// without changing it. The pointer must not be null, which rules out the empty text.
uint32_t Refs(IVarGuts* g)
{
    g->AddRef();
    return g->Release();
}

// The C library's multibyte conversion follows the C locale; pin UTF-8.
class VarDataText : public ::testing::Test {
protected:
    // The old locale name is copied before the second call, because setlocale may reuse the
    // storage it returned.
    void SetUp() override { old_ = std::setlocale(LC_ALL, nullptr), std::setlocale(LC_ALL, "C.UTF-8"); }
    void TearDown() override { std::setlocale(LC_ALL, old_.c_str()); }
    std::string old_;
};

TEST(VarData, ConstructionAndSize)
{
    VarData empty;
    EXPECT_EQ(empty.Type(), VD_EMPTY);
    VarData a("Hello"), none(""), nullText(static_cast<const char*>(nullptr)), w(u"Gr\u00FC\u00DFe");
    EXPECT_EQ(a.Type(), VD_ANSISTRING);
    EXPECT_EQ(none.Type(), VD_ANSISTRING);
    EXPECT_EQ(none.Guts(), nullptr) << "the empty text has no object";
    EXPECT_EQ(nullText.Guts(), nullptr);
    EXPECT_EQ(Ansi(none), "");
    EXPECT_EQ(w.Type(), VD_UNICODESTRING);
    EXPECT_EQ(std::u16string(w.UnicodeText()), u"Gr\u00FC\u00DFe");
    EXPECT_EQ(a.UnicodeText(), nullptr);
    EXPECT_EQ(std::u16string(VarData(u"").UnicodeText()), u"");

    VarData dict;
    VarData::MakeDictionary(&dict);
    VarData vec;
    // Writing element 3 of an empty value creates a vector of four, with elements 0 to 2 unset.
    vec.SetElement(3, Number(1));
    struct Case {
        VarData value;
        uint32_t size;
    };
    // Size counts characters for text and elements for vectors. The wide text counts 5 code units,
    // although it would take 7 bytes in UTF-8. Scalars have size 0.
    const Case cases[] = {{a, 5}, {none, 0}, {w, 5}, {dict, 0}, {vec, 4}, {Number(12345), 0}, {Null(), 0}};
    for (const auto& k : cases)
        EXPECT_EQ(k.value.Size(), k.size) << (&k - cases);

    uint64_t u = 0;
    EXPECT_TRUE(U64(1ULL << 40).GetU64(&u));
    EXPECT_EQ(u, 1ULL << 40);
    // GetU64 does not convert: a double is refused even when its value would fit.
    EXPECT_FALSE(Number(1).GetU64(&u));
    const char* s = nullptr;
    EXPECT_FALSE(w.GetAnsiString(&s));
    VarData i;
    i.SetDouble(7);
    EXPECT_EQ(i.Type(), VD_DOUBLE);
    EXPECT_EQ(i.ToDouble(), 7.0);
}

TEST(VarData, ReferencesFollowCopiesAndOverwrites)
{
    VarData a("shared");
    IVarGuts* g = a.Guts();
    {
        VarData b(a);
        EXPECT_EQ(b.Guts(), g);
        EXPECT_TRUE(a.IsShared());
        VarData c;
        c = b;
        // One reference each for a, b and c. SetBool on c and Clear on b then give theirs back,
        // which leaves a unshared after the block.
        EXPECT_EQ(Refs(g), 3u);
        c = c;
        EXPECT_EQ(Refs(g), 3u) << "assignment to itself";
        c.SetBool(true);
        EXPECT_EQ(Refs(g), 2u);
        b.Clear();
        EXPECT_EQ(b.Type(), VD_NULL);
    }
    EXPECT_FALSE(a.IsShared());
    a.SetAnsiString(Ansi(a).c_str()); // its own text
    EXPECT_EQ(Ansi(a), "shared");
}

TEST(VarData, BoolAndDoubleConversions)
{
    VarData eleven;
    // The code is written straight into the field, past the setters, to show that a type the
    // conversions do not handle reads as false and 0.
    eleven.type = 11;
    VarData dict;
    VarData::MakeDictionary(&dict);
    struct Case {
        VarData value;
        bool b;
        double d;
    };
    // A U64 is a count of nanoseconds, and as a double it becomes days: 43200000000000 ns is 0.5.
    // Text can be true and still have no numeric value, as "on" gives true and 0. NaN counts as
    // false.
    const Case cases[] = {
        {VarData(), false, 0},
        {Null(), false, 0},
        {eleven, false, 0},
        {Bool(true), true, 1},
        {Bool(false), false, 0},
        {Number(-0.5), true, -0.5},
        {Number(0), false, 0},
        {Number(std::nan("")), false, std::nan("")},
        {U64(0), false, 0},
        {U64(86400000000000ULL), true, 1.0},
        {U64(43200000000000ULL), true, 0.5},
        {VarData("on"), true, 0},
        {VarData("2.5"), true, 2.5},
        {VarData(""), false, 0},
        {VarData(u"3"), true, 3},
        {dict, false, 0},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.value.ToBool(), k.b) << (&k - cases);
        // NaN is unequal even to itself, so it cannot go through the ordinary comparison.
        if (std::isnan(k.d))
            EXPECT_TRUE(std::isnan(k.value.ToDouble()));
        else
            EXPECT_DOUBLE_EQ(k.value.ToDouble(), k.d) << (&k - cases);
    }
}

TEST(VarData, LargeU64DropsTheBitsBeyond53)
{
    // 2^53 + 1 rounds to 2^53 either way; 2^54 + 6 would round up to 2^54 + 8
    // but its bits beyond the 53 most significant are dropped: 2^54 + 4.
    const uint64_t x = (1ULL << 54) + 6;
    EXPECT_EQ(U64NanosecondsToDays(x), static_cast<double>((1ULL << 54) + 4) / 86400000000000.0);
    // A 64-bit value keeps its top 53 bits and loses the low 11, hence 2^64 - 2048; rounding to
    // nearest would give 2^64. The next value fits in 53 bits and passes unchanged.
    EXPECT_EQ(U64NanosecondsToDays(UINT64_MAX), static_cast<double>(UINT64_MAX - 2047) / 86400000000000.0);
    EXPECT_EQ(U64NanosecondsToDays((1ULL << 53) - 1), static_cast<double>((1ULL << 53) - 1) / 86400000000000.0);
}

TEST(VarData, CompareByCodeThenValue)
{
    struct Case {
        VarData a, b;
        int sign;
    };
    // The type code decides before the value, so the number 1 sorts below the U64 1. The pair 5
    // and 2^32 + 5 has equal low halves and would tie if only 32 bits were compared. Text compares
    // by character code, which puts "Name" before "name". NaN sorts below 1.
    const Case cases[] = {
        {Number(1), U64(1), -1},
        {Bool(true), Bool(false), 1},
        {Number(1), Number(2), -1},
        {Number(std::nan("")), Number(1), -1},
        {Number(2), Number(2), 0},
        {U64(5), U64((1ULL << 32) | 5), -1},
        {U64(7), U64(7), 0},
        {VarData("Name"), VarData("name"), -1},
        {VarData("Name"), VarData("Name"), 0},
        {VarData(u"b"), VarData(u"B"), 1},
        {VarData("x"), VarData(""), 1},
        {VarData(""), VarData(static_cast<const char*>(nullptr)), 0},
        {VarData(), Null(), -1},
        {Null(), Null(), 0},
    };
    for (const auto& k : cases) {
        const int32_t r = k.a.Compare(k.b);
        // Reduced to its sign, because callers may rely on the sign of Compare but not on its
        // size.
        EXPECT_EQ((r > 0) - (r < 0), k.sign) << (&k - cases);
    }
}

TEST(VarData, ElementsOfVectorsAndScalars)
{
    VarData v = Number(5.0);
    // The scalar moves into element 0 when the value turns into a vector, and the gap at index 1
    // is filled with VD_NULL.
    v.SetElement(2, VarData("x"));
    EXPECT_EQ(v.Type(), VD_VECTOR);
    ASSERT_EQ(v.Size(), 3u);
    EXPECT_EQ(v.GetElement(0).ToDouble(), 5.0);
    EXPECT_EQ(v.GetElement(1).Type(), VD_NULL);
    EXPECT_EQ(Ansi(v.GetElement(2)), "x");
    EXPECT_EQ(v.GetElement(3).Type(), VD_NULL);
    EXPECT_EQ(v.GetElement(-1).Type(), VD_NULL);
    // Reading does not treat a scalar as a vector of one; only a write converts it.
    EXPECT_EQ(Bool(true).GetElement(0).Type(), VD_NULL);
    VarData text("abc");
    EXPECT_EQ(text.GetElement(0).Type(), VD_NULL);

    VarData grid = Null();
    // Rows are vectors of their own lengths: row 0 stays VD_NULL while row 1 gets three elements.
    grid.SetElement2D(1, 2, Number(9));
    EXPECT_EQ(grid.GetElement(0).Type(), VD_NULL);
    EXPECT_EQ(grid.GetElement2D(1, 2).ToDouble(), 9.0);
    EXPECT_EQ(grid.GetElement2D(1, 0).Type(), VD_NULL);
    EXPECT_EQ(grid.GetElement2D(5, 5).Type(), VD_NULL);

    // A negative index throws on a write, whereas the read of element -1 above just finds nothing.
    EXPECT_THROW(v.SetElement(-1, Number(1)), Exception);
}

TEST(VarData, CopyOnWrite)
{
    VarData a;
    a.SetElement(0, Number(1));
    a.SetElement(1, Number(2));
    VarData b = a;
    // b clones the vector before writing and drops its reference to the old one, which is why a
    // ends up unshared.
    b.SetElement(1, Number(20));
    EXPECT_EQ(a.GetElement(1).ToDouble(), 2.0);
    EXPECT_EQ(b.GetElement(1).ToDouble(), 20.0);
    EXPECT_NE(a.Guts(), b.Guts());
    EXPECT_FALSE(a.IsShared());

    // A table grid: rows are shared between copies until one is written.
    VarData grid = Null();
    grid.SetElement2D(0, 0, VarData("Table"));
    grid.SetElement2D(1, 1, VarData("Cell"));
    VarData copy = grid;
    IVarGuts* before = grid.Guts();
    copy.SetElement2D(1, 1, VarData("Cell"));
    EXPECT_EQ(copy.Guts(), before) << "an equal write makes no copy";
    EXPECT_TRUE(grid.IsShared());
    copy.SetElement2D(1, 1, VarData("CELL"));
    EXPECT_NE(copy.Guts(), before) << "a change of letter case is a change";
    EXPECT_EQ(Ansi(copy.GetElement2D(1, 1)), "CELL");
    EXPECT_EQ(Ansi(grid.GetElement2D(1, 1)), "Cell");
    EXPECT_EQ(grid.GetElement(0).Compare(copy.GetElement(0)), 0);
    EXPECT_EQ(grid.GetElement(0).Guts(), copy.GetElement(0).Guts()) << "the untouched row is still shared";

    // An unshared grid is written in place.
    VarData solo = Null();
    solo.SetElement2D(0, 0, Number(1));
    // The temporary returned by GetElement is gone at the end of this statement. If it were kept,
    // its reference would make the row shared and the write below would clone it.
    IVarGuts* row = solo.GetElement(0).Guts();
    IVarGuts* top = solo.Guts();
    solo.SetElement2D(0, 1, Number(2));
    EXPECT_EQ(solo.Guts(), top);
    EXPECT_EQ(solo.GetElement(0).Guts(), row);

    VarData d1;
    VarData::MakeDictionary(&d1);
    VarData d2 = d1;
    // MakeUnique clones a dictionary at once, without waiting for a write.
    d2.MakeUnique();
    EXPECT_NE(d1.Guts(), d2.Guts());
    EXPECT_FALSE(d1.IsShared());
    VarData s1("text"), s2 = s1;
    s2.MakeUnique();
    EXPECT_EQ(s1.Guts(), s2.Guts()) << "strings are not cloned";
}

TEST(VarData, SharedVectorsAcrossThreads)
{
    VarData original;
    const VarData row("row");
    for (int i = 0; i < 4; ++i)
        original.SetElement(i, row);
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches its own slot, so the counters need
    // no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Eight threads copy and release the same vector and its row object, so a count that
            // was not atomic would drift. Each round overwrites one element and checks that its
            // neighbour still reads "row".
            for (int n = 0; n < 2000; ++n) {
                VarData mine = original;
                mine.SetElement(n % 4, Number(t));
                if (mine.GetElement(n % 4).ToDouble() != t || Ansi(mine.GetElement((n + 1) % 4)) != "row")
                    ++wrong[t];
            }
        });
    for (auto& t : threads)
        t.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
    // After the joins the private copies are gone. A lost or surplus reference would show up here
    // or in the count of 5 below.
    EXPECT_FALSE(original.IsShared());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Ansi(original.GetElement(i)), "row");
    EXPECT_EQ(Refs(row.Guts()), 5u) << "the row and four elements";
}

TEST_F(VarDataText, ChangeTypeToNarrowText)
{
    VarData dict;
    VarData::MakeDictionary(&dict);
    const VarData half = Number(0.5);
    // The cast holds because MakeDictionary has just put a dictionary object into the value.
    static_cast<IVarDataDictionary*>(dict.Guts())->SetEntry(u"k\u00E9y", &half);
    // 0xD800 is the first half of a surrogate pair with no second half. The whole conversion gives
    // empty text, not the part before it.
    const WCHAR16 lone[] = {u'a', 0xD800, u'b', 0};
    struct Case {
        VarData value;
        const char* text;
    };
    // Doubles print with an upper-case exponent and no padding, and a U64 turns into empty text.
    // The literal for the German word is split before its last letter because a hex escape would
    // otherwise take the "e" as another digit.
    const Case cases[] = {
        {Bool(true), "on"},
        {Bool(false), "off"},
        {Number(0.5), "0.5"},
        {Number(1e20), "1E+20"},
        {Number(-1e-5), "-1E-5"},
        {U64(12), ""},
        {Null(), ""},
        {VarData(), ""},
        {VarData(u"Gr\u00FC\u00DFe"), "Gr\xC3\xBC\xC3\x9F" "e"},
        // Three bytes for each unit: more than twice the length.
        {VarData(u"\u20AC\u20AC\u20AC"), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {VarData(lone), ""},
        {dict, "{k\xC3\xA9y=0.5}"},
    };
    for (const auto& k : cases) {
        VarData v = k.value;
        v.ChangeTypeIfDifferent(static_cast<uint16_t>(VD_ANSISTRING));
        EXPECT_EQ(v.Type(), VD_ANSISTRING) << (&k - cases);
        EXPECT_EQ(Ansi(v), k.text) << (&k - cases);
        // Text that comes out empty has no object, the same as a value built from "".
        EXPECT_EQ(v.Guts() == nullptr, *k.text == 0) << (&k - cases);
    }
    VarData same("kept");
    IVarGuts* g = same.Guts();
    same.ChangeTypeIfDifferent(static_cast<uint16_t>(VD_ANSISTRING));
    EXPECT_EQ(same.Guts(), g);
    VarData d = Number(1);
    // An unsupported target type throws and leaves the value as it was.
    EXPECT_THROW(d.ChangeType(static_cast<uint16_t>(VD_UNICODESTRING)), Exception);
    EXPECT_EQ(d.ToDouble(), 1.0);
}

} // namespace
