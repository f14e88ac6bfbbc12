/*
 * Checks validation, sizing and lookup of flattened entries against byte strings put together with
 * the builders of flexbuild.h. An entry is a little-endian 32-bit length word that counts itself,
 * then optional header items, a descriptor and the data. The validator must return the length of a
 * well-formed entry and -1 for a malformed one, and the sizing functions must agree with it on
 * where the data ends. The last two tests deal with large element counts in few bytes and with
 * entries that take too many steps for their size.
 */
#include <gtest/gtest.h>

#include "flexbuild.h"
#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zkcom/zkstr.h"

namespace {

// With the exact flag the entry must fill the buffer; without it, bytes may follow the entry.
constexpr int32_t kExactData = FlexValidateExact | FlexValidateWithData;

// Works on a heap copy of exactly the entry's size, which is dropped on return, so a change the
// validator makes to the bytes is not seen by the caller.
int32_t Validate(const Bytes& b, int32_t flags = kExactData)
{
    auto copy = Exact(b);
    return FlexEntryValidate(copy.get(), static_cast<int32_t>(b.size()), flags);
}

// By offset: length 40 at 0, attribute tag at 4 and its length 28 at 6, name tag at 10 and its
// length 12 at 12, the text "ab" at 22, the attribute's descriptor at 24 and its 1.0 at 26, then
// the entry's own descriptor at 34 and its zero at 36. The lengths add up: 12 + 12 = 24 and 6 + 28
// = 34.
Bytes WorkedExample()
{
    return Raw({0x28, 0, 0, 0, 0x02, 0x40, 0x1C, 0, 0, 0, 0x03, 0x40, 0x0C, 0, 0, 0, 0x00, 0x09, 0x02, 0, 0, 0,
                0x61, 0x62, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00, 0x03, 0, 0, 0, 0});
}

TEST(FlexEntry, WorkedExampleValidatesAndIsSearchable)
{
    const Bytes b = WorkedExample();
    ASSERT_EQ(b.size(), 40u);
    // Ties the builders to bytes written by hand, as the other tests rely on the builders.
    EXPECT_EQ(b, Ent(Attr("ab", U16(FlexF64) + F64(1.0)) + U16(FlexI32) + I32(0)));
    EXPECT_EQ(Validate(b), 40);

    const uint8_t* entry = b.data();
    EXPECT_EQ(FlexDescriptorOf(entry) - entry, 34);
    EXPECT_EQ(FlexDataOf(entry) - entry, 36);
    // Counted from offset 4 and including the descriptor: 4 + 32 = 36, where the data starts.
    EXPECT_EQ(FlexHeaderSize(entry + 4), 32);

    CZkCStr upper("AB"), shorter("a");
    // "AB" finds "ab", so case is ignored, while the shorter "a" further down must not match as a
    // prefix.
    const uint8_t* attr = FlexFindAttribute(entry + 4, &upper);
    ASSERT_NE(attr, nullptr);
    // The result points at the attribute's length word, past the two-byte tag at 4.
    EXPECT_EQ(attr - entry, 6);
    double stored = 0;
    LoadF64(FlexDataOf(attr), &stored);
    EXPECT_EQ(stored, 1.0);
    EXPECT_EQ(FlexFindAttribute(entry + 4, &shorter), nullptr);
    EXPECT_EQ(FlexFindItemEntry(attr + 4, FlexAttrName) - entry, 12);
    // The name item lies inside the attribute, and a search of the outer items does not go down
    // into it.
    EXPECT_EQ(FlexFindItemEntry(entry + 4, FlexAttrName), nullptr);
}

TEST(FlexEntry, SizesOfValues)
{
    // The lengths are worked out by hand. For the three packed FlexU8: length word 4, descriptor
    // 2, dimension count 2, element type entry 6, dimension 4, three data bytes and one pad byte
    // make 22. Strings in an array are padded one by one instead: "a" takes 6 bytes and "bcd" 8,
    // which gives 32.
    struct Case {
        const char* what;
        Bytes entry;
        int32_t length;
    } cases[] = {
        {"FlexI32", Ent(U16(FlexI32) + I32(7)), 10},
        {"empty string", Ent(U16(FlexString) + I32(0)), 10},
        {"odd string", Ent(U16(FlexString) + Str("abc")), 14},
        {"FlexU8 with pad", Ent(U16(FlexU8) + Raw({5, 0})), 8},
        {"three FlexU8 packed", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexU8)) + I32(3) + Raw({1, 2, 3, 0})), 22},
        {"three FlexI16", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexI16)) + I32(3) + Raw({1, 0, 2, 0, 3, 0})), 24},
        {"strings a, bcd", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexString)) + I32(2) + Str("a") + Str("bcd")), 32},
        {"ndims 0 holds one element", Ent(U16(FlexArray) + U16(0) + Ent(U16(FlexI32)) + I32(9)), 18},
        {"zero dimension holds nothing", Ent(U16(FlexArray) + U16(2) + Ent(U16(FlexF64)) + I32(0) + I32(1 << 30)), 22},
        {"cluster U8, I32", Ent(U16(FlexCluster) + U16(2) + Ent(U16(FlexU8)) + Ent(U16(FlexI32)) + Raw({5, 0}) + I32(7)),
         26},
        {"nested FlexFlexData", Ent(U16(FlexFlexData) + Ent(U16(FlexI16) + U16(0))), 14},
        {"FlexTypeDesc", Ent(U16(FlexTypeDesc) + Ent(U16(FlexI16))), 12},
        {"wide string", Ent(U16(FlexWString) + I32(2) + U16('h') + U16('i')), 14},
        {"unrecognised 0x700 has no data", Ent(U16(0x700)), 6},
        {"marker between attributes",
         Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(0x8000) + Attr("b", U16(FlexI32) + I32(2)) + U16(FlexI32) + I32(0)),
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<int32_t>(c.entry.size()), c.length);
        EXPECT_EQ(Validate(c.entry), c.length);
        const uint8_t* e = c.entry.data();
        // The value's size leaves out the final pad byte, so it is rounded up before the
        // comparison: a FlexU8 has size 1 but fills two bytes.
        EXPECT_EQ(RoundEven(FlexValueSize(FlexDescriptorOf(e), FlexDataOf(e))), (e + c.entry.size()) - FlexDataOf(e));
    }

    // For FlexString the size is just its count word, 4, whatever the text's length; variable
    // tells such types from those whose size is complete.
    struct TypeCase {
        int32_t code;
        int32_t size;
        bool variable;
    } types[] = {{FlexVoid, 0, false},   {FlexU8, 1, false},       {FlexBool16, 2, false}, {FlexError, 4, false},
                 {FlexF64, 8, false},    {FlexComplexF64, 16, false}, {0x600, 32, false},  {FlexString, 4, true},
                 {0x904, 4, true},       {FlexWString, 4, true},   {0xB00, 4, true},      {FlexFlexData, 8, true},
                 {FlexTypeDesc, 6, true}, {FlexArray, 0, true},    {0x700, 0, false},     {0xC00, 0, false}};
    for (const TypeCase& t : types) {
        // Starts as the opposite of the expected answer, so that a call which leaves it unset
        // fails the test.
        bool variable = !t.variable;
        EXPECT_EQ(FlexTypeSize(t.code, &variable), t.size) << std::hex << t.code;
        EXPECT_EQ(variable, t.variable) << std::hex << t.code;
    }
    EXPECT_EQ(FlexScalarSize(FlexI64), 8);
    EXPECT_EQ(FlexScalarSize(FlexString), 0);
}

