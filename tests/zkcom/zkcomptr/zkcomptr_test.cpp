#include <gtest/gtest.h>

#include "zkcom/pqflex.h"
#include "zkcom/zkcomptr.h"
#include "zktestutil.h"

namespace {

// Counts its references and notes its destruction.
struct Counted final : IUnknown {
    int32_t count = 1;
    bool* destroyed;
    explicit Counted(bool* d) : destroyed(d) {}
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG QUORVEL_STDCALL AddRef() override { return static_cast<uint32_t>(++count); }
    ULONG QUORVEL_STDCALL Release() override
    {
        const int32_t n = --count;
        if (n == 0) {
            *destroyed = true;
            delete this;
        }
        return static_cast<uint32_t>(n);
    }
};

// Both text and code must match. An exception of another type is not caught here and reaches the
// test framework.
template <class Body>
void ExpectRaised(Body body, const char* context, HRESULT code)
{
    try {
        body();
        ADD_FAILURE() << "nothing raised; wanted " << context;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), context);
        EXPECT_EQ(e.code(), code) << context;
    }
}

// Uses Attach because the pointer constructor adds a reference of its own, which would need an
// extra Release as in the ReferenceCounting test.
IFlexDataPtr NewFlex()
{
    IFlexDataPtr p;
    p.Attach(new CPqFlex(0));
    return p;
}

TEST(ZkComPtr, ReferenceCounting)
{
    bool destroyed = false;
    auto* object = new Counted(&destroyed);
    {
        InterfacePtr<Counted> a(object);
        object->Release(); // a holds the only reference now
        EXPECT_EQ(object->count, 1);
        InterfacePtr<Counted> b(a);
        EXPECT_EQ(object->count, 2);
        // Self-assignment, from the raw pointer or the smart one, must not let the count pass
        // through 0, or the object would delete itself midway.
        a = a.Get();
        b = b;
        EXPECT_EQ(object->count, 2);
        // A move hands the reference over: the source becomes null and the count stays at 2.
        InterfacePtr<Counted> c(std::move(b));
        EXPECT_EQ(b.Get(), nullptr);
        EXPECT_EQ(object->count, 2);
        c = std::move(c);
        EXPECT_EQ(object->count, 2);
        b = std::move(c);
        EXPECT_EQ(object->count, 2);
        // Both sides already hold the object, so one reference is dropped and one added.
        b = a;
        EXPECT_EQ(object->count, 2);
        Counted* copy = nullptr;
        // CopyTo gives the caller a reference of its own, hence 3 until copy is released.
        EXPECT_EQ(a.CopyTo(&copy), S_OK);
        EXPECT_EQ(object->count, 3);
        copy->Release();
        EXPECT_EQ(a.CopyTo(nullptr), E_POINTER);
        b.Release();
        EXPECT_EQ(b.Get(), nullptr);
        EXPECT_EQ(object->count, 1);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);

    InterfacePtr<Counted> empty;
    // Any non-null value will do, so that the null found afterwards must have been written by
    // CopyTo.
    Counted* out = reinterpret_cast<Counted*>(&empty);
    EXPECT_EQ(empty.CopyTo(&out), S_OK);
    EXPECT_EQ(out, nullptr);
    const int32_t before = ZkAssertionCount();
    // Dereferencing an empty pointer both counts one assertion and raises.
    ExpectRaised([&] { empty->AddRef(); }, "InterfacePtr::operator->", E_POINTER);
    EXPECT_EQ(ZkAssertionCount(), before + 1);
    EXPECT_STREQ(ZkLastAssertionFile(), "zkcomptr");
}

TEST(ZkComPtr, ThrowingAccessors)
{
    IFlexDataPtr f = NewFlex();
    CPqFlex value;
    value.SetF64(3.9);
    f.SetAttribute("gain", &value);
    // Names match without regard to case, and the conversion from 3.9 to an integer drops the
    // fraction.
    EXPECT_EQ(f.GetAttribute("GAIN").GetI32(), 3);
    EXPECT_EQ(f.GetAttribute("gain").GetF64(), 3.9);
    CZkCStr name("unit");
    CZkCStr text("mV");
    CPqFlex unit(&text);
    EXPECT_EQ(f.SetAttribute(name, &unit), S_OK);
    ExpectRaised([&] { f.GetAttribute("unit").GetI32(); }, "IFlexDataPtr::GetI32", DISP_E_TYPEMISMATCH);
    ExpectRaised([&] { f.GetAttribute("missing"); }, "IFlexDataPtr::GetAttribute", QUORVEL_E_NOTFOUND);
    ExpectRaised([&] { f.GetAttribute("_hidden"); }, "IFlexDataPtr::GetAttribute", QUORVEL_E_NOTFOUND);
    ExpectRaised([&] { f.GetAttribute("unit").GetBool(); }, "IFlexDataPtr::GetBool", DISP_E_TYPEMISMATCH);
    CPqFlex negative(-1);
    f.SetAttribute("n", &negative);
    // A negative number is a numeric type but has no unsigned value, so the code is overflow and
    // not type mismatch.
    ExpectRaised([&] { f.GetAttribute("n").GetUI64(); }, "IFlexDataPtr::GetUI64", DISP_E_OVERFLOW);

    ForeignFlex foreign;
    // Eight bytes of 1 start with the length word 0x01010101, which does not equal 8, so they
    // cannot be a valid entry.
    foreign.flattened = Bytes(8, 1);
    ExpectRaised([&] { f.SetAttribute("x", &foreign); }, "IFlexDataPtr::SetAttribute", E_FAIL);
    ExpectRaised([&] { f.SetFlexData(&foreign); }, "IFlexDataPtr::SetFlexData", E_FAIL);
    ExpectRaised([&] { f.GetFlexData(nullptr); }, "IFlexDataPtr::GetFlexData", E_POINTER);
    MemoryStream s;
    EXPECT_EQ(f.Write(&s), S_OK);
    IFlexDataPtr g = NewFlex();
    EXPECT_EQ(g.Read(&s), S_OK);
    CZkStr read;
    EXPECT_EQ(g.GetAttribute("unit")->GetString(&read), S_OK);
    EXPECT_EQ(read, "mV");
}

