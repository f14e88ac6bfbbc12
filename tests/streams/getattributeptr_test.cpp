/*
 * Checks how IGetAttributePtr reads attributes from either an IGetAttribute object or an
 * IGetAttributeEx filter, and how the interface map helpers answer queries. The first kind reports
 * failure by HRESULT, the second by exception; CodeOf reduces what the pointer throws to a code
 * the tests can compare. Reference counts are read while pointers live and, for the subtrace
 * source, after their block closes.
 */
#include <gtest/gtest.h>

#include "attributesource.h"
#include "streams/getattributeptr.h"

namespace {

// A filter that answers from a set, or raises a given code.
class Filter : public IGetAttributeEx {
public:
    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override
    {
        // Counted before the failure check, so calls that raise are included in the total.
        ++calls;
        if (failure)
            throw Exception("Filter::getAttribute", failure);
        IFlexData* value = nullptr;
        const HRESULT hr = AttributeSource(set).getAttribute(name, &value);
        if (FAILED(hr))
            throw Exception("Filter::getAttribute", hr);
        out->Attach(value);
        return out;
    }

    IFlexData* set = nullptr;
    HRESULT failure = S_OK;
    int calls = 0;
};

// The set's own value (1.0) differs from its attribute (0.25), so a read shows which of the two
// was answered.
struct SetWithDeltaT {
    SetWithDeltaT()
    {
        set.SetF64(1.0);
        CPqFlex v;
        v.SetF64(0.25);
        CZkCStr name("deltaT");
        set.SetAttribute(&name, &v);
    }
    CPqFlex set;
};

// Gives S_OK when nothing is thrown; context is written only on a throw.
HRESULT CodeOf(const IGetAttributePtr& p, const char* name, std::string* context = nullptr)
{
    try {
        IFlexDataPtr value;
        p.getAttribute(&value, name);
        return S_OK;
    } catch (const Exception& e) {
        if (context)
            *context = e.what();
        return e.code();
    }
}

TEST(GetAttributePtr, AsksASubtraceAndGivesEveryReferenceBack)
{
    SetWithDeltaT s;
    AttributeSource source(&s.set);
    {
        IGetAttributePtr p(&source);
        EXPECT_EQ(source.count, 1);

        IFlexDataPtr value;
        EXPECT_EQ(p.getAttribute(&value, "deltaT"), &value);
        EXPECT_EQ(value.GetF64(), 0.25);

        IFlexDataPtr whole;
        p.getAttribute(&whole, nullptr);
        EXPECT_EQ(whole.GetF64(), 1.0);
        EXPECT_EQ(whole.GetAttribute("deltaT").GetF64(), 0.25);

        std::string context;
        EXPECT_EQ(CodeOf(p, "absent", &context), QUORVEL_E_NOTFOUND);
        EXPECT_EQ(context, "IGetAttributePtr::getAttribute");

        IGetAttributePtr copy;
        copy = p.Get();
        // Self-assignment must leave the count unchanged: p and copy hold one reference each,
        // hence 2.
        copy = copy.Get();
        EXPECT_EQ(source.count, 2);
    }
    EXPECT_EQ(source.count, 0);
}

TEST(GetAttributePtr, WrapsAFilterForAsLongAsItIsHeld)
{
    SetWithDeltaT s;
    Filter filter;
    filter.set = &s.set;
    {
        IGetAttributePtr p(&filter);
        IGetAttribute* wrapper = p.Get();
        ASSERT_NE(wrapper, nullptr);
        // A result of 2 shows that p held the only reference; the Release restores that balance
        // before p goes.
        EXPECT_EQ(wrapper->AddRef(), 2u);
        EXPECT_EQ(wrapper->Release(), 1u);

        IFlexDataPtr value;
        p.getAttribute(&value, "deltaT");
        EXPECT_EQ(value.GetF64(), 0.25);
        EXPECT_EQ(CodeOf(p, "absent"), QUORVEL_E_NOTFOUND);

        filter.failure = DISP_E_TYPEMISMATCH;
        IFlexData* out = nullptr;
        // Called directly, the wrapper turns the filter's exception into a returned code; through
        // p the same code is thrown again.
        EXPECT_EQ(wrapper->getAttribute("deltaT", &out), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(CodeOf(p, "deltaT"), DISP_E_TYPEMISMATCH);
        // Two calls for "deltaT" and "absent", then two that raise.
        EXPECT_EQ(filter.calls, 4);
    }
    // The wrapper went with the pointer (the leak checker would see it stay);
    // the filter was only asked.
    EXPECT_EQ(filter.calls, 4);
}

TEST(GetAttributePtr, WrapperAnswersNoInterface)
{
    Filter filter;
    IGetAttributePtr p(&filter);
    const IID someOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    for (const IID* iid : {&IID_IUnknown, &IID_IFlexData, &someOther}) {
        // Starts non-null so that the check below proves a refusal clears it.
        void* out = &filter;
        EXPECT_EQ(p->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // Still one reference before this call, so the refused queries added none.
    EXPECT_EQ(p->AddRef(), 2u);
    EXPECT_EQ(p->Release(), 1u);
}

TEST(InterfaceMap, AnswersMappedInterfacesWithAReference)
{
    int32_t count = 1;
    SetWithDeltaT s;
    const InterfaceMap map{{IID_IFlexData, static_cast<IFlexData*>(&s.set)}};
    void* out = nullptr;
    EXPECT_EQ(InterfaceMapQueryInterface(map, &count, IID_IFlexData, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(static_cast<IFlexData*>(&s.set)));
    EXPECT_EQ(count, 2);
    // IUnknown is refused because only listed identifiers match; the miss clears out and leaves
    // the count at 2.
    EXPECT_EQ(InterfaceMapQueryInterface(map, &count, IID_IUnknown, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(InterfaceMapAddRef(&count), 3u);
}

}  // namespace