TEST(FlexEntry, MalformedEntriesAreInvalid)
{
    const Bytes i32 = U16(FlexI32) + I32(0);
    // Each level wraps the value so far in an attribute and adds a plain value behind it, so
    // attributes end up inside attributes.
    auto nestedAttributes = [&](int levels) {
        Bytes value = i32;
        for (int i = 0; i < levels; ++i)
            value = Attr("x", value) + i32;
        return Ent(value);
    };
    // Several counts would look right after careless 32-bit arithmetic. The wide string needs 4 +
    // 2 * 0x7FFFFFFE bytes, which wraps to 0; 65536 * 65536 elements wrap to 0 as well; and -2 *
    // -2 gives 4, just the number of data bytes present.
    struct Case {
        const char* what;
        Bytes entry;
    } cases[] = {
        {"length word one too big", I32(12) + i32 + Raw({0, 0})},
        {"length word odd", I32(11) + i32 + Raw({0})},
        {"negative string length", Ent(U16(FlexString) + I32(-1))},
        {"string longer than the entry", Ent(U16(FlexString) + I32(0x7FFFFFFF) + I32(0))},
        {"wide string length that wraps in 32 bits", Ent(U16(FlexWString) + I32(0x7FFFFFFE))},
        {"counted data without its count", Ent(U16(FlexBlob) + Raw({1, 0}))},
        {"odd string whose pad lies past the end", I32(13) + U16(FlexString) + I32(3) + Raw({'a', 'b', 'c'})},
        {"FlexU8 whose pad lies past the end", I32(8) + U16(FlexU8) + Raw({1})},
        {"negative dimension", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexU8)) + I32(-3))},
        {"negative times negative dimension", Ent(U16(FlexArray) + U16(2) + Ent(U16(FlexU8)) + I32(-2) + I32(-2) +
                                                  Raw({1, 2, 3, 4}))},
        {"element count 2^28", Ent(U16(FlexArray) + U16(2) + Ent(U16(FlexU8)) + I32(1 << 14) + I32(1 << 14))},
        {"element count that wraps in 32 bits", Ent(U16(FlexArray) + U16(2) + Ent(U16(FlexU8)) + I32(65536) +
                                                    I32(65536))},
        {"elements past the end", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexF64)) + I32((1 << 28) - 1))},
        {"dimensions past the end", Ent(U16(FlexArray) + U16(3) + Ent(U16(FlexU8)) + I32(1))},
        {"ndims 17", Ent(U16(FlexArray) + U16(17) + Ent(U16(FlexU8)) + Bytes(68, 0))},
        {"negative ndims", Ent(U16(FlexArray) + U16(0xFFFF) + Ent(U16(FlexU8)))},
        {"last string's pad past the end", Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexString)) + I32(2) + Str("ab") +
                                               I32(1) + Raw({'z'}))},
        {"cluster with negative count", Ent(U16(FlexCluster) + U16(0x8000) + Ent(U16(FlexU8)))},
        {"cluster member entry past the end", Ent(U16(FlexCluster) + U16(3) + Ent(U16(FlexU8)))},
        {"element type entry too long", Ent(U16(FlexArray) + U16(0) + I32(1000) + U16(FlexU8))},
        {"nested entry longer than its parent", Ent(U16(FlexFlexData) + I32(64) + U16(FlexI16))},
        {"header item entry negative", Ent(U16(0x4002) + I32(-6) + i32)},
        {"tag 0x2000", Ent(U16(0x2000) + i32)},
        {"tag 0x6000", Ent(U16(0x6000) + i32)},
        {"no descriptor", Ent(U16(0x8000) + U16(0x8000))},
        {"too short for a length word", Raw({6, 0, 0})},
        {"attributes nested too deep", nestedAttributes(kFlexMaxDepth + 1)},
        {"type descriptors nested too deep",
         [] {
             // Goes past the depth limit through element types instead of attributes; each array
             // has no dimensions and so adds only a level.
             Bytes type = Ent(U16(FlexU8));
             for (int i = 0; i < kFlexMaxDepth + 1; ++i)
                 type = Ent(U16(FlexArray) + U16(0) + type);
             return Ent(U16(FlexTypeDesc) + type);
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Validate(c.entry), -1);
        // Repeated without the exact flag, so that the refusal cannot rest on leftover bytes
        // alone.
        EXPECT_EQ(Validate(c.entry, FlexValidateWithData), -1);
    }
    EXPECT_EQ(Validate(Ent(i32) + Raw({0, 0})), -1) << "bytes left over";
    // The result is the entry's own length, 10, not the buffer's 12.
    EXPECT_EQ(Validate(Ent(i32) + Raw({0, 0}), FlexValidateWithData), 10);
    // Half the permitted depth passes, which shows that the nested form itself is valid and that
    // the case above fails for its depth.
    EXPECT_EQ(Validate(nestedAttributes(kFlexMaxDepth / 2)), static_cast<int32_t>(nestedAttributes(kFlexMaxDepth / 2).size()));

    // Every truncation of a valid entry, with its length word kept.
    const Bytes whole = Ent(Attr("gain", U16(FlexArray) + U16(1) + Ent(U16(FlexString)) + I32(2) + Str("a") +
                                          Str("bcd")) +
                            U16(FlexCluster) + U16(2) + Ent(U16(FlexU8)) + Ent(U16(FlexF64)) + Raw({1, 0}) + F64(2));
    ASSERT_EQ(Validate(whole), static_cast<int32_t>(whole.size()));
    // The length word still claims the full size, or is itself cut when n is below 4. Each cut is
    // copied to a block of its own size, so a sanitizer would report a read beyond it.
    for (size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_EQ(Validate(cut, FlexValidateWithData), -1) << n;
    }
}