TEST(ZkComPtr, StreamFailuresRaise)
{
    IFlexDataPtr f = NewFlex();
    MemoryStream failing;
    failing.failWith = STG_E_MEDIUMFULL;
    ExpectRaised([&] { f.Write(&failing); }, "IFlexDataPtr::Write", STG_E_MEDIUMFULL);
    ExpectRaised([&] { f.Read(&failing); }, "IFlexDataPtr::Read", STG_E_MEDIUMFULL);
    // A negative dimension is refused as an argument, before there is any data to look at.
    const int32_t bad[1] = {-1};
    ExpectRaised([&] { f.SetScalarArray(FlexU8, 1, bad, 0, nullptr); }, "IFlexDataPtr::SetScalarArray", E_INVALIDARG);
    ExpectRaised([&] { f.GetScalarArray(FlexU8, 0, nullptr); }, "IFlexDataPtr::GetScalarArray", E_FAIL);
}

TEST(ZkComPtr, VectorReaders)
{
    IFlexDataPtr f = NewFlex();
    const uint32_t three[3] = {7, 8, 9};
    const int32_t dims[1] = {3};
    f.SetScalarArray(FlexU32, 1, dims, 3, three);
    // The two values already present show that readers append and do not replace.
    std::vector<uint32_t> u = {1, 2};
    f.GetUInt32Vector(u);
    EXPECT_EQ(u, (std::vector<uint32_t>{1, 2, 7, 8, 9}));
    std::vector<double> d;
    f.GetDoubleVector(d);
    EXPECT_EQ(d, (std::vector<double>{7, 8, 9}));

    // Every element of a two-dimensional array, not dimension 0 alone.
    const double grid[6] = {1, 2, 3, 4, 5, 6.5};
    const int32_t dims2[2] = {2, 3};
    f.SetScalarArray(FlexF64, 2, dims2, 6, grid);
    std::vector<float> floats;
    f.GetFloatVector(floats);
    EXPECT_EQ(floats, (std::vector<float>{1, 2, 3, 4, 5, 6.5f}));

    const uint8_t bytes[2] = {1, 2};
    const int32_t two[1] = {2};
    f.SetScalarArray(FlexU8, 1, two, 2, bytes);
    // Bytes are not widened to 32-bit values here, and the vector keeps its five entries.
    ExpectRaised([&] { f.GetUInt32Vector(u); }, "IFlexDataPtr::GetUInt32Vector", DISP_E_TYPEMISMATCH);
    EXPECT_EQ(u.size(), 5u);
    Buffer buffer;
    f.GetBuffer(buffer);
    ASSERT_EQ(buffer.size(), 2u);
    EXPECT_EQ(buffer.data()[1], 2);

    char ab[] = "ab", c[] = "c";
    char* strings[2] = {ab, c};
    f.SetStringArray(strings, 2);
    EXPECT_EQ(f->GetType(), FlexArray);
    std::vector<AString> texts;
    f.GetStringVector(texts);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_STREQ(texts[0].c_str(), "ab");
    EXPECT_STREQ(texts[1].c_str(), "c");

    // A byte array too short for the list it claims to hold.
    const uint8_t damaged[6] = {0, 0, 0, 9, 0, 0};
    const int32_t six[1] = {6};
    f.SetScalarArray(FlexU8, 1, six, 6, damaged);
    ExpectRaised([&] { f.GetStringVector(texts); }, "IFlexDataPtr::GetStringVector", E_FAIL);
    EXPECT_EQ(texts.size(), 2u);

    // A scalar is not an array at all, so the reader fails with E_FAIL, and the three values read
    // earlier remain.
    f->SetI32(1);
    ExpectRaised([&] { f.GetDoubleVector(d); }, "IFlexDataPtr::GetDoubleVector", E_FAIL);
    EXPECT_EQ(d.size(), 3u);
}

} // namespace
