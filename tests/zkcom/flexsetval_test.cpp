/*
 * Checks what CPqFlex answers when a value is stored as one type and asked for as another, and
 * which bytes the setters leave behind. Values go in through setters or, by way of Load, as a
 * ready flattened entry. They come back through typed getters or through Written, whose result is
 * compared with an entry assembled by hand. Within a test one container is often reused, so a step
 * may depend on the type or the attributes an earlier step left. Many failing calls are followed
 * by a look at the output or the bytes, because what a failure leaves alone matters too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zktestutil.h"

namespace {

Bytes F32(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return I32(static_cast<int32_t>(u));
}

// A container holding exactly the given entry.
void Load(CPqFlex& f, const Bytes& entry)
{
    TestBlob blob;
    blob.units.assign(entry.begin(), entry.end());
    // A fatal assertion leaves just this helper, not the calling test, which runs on with the
    // container as it is.
    ASSERT_EQ(f.Unflatten(&blob), S_OK);
}

enum class Getter { I32, UI32, I64, UI64, F64 };

// Reads the value through one getter; the output starts at a marker value
// so that "untouched" shows.
HRESULT Get(CPqFlex& f, Getter g, long double* value)
{
    HRESULT hr;
    switch (g) {
    case Getter::I32: {
        // 111 is exact in each output type and in long double, so a getter that writes nothing
        // yields exactly 111 and one that clears its output yields 0.
        int32_t v = 111;
        hr = f.GetI32(&v);
        *value = v;
        break;
    }
    case Getter::UI32: {
        uint32_t v = 111;
        hr = f.GetUI32(&v);
        *value = v;
        break;
    }
    case Getter::I64: {
        int64_t v = 111;
        hr = f.GetI64(&v);
        *value = v;
        break;
    }
    case Getter::UI64: {
        uint64_t v = 111;
        hr = f.GetUI64(&v);
        *value = v;
        break;
    }
    default: {
        double v = 111;
        hr = f.GetF64(&v);
        *value = v;
        break;
    }
    }
    return hr;
}

TEST(FlexAccessors, NumericConversionTable)
{
    using Set = std::function<void(CPqFlex&)>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Powers of two are exact in long double. Where that type has fewer than 64 bits of precision,
    // two64 - 1 rounds to two64, but so does the widened UINT64_MAX it is compared with, and the
    // row still matches.
    const long double two63 = 9223372036854775808.0L;
    const long double two64 = 18446744073709551616.0L;
    auto i8 = [](int v) -> Set { return [v](CPqFlex& f) { f.SetI8(v); }; };
    auto u16 = [](int v) -> Set { return [v](CPqFlex& f) { f.SetUI16(v); }; };
    auto i32 = [](int32_t v) -> Set { return [v](CPqFlex& f) { f.SetI32(v); }; };
    auto u32 = [](uint32_t v) -> Set { return [v](CPqFlex& f) { f.SetUI32(v); }; };
    auto i64 = [](int64_t v) -> Set { return [v](CPqFlex& f) { f.SetI64(v); }; };
    auto u64 = [](uint64_t v) -> Set { return [v](CPqFlex& f) { f.SetUI64(v); }; };
    auto f64 = [](double v) -> Set { return [v](CPqFlex& f) { f.SetF64(v); }; };
    auto f32 = [](float v) -> Set { return [v](CPqFlex& f) { Load(f, Ent(U16(FlexF32) + F32(v))); }; };
    const Set boolean = [](CPqFlex& f) { f.SetBool(1); };
    const Set complex = [](CPqFlex& f) { f.SetComplexF64(1, 2); };
    const Set text = [](CPqFlex& f) {
        CZkCStr s("12");
        f.SetString(&s);
    };
    constexpr HRESULT OK = S_OK, OVER = DISP_E_OVERFLOW, MISMATCH = DISP_E_TYPEMISMATCH;
    // The expected value shows one of three outcomes: the converted number on success, 0 after an
    // overflow, or the marker 111 after a type mismatch, where the output is not written.
    struct Row {
        const char* what;
        Set set;
        Getter getter;
        HRESULT hr;
        // Fractions are cut towards zero, so -1.9 gives -1. The range test looks at the number
        // before the cut: -0.5 overflows as UI32 although it would cut to 0, and 2147483647.5
        // overflows as I32. The upper edge of UI32 is more lenient, as 4294967295.5 is accepted
        // and gives 4294967295, while 2^32 is refused. NaN counts as an overflow for I32 and UI32.
        long double value;
    } rows[] = {
        {"I32 of I8 -5", i8(-5), Getter::I32, OK, -5},
        {"I32 of U16 65535", u16(65535), Getter::I32, OK, 65535},
        {"I32 of U32 2^31", u32(2147483648u), Getter::I32, OVER, 0},
        {"I32 of F32 2^31", f32(2147483648.0f), Getter::I32, OVER, 0},
        {"I32 of F32 -2^31", f32(-2147483648.0f), Getter::I32, OK, -2147483648.0L},
        {"I32 of F64 -2^31", f64(-2147483648.0), Getter::I32, OK, -2147483648.0L},
        {"I32 of F64 -2147483648.5", f64(-2147483648.5), Getter::I32, OVER, 0},
        {"I32 of F64 -1.9", f64(-1.9), Getter::I32, OK, -1},
        {"I32 of F64 2147483647.5", f64(2147483647.5), Getter::I32, OVER, 0},
        {"I32 of F64 NaN", f64(nan), Getter::I32, OVER, 0},
        {"I32 of I64 2^32", i64(int64_t{1} << 32), Getter::I32, OVER, 0},
        {"I32 of I64 -2^31", i64(INT32_MIN), Getter::I32, OK, INT32_MIN},
        {"I32 of U64 2^31-1", u64(INT32_MAX), Getter::I32, OK, INT32_MAX},
        {"I32 of FlexBool", boolean, Getter::I32, MISMATCH, 111},
        {"I32 of FlexString", text, Getter::I32, MISMATCH, 111},
        {"UI32 of I8 -1", i8(-1), Getter::UI32, OVER, 0},
        {"UI32 of I32 7", i32(7), Getter::UI32, OK, 7},
        {"UI32 of F64 3.0", f64(3.0), Getter::UI32, OK, 3},
        {"UI32 of F64 -0.5", f64(-0.5), Getter::UI32, OVER, 0},
        {"UI32 of F64 4294967295.5", f64(4294967295.5), Getter::UI32, OK, 4294967295.0L},
        {"UI32 of F64 2^32", f64(4294967296.0), Getter::UI32, OVER, 0},
        {"UI32 of U64 2^32", u64(uint64_t{1} << 32), Getter::UI32, OVER, 0},
        {"UI32 of F64 NaN", f64(nan), Getter::UI32, OVER, 0},
        {"I64 of U32 4294967295", u32(4294967295u), Getter::I64, OK, 4294967295.0L},
        {"I64 of F64 3e9", f64(3.0e9), Getter::I64, OK, 3000000000.0L},
        {"I64 of U64 2^63", u64(uint64_t{1} << 63), Getter::I64, OVER, 0},
        {"I64 of U64 2^63-1", u64(INT64_MAX), Getter::I64, OK, static_cast<long double>(INT64_MAX)},
        {"I64 of F64 2^63", f64(9223372036854775808.0), Getter::I64, OVER, 0},
        {"I64 of F64 -2^63", f64(-9223372036854775808.0), Getter::I64, OK, -two63},
        {"I64 of F32 -1e30", f32(-1e30f), Getter::I64, OVER, 0},
        {"I64 of FlexComplexF64", complex, Getter::I64, MISMATCH, 111},
        {"UI64 of I64 -1", i64(-1), Getter::UI64, OVER, 0},
        {"UI64 of U64 max", u64(UINT64_MAX), Getter::UI64, OK, two64 - 1},
        {"UI64 of F64 2^64", f64(18446744073709551616.0), Getter::UI64, OVER, 0},
        {"UI64 of F32 -0.5", f32(-0.5f), Getter::UI64, OVER, 0},
        {"UI64 of F64 1e19", f64(1e19), Getter::UI64, OK, 1e19L},
        {"F64 of U64 2^40", u64(uint64_t{1} << 40), Getter::F64, OK, 1099511627776.0L},
        {"F64 of U64 max", u64(UINT64_MAX), Getter::F64, OK, two64},
        {"F64 of I64 min", i64(INT64_MIN), Getter::F64, OK, -two63},
        {"F64 of F32 0.25", f32(0.25f), Getter::F64, OK, 0.25L},
        {"F64 of FlexBool", boolean, Getter::F64, MISMATCH, 111},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CPqFlex f;
        r.set(f);
        long double v = 0;
        EXPECT_EQ(Get(f, r.getter, &v), r.hr);
        EXPECT_EQ(v, r.value);
    }
    CPqFlex none;
    long double v = 0;
    EXPECT_EQ(Get(none, Getter::F64, &v), E_FAIL);
    EXPECT_EQ(v, 111);
}

TEST(FlexAccessors, BoolAndComplex)
{
    CPqFlex f;
    int32_t b = -1;
    ASSERT_EQ(f.SetBool(2), S_OK);
    EXPECT_EQ(f.GetBool(&b), S_OK);
    EXPECT_EQ(b, 1);
    // The value is kept in one byte and the low byte of 256 is 0, so it reads back as false, while
    // 2 above came back as 1.
    ASSERT_EQ(f.SetBool(256), S_OK);
    EXPECT_EQ(f.GetBool(&b), S_OK);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Written(&f), Ent(U16(FlexBool) + Raw({0, 0})));
    // A FlexBool16 is judged on all 16 bits: 0x100 has a zero low byte and still reads as 1.
    Load(f, Ent(U16(FlexBool16) + U16(0x100)));
    EXPECT_EQ(f.GetBool(&b), S_OK);
    EXPECT_EQ(b, 1);
    f.SetF64(1);
    // Unlike the numeric getters, GetBool writes 0 on a type mismatch, so the 5 put here must be
    // gone afterwards.
    b = 5;
    EXPECT_EQ(f.GetBool(&b), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(b, 0);

    double re = 9, im = 9;
    f.SetI32(3);
    EXPECT_EQ(f.GetComplexF64(&re, &im), S_OK);
    EXPECT_EQ(re, 3.0);
    EXPECT_EQ(im, 0.0);
    f.SetComplexF32(1.5f, -2.5f);
    EXPECT_EQ(f.GetComplexF64(&re, &im), S_OK);
    EXPECT_EQ(im, -2.5);
    float fre = 0, fim = 0;
    // Too large for a float, 1e300 becomes infinity with its sign kept, and the call succeeds
    // instead of reporting an overflow.
    f.SetComplexF64(1e300, -1e300);
    EXPECT_EQ(f.GetComplexF32(&fre, &fim), S_OK);
    EXPECT_EQ(fre, std::numeric_limits<float>::infinity());
    EXPECT_EQ(fim, -std::numeric_limits<float>::infinity());
    // Type 0x600 loads with 32 bytes of data. GetComplexF64 returns S_OK for it without touching
    // re, so the success code alone does not prove that the outputs were filled.
    Load(f, Ent(U16(0x600) + Bytes(32, 1)));
    re = im = 9;
    EXPECT_EQ(f.GetComplexF64(&re, &im), S_OK);
    EXPECT_EQ(re, 9.0);
    f.SetBool(1);
    EXPECT_EQ(f.GetComplexF32(&fre, &fim), DISP_E_TYPEMISMATCH);
}

TEST(FlexAccessors, TypeChangesKeepAttributes)
{
    // The attribute lies in front of the type word, so each change of type below has to replace
    // the bytes behind it and leave the attribute itself intact.
    CPqFlex f(5);
    CPqFlex a(1);
    CZkCStr name("a");
    ASSERT_EQ(f.SetAttribute(&name, &a), S_OK);
    ASSERT_EQ(f.SetF64(2.5), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexF64) + F64(2.5)));

    ASSERT_EQ(f.SetType(FlexString), S_OK);
    EXPECT_EQ(StringOf(&f), "");
    const Bytes before = Written(&f);
    EXPECT_EQ(f.SetType(FlexArray), E_FAIL);
    EXPECT_EQ(f.SetType(FlexVoid), E_FAIL);
    EXPECT_EQ(f.SetType(0x700), E_FAIL);
    EXPECT_EQ(Written(&f), before);

    ASSERT_EQ(f.SetType(FlexFlexData), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexFlexData) + Ent(U16(FlexI16) + U16(0))));
    ASSERT_EQ(f.SetType(FlexTypeDesc), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexTypeDesc) + Ent(U16(FlexI16))));
    // Type 0xB00 behaves differently from the refused ones above: the call returns E_FAIL, yet the
    // type is switched and the data becomes four zero bytes. E_FAIL from SetType therefore does
    // not mean that nothing changed.
    EXPECT_EQ(f.SetType(0xB00), E_FAIL);
    EXPECT_EQ(f.GetType(), 0xB00);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(0xB00) + I32(0)));
    ASSERT_EQ(f.SetType(FlexError), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexError) + I32(0)));
}

TEST(FlexAccessors, StringsAndBlobsRoundTrip)
{
    CPqFlex f;
    CZkStr withNul;
    withNul.assign("a\0bc", 4);
    ASSERT_EQ(f.SetString(&withNul), S_OK);
    EXPECT_EQ(StringOf(&f), std::string("a\0bc", 4));
    CZkCStr odd("xyz"), longer("a longer text, grown in place");
    ASSERT_EQ(f.SetString(&odd), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexString) + Str("xyz")));
    // Growing and then shrinking must end with the same bytes as storing the short text directly,
    // with no remains of the longer one.
    ASSERT_EQ(f.SetString(&longer), S_OK);
    ASSERT_EQ(f.SetString(&odd), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexString) + Str("xyz")));

    TestWStr wide, back;
    EXPECT_EQ(f.GetWString(&back), S_OK);
    EXPECT_EQ(std::u16string(back.units.begin(), back.units.end()), u"xyz");
    // Narrow text is widened byte by byte: 0xE9 becomes the unit U+00E9. A lone 0xE9 is not valid
    // UTF-8, so a UTF-8 decoder would not give this result.
    Load(f, Ent(U16(FlexString) + Str("\xE9")));
    EXPECT_EQ(f.GetWString(&back), S_OK);
    EXPECT_EQ(std::u16string(back.units.begin(), back.units.end()), u"\u00E9");

    // 0x20AC does not fit in one byte, so storing the text narrowed would lose it. The count of 3
    // in the entry is in units, not bytes.
    wide.units = {u'h', u'i', 0x20AC};
    ASSERT_EQ(f.SetWString(&wide), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexWString) + I32(3) + U16('h') + U16('i') + U16(0x20AC)));
    back.units.clear();
    EXPECT_EQ(f.GetWString(&back), S_OK);
    EXPECT_EQ(back.units, wide.units);
    wide.units = {u'o', u'k'};
    ASSERT_EQ(f.SetWString(&wide), S_OK);
    EXPECT_EQ(StringOf(&f), "ok");
    // A lone surrogate has no narrow form: refused, the receiver untouched.
    wide.units = {u'a', 0xD800};
    ASSERT_EQ(f.SetWString(&wide), S_OK);
    CZkStr receiver("stale");
    EXPECT_EQ(f.GetString(&receiver), E_FAIL);
    EXPECT_EQ(receiver, "stale");

    TestBlob blob, out;
    blob.units = {0, 1, 2, 255, 7};
    ASSERT_EQ(f.SetBlob(&blob), S_OK);
    EXPECT_EQ(f.GetBlob(&out), S_OK);
    EXPECT_EQ(out.units, blob.units);
    EXPECT_EQ(f.GetString(&receiver), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(f.SetString(&odd), S_OK);
    EXPECT_EQ(f.GetBlob(&out), DISP_E_TYPEMISMATCH);
    f.SetI32(1);
    EXPECT_EQ(f.GetWString(&back), DISP_E_TYPEMISMATCH);
    CZkCStr readOnly("ro");
    ASSERT_EQ(f.SetString(&odd), S_OK);
    EXPECT_EQ(f.GetString(&readOnly), E_FAIL);
}

TEST(FlexAccessors, ScalarArrays)
{
    CPqFlex f(0);
    CPqFlex a(1);
    CZkCStr name("a");
    ASSERT_EQ(f.SetAttribute(&name, &a), S_OK);
    const uint8_t bytes[3] = {1, 2, 3};
    const int32_t three[1] = {3};
    // Three one-byte elements make an odd length, so the expected entry ends with a zero byte that
    // belongs to no element. In front of the data stand the number of dimensions, a nested entry
    // for the element type and a 32-bit size for the dimension.
    ASSERT_EQ(f.SetScalarArray(FlexU8, 1, three, 3, bytes, 0, 0), S_OK);
    EXPECT_EQ(Written(&f), Ent(Attr("a", U16(FlexI32) + I32(1)) + U16(FlexArray) + U16(1) + Ent(U16(FlexU8)) + I32(3) +
                               Raw({1, 2, 3, 0})));
    EXPECT_EQ(f.GetNumDims(), 1);
    EXPECT_EQ(f.GetDimSize(0), 3);
    EXPECT_EQ(f.GetDimSize(1), 0);
    EXPECT_EQ(f.GetNumElements(), 3);

    uint8_t copy[3] = {};
    EXPECT_EQ(f.GetScalarArray(FlexU8, 3, copy, 0, 0), S_OK);
    EXPECT_EQ(copy[2], 3);
    double d[3] = {};
    // The second argument is the size of the caller's buffer in bytes: three doubles need 24, so
    // 12 is refused.
    EXPECT_EQ(f.GetScalarArray(FlexF64, 12, d, 0, 0), E_FAIL);
    EXPECT_EQ(f.GetScalarArray(FlexF64, 24, d, 0, 0), S_OK);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[2], 3.0);
    uint32_t u[3] = {};
    // Conversion between element types is selective: U8 to F64 worked above, U8 to U32 does not,
    // although the values would fit.
    EXPECT_EQ(f.GetScalarArray(FlexU32, 12, u, 0, 0), DISP_E_TYPEMISMATCH);

    const int32_t grid[2] = {2, 3};
    const int16_t shorts[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(f.SetScalarArray(FlexI16, 2, grid, 6, shorts, 0, 0), S_OK);
    EXPECT_EQ(f.GetNumElements(), 6);
    EXPECT_EQ(f.GetDimSize(1), 3);
    int32_t ints[6] = {};
    EXPECT_EQ(f.GetScalarArray(FlexI32, 24, ints, 0, 0), S_OK);
    EXPECT_EQ(ints[5], 6);

    const int32_t none[1] = {0};
    ASSERT_EQ(f.SetScalarArray(FlexF64, 1, none, 0, nullptr, 0, 0), S_OK);
    EXPECT_EQ(f.GetNumElements(), 0);
    EXPECT_EQ(f.GetScalarArray(FlexF64, 0, nullptr, 0, 0), S_OK);

    // Values that do not fit become 0; a type that cannot convert is refused
    // before any element is written.
    const double wide[2] = {std::nan(""), 1e10};
    const int32_t two[1] = {2};
    ASSERT_EQ(f.SetScalarArray(FlexF64, 1, two, 2, wide, 0, 0), S_OK);
    int32_t narrowed[2] = {7, 7};
    EXPECT_EQ(f.GetScalarArray(FlexI32, 8, narrowed, 0, 0), S_OK);
    EXPECT_EQ(narrowed[0], 0);
    EXPECT_EQ(narrowed[1], 0);
    float floats[2] = {};
    // Narrowing to float follows another rule than narrowing to integers: 1e300 becomes infinity
    // instead of 0, and 0.5 stays exact.
    const double huge[2] = {1e300, 0.5};
    ASSERT_EQ(f.SetScalarArray(FlexF64, 1, two, 2, huge, 0, 0), S_OK);
    EXPECT_EQ(f.GetScalarArray(FlexF32, 8, floats, 0, 0), S_OK);
    EXPECT_EQ(floats[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(floats[1], 0.5f);
    const uint8_t flags[2] = {1, 0};
    ASSERT_EQ(f.SetScalarArray(FlexBool, 1, two, 2, flags, 0, 0), S_OK);
    double untouched[2] = {9, 9};
    EXPECT_EQ(f.GetScalarArray(FlexF64, 16, untouched, 0, 0), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(untouched[0], 9.0);

    const Bytes before = Written(&f);
    const int32_t negative[1] = {-1};
    // The product is 2^40, which wraps to 0 in 32 bits and would then agree with the element count
    // of 0 passed below.
    const int32_t tooMany[2] = {1 << 20, 1 << 20};
    // At the 32 bytes a 0x600 value takes in BoolAndComplex, 2^28 - 1 elements come to 8589934560
    // bytes, more than a 32-bit length can express.
    const int32_t large[1] = {(1 << 28) - 1};
    EXPECT_EQ(f.SetScalarArray(FlexU8, -1, two, 2, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(f.SetScalarArray(FlexU8, 17, two, 2, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(f.SetScalarArray(FlexU8, 1, negative, 0, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(f.SetScalarArray(FlexU8, 2, tooMany, 0, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(f.SetScalarArray(0x600, 1, large, 0, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(f.SetScalarArray(FlexString, 1, two, 2, flags, 0, 0), E_INVALIDARG);
    EXPECT_EQ(Written(&f), before);

    // A scalar counts as one element in zero dimensions, yet GetScalarArray refuses it even though
    // the type and the size of 4 would match.
    f.SetI32(4);
    EXPECT_EQ(f.GetScalarArray(FlexI32, 4, ints, 0, 0), E_FAIL);
    EXPECT_EQ(f.GetNumElements(), 1);
    EXPECT_EQ(f.GetNumDims(), 0);
}

TEST(FlexAccessors, StringAndFlexArrays)
{
    CPqFlex f;
    // The strings are reached through two levels of pointers and stored row by row, so the last
    // index runs fastest: a, bcd, the empty string, ef.
    const char* row0[2] = {"a", "bcd"};
    const char* row1[2] = {"", "ef"};
    const char* const* rows[2] = {row0, row1};
    const int32_t dims[2] = {2, 2};
    ASSERT_EQ(f.SetStringArray(FlexString, 2, dims, rows, 0), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexArray) + U16(2) + Ent(U16(FlexString)) + I32(2) + I32(2) + Str("a") + Str("bcd") +
                               Str("") + Str("ef")));
    EXPECT_EQ(f.SetStringArray(FlexWString, 2, dims, rows, 0), E_INVALIDARG);

    CPqFlex one(1), two;
    CZkCStr text("t");
    two.SetString(&text);
    CZkCStr name("n");
    ASSERT_EQ(two.SetAttribute(&name, &one), S_OK);
    IFlexData* items[2] = {&one, &two};
    const int32_t count[1] = {2};
    ASSERT_EQ(f.SetFlexArray(1, count, items, 0), S_OK);
    EXPECT_EQ(Written(&f), Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexFlexData)) + I32(2) + Written(&one) + Written(&two)));

    // Sound bytes are not enough for an array element: this foreign container is refused, although
    // SetAttribute and SetFlexData accept one. The failure must leave the array stored before it
    // as it was.
    ForeignFlex foreign;
    foreign.flattened = Written(&one);
    IFlexData* mixed[2] = {&one, &foreign};
    const Bytes before = Written(&f);
    EXPECT_EQ(f.SetFlexArray(1, count, mixed, 0), E_INVALIDARG);
    CPqFlex empty;
    IFlexData* holes[2] = {&one, &empty};
    EXPECT_EQ(f.SetFlexArray(1, count, holes, 0), E_INVALIDARG);
    EXPECT_EQ(Written(&f), before);
}

} // namespace

namespace {

// Arrays with no elements: nothing is read, whatever conversion is asked
// for, and the count does not overflow however large the other dimensions.
TEST(FlexAccessors, EmptyArraysReadNothing)
{
    CPqFlex f;
    Load(f, Ent(U16(FlexArray) + U16(1) + Ent(U16(FlexF64)) + I32(0)));
    int32_t untouched = 7;
    EXPECT_EQ(f.GetScalarArray(FlexI32, 0, &untouched, 0, 0), S_OK);
    EXPECT_EQ(f.GetScalarArray(FlexF32, 0, &untouched, 0, 0), S_OK);
    EXPECT_EQ(untouched, 7);

    CPqFlex big;
    // Multiplied in order, the first three sizes give 13835058042397261827, past the range of a
    // signed 64-bit integer, before the final 0 is reached. The count must come out as 0 all the
    // same.
    Load(big, Ent(U16(FlexArray) + U16(4) + Ent(U16(FlexI32)) + I32(INT32_MAX) + I32(INT32_MAX) + I32(3) + I32(0)));
    EXPECT_EQ(big.GetNumElements(), 0);
    EXPECT_EQ(big.GetScalarArray(FlexF64, 0, nullptr, 0, 0), S_OK);
    IFlexData* it = nullptr;
    // The failing call still hands out an object, and the caller owns a reference to it that has
    // to be released.
    EXPECT_EQ(big.CreateElementIterator(&it), E_FAIL);
    ASSERT_NE(it, nullptr);
    it->Release();
}

} // namespace