TEST(FlexEntry, WriteLengthsCorrectsLengthWords)
{
    Bytes b = WorkedExample();
    b[0] = 41;  // outer length
    b[12] = 14; // name entry length
    // Without the write flag the wrong lengths are an error; with it, the same bytes are accepted
    // and put right below.
    EXPECT_EQ(Validate(b), -1);
    // The corrected bytes are needed afterwards, so the test keeps its own copy instead of calling
    // Validate.
    auto copy = Exact(b);
    EXPECT_EQ(FlexEntryValidate(copy.get(), 40, kExactData | FlexValidateWriteLengths), 40);
    EXPECT_EQ(Bytes(copy.get(), copy.get() + 40), WorkedExample());
}

TEST(FlexEntry, NamedAttributeLookup)
{
    const Bytes i32 = U16(FlexI32) + I32(0);
    // An attribute whose name entry carries a header item of its own.
    const Bytes odd = U16(0x4002) + Ent(U16(0x4003) + Ent(NameItem("q") + U16(0x900) + Str("odd")) + i32);
    const Bytes b = Ent(Attr("Gain", i32) + odd + Attr("gain", U16(FlexF64) + F64(0)) + i32);
    ASSERT_EQ(Validate(b), static_cast<int32_t>(b.size()));
    const uint8_t* items = b.data() + 4;
    // Both "Gain" and "gain" match when case is ignored, and the first one wins. This lookup
    // returns the item's tag, where FlexFindAttribute returns the length word behind it.
    EXPECT_EQ(FlexFindNamedAttribute(items, "gAIN", 4), items);
    // The length is compared too, so three matching letters do not find a name of four.
    EXPECT_EQ(FlexFindNamedAttribute(items, "Gai", 3), nullptr);
    // The entry as a whole validates, but an attribute whose name entry starts with an item of its
    // own is not found by its name.
    EXPECT_EQ(FlexFindNamedAttribute(items, "odd", 3), nullptr);
    EXPECT_EQ(FlexFindItem(items, FlexAttrNamed), items);

    EXPECT_EQ(CZkStr::CompareNoCase("Gain", "gAIN", 4), 0);
    EXPECT_NE(CZkStr::CompareNoCase("ab", "xb", 2), 0);
    // Only the first character is compared here, so the differing second one does not matter.
    EXPECT_EQ(CZkStr::CompareNoCase("ab", "aX", 1), 0);
}

} // namespace

// Elements whose size the type alone gives, zero-size ones included, are
// sized by multiplication: each entry here once took seconds of walking.
TEST(FlexEntry, CostFollowsTheBytesNotTheCounts)
{
    // The largest element count accepted, one below the 2^28 that is refused as malformed above.
    const int32_t most = (1 << 28) - 1;
    // An array with no dimensions holds one element, so its size is that of the element type:
    // nothing for FlexVoid.
    const Bytes noDims = U16(FlexArray) + U16(0);
    // Each entry declares about 2^28 elements that take no data bytes. The two dimensions of 16383
    // in the last one multiply to 268402689, still below 2^28 = 268435456.
    struct Case {
        const char* what;
        Bytes entry;
    } cases[] = {
        {"arrays without dimensions of FlexVoid",
         Ent(U16(FlexArray) + U16(1) + Ent(noDims + Ent(U16(FlexVoid))) + I32(most))},
        {"three levels of them",
         Ent(U16(FlexArray) + U16(1) + Ent(noDims + Ent(noDims + Ent(noDims + Ent(U16(FlexVoid))))) + I32(most))},
        {"clusters of sixteen of them",
         [&] {
             // Sixteen members of size zero make a cluster of size zero, so it too can be sized
             // without visiting its elements.
             Bytes members;
             for (int i = 0; i < 16; ++i)
                 members = members + Ent(noDims + Ent(U16(FlexVoid)));
             return Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexCluster) + U16(16) + members) + I32(most));
         }()},
        {"clusters of them and of unrecognised codes", Ent(U16(FlexArray) + U16(2) +
                                 Ent(U16(FlexCluster) + U16(2) + Ent(noDims + Ent(U16(0x700))) + Ent(U16(FlexVoid))) +
                                 I32(16383) + I32(16383))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto size = static_cast<int32_t>(c.entry.size());
        EXPECT_EQ(Validate(c.entry), size);
        const uint8_t* e = c.entry.data();
        // No rounding here: with elements of size zero no pad byte follows, and the size must
        // reach the end exactly.
        EXPECT_EQ(FlexValueSize(FlexDescriptorOf(e), FlexDataOf(e)), e + size - FlexDataOf(e));
    }
    // Such elements of one byte stay packed, as their walk measured them.
    const Bytes bytes = Ent(U16(FlexArray) + U16(1) + Ent(noDims + Ent(U16(FlexU8))) + I32(3) + Raw({1, 2, 3, 0}));
    // Three one-byte elements take three bytes and a single pad at the end, not a pad each.
    EXPECT_EQ(Validate(bytes), static_cast<int32_t>(bytes.size()));
    // Two data bytes cannot hold three elements, so sizing by multiplication must still be checked
    // against the entry's end.
    EXPECT_EQ(Validate(Ent(U16(FlexArray) + U16(1) + Ent(noDims + Ent(U16(FlexU8))) + I32(3) + Raw({1, 2}))), -1);
}

// Where each element must be walked and costs more steps than its bytes
// (many zero-size members beside one string), the entry is refused once the
// steps pass the budget its bytes allow; ordinary arrays of records are not.
TEST(FlexEntry, StepsBeyondTheBudgetOfTheBytesAreInvalid)
{
    // Builds an array of count clusters, each a string and then members of memberType. The
    // string's size varies with its text, so the place of the next record is not known from the
    // type alone.
    auto records = [](int members, int count, const Bytes& memberType, const Bytes& memberData) {
        Bytes type = Ent(U16(FlexString));
        // An empty string still has its four-byte count.
        Bytes one = Str("");
        for (int i = 0; i < members; ++i) {
            type = type + Ent(memberType);
            one = one + memberData;
        }
        Bytes data;
        for (int i = 0; i < count; ++i)
            data = data + one;
        return Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexCluster) + U16(static_cast<uint16_t>(members + 1)) + type) +
                   I32(count) + data);
    };
    // Each record has 201 members but just the 4 bytes of its empty string, so walking them all
    // means 201000 members for 4000 bytes of data.
    const Bytes hostile = records(200, 1000, U16(FlexVoid), {});
    EXPECT_EQ(Validate(hostile), -1);
    // Here a record has 4 members in 16 bytes: 4000 members for 16000 bytes, which stays within
    // the budget.
    const Bytes ordinary = records(3, 1000, U16(FlexI32), I32(5));
    EXPECT_EQ(Validate(ordinary), static_cast<int32_t>(ordinary.size()));
}
