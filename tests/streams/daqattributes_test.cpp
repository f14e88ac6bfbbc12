/*
 * Checks how DAQAttributes reads a stream's attributes out of a flex set: plain values, absent
 * ones, wrong types, and the values it derives, such as normalised times and channel delays. Each
 * test puts attributes into the fixture's set, reads them through an AttributeSource, and compares
 * either the value or the code and context of the raised exception. The last test reads the same
 * set through a filter interface instead.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "attributesource.h"
#include "streams/daqattributes.h"

namespace {

using Result = std::pair<HRESULT, std::string>;
// The result of a getter whose attribute is missing: the context names the wrapper call that
// failed, not the getter, so it is the same for all of them.
const Result kNotFound{QUORVEL_E_NOTFOUND, "IGetAttributePtr::getAttribute"};
const Result kInvalid{E_INVALIDARG, ""};

class DAQAttributesTest : public ::testing::Test {
protected:
    DAQAttributesTest() { set.SetF64(1.0); }

    // The source looks into set at each call, so attributes put there after it was built are still
    // found.
    DAQAttributes attributes() { return DAQAttributes(&source); }

    CPqFlex set;
    // Holds a bare pointer to set and so is declared after it: members are destroyed in reverse
    // order, and set outlives its reader.
    AttributeSource source{&set};
};

TEST_F(DAQAttributesTest, ReadsTheChannelAttributes)
{
    PutStrings(&set, "channelNames", {"Temp", "Flow"});
    PutStrings(&set, "channelUnits", {"C", "l/s"});
    PutArray<float>(&set, "scaledMin", FlexF32, {-1.5f, 0.0f});
    // A double array reads as floats, converted one by one.
    PutArray<double>(&set, "scaledMax", FlexF64, {2.5, 100.0});
    PutArray<double>(&set, "totalMeasurementTimes", FlexF64, {0.5, 0.25});
    PutI32(&set, "nScans", 42);
    PutArray<uint32_t>(&set, "channelOrder", FlexU32, {1, 0});

    const DAQAttributes a = attributes();
    EXPECT_EQ(a.getChannelNames(), (std::vector<AString>{"Temp", "Flow"}));
    EXPECT_EQ(a.getChannelUnits(), (std::vector<AString>{"C", "l/s"}));
    EXPECT_EQ(a.getScaledMin(), (std::vector<float>{-1.5f, 0.0f}));
    EXPECT_EQ(a.getScaledMax(), (std::vector<float>{2.5f, 100.0f}));
    EXPECT_EQ(a.getTotalMeasurementTimes(), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(a.getScanCount(), 42);
    EXPECT_EQ(a.getChannelOrder(), (std::vector<uint32_t>{1, 0}));
    // The one reference left is the one a holds; any more would mean that a getter kept one.
    EXPECT_EQ(source.count, 1);
}

TEST_F(DAQAttributesTest, AbsentAttributesRaiseNotFound)
{
    const DAQAttributes a = attributes();
    EXPECT_EQ(Raised([&] { a.getChannelNames(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getChannelUnits(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getScaledMin(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getScaledMax(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getTotalMeasurementTimes(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getScanCount(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getT0(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getT1(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getMathSubtraceID(); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getEventSubtraceID(); }), kNotFound);
    // Channel 0 and the name "x" fail as not found, not as invalid arguments: with no list to look
    // in, the missing attribute is what gets reported.
    EXPECT_EQ(Raised([&] { a.getChannelDelay(0); }), kNotFound);
    EXPECT_EQ(Raised([&] { a.getChannelIndex(u"x"); }), kNotFound);
    // Only the channel order has a meaning when absent.
    EXPECT_TRUE(a.getChannelOrder().empty());
    EXPECT_EQ(source.count, 1);
}

TEST_F(DAQAttributesTest, WrongTypesRaiseTheAccessorsFailure)
{
    PutString(&set, "t0Fraction", "half");
    PutF64(&set, "t0Seconds", 1.0);
    PutArray<uint8_t>(&set, "channelOrder", FlexU8, {1, 0});
    // A number, but beyond 32 bits, so the scan count fails with overflow where a string would
    // give a type mismatch.
    PutF64(&set, "nScans", 1e12);
    const DAQAttributes a = attributes();
    EXPECT_EQ(Raised([&] { a.getT0(); }), Result(DISP_E_TYPEMISMATCH, "IFlexDataPtr::GetF64"));
    EXPECT_EQ(Raised([&] { a.getChannelOrder(); }), Result(DISP_E_TYPEMISMATCH, "IFlexDataPtr::GetUInt32Vector"));
    EXPECT_EQ(Raised([&] { a.getScanCount(); }), Result(DISP_E_OVERFLOW, "IFlexDataPtr::GetI32"));
}

TEST_F(DAQAttributesTest, StartAndEndTimesMoveTheSecondsFractionIntoTheFraction)
{
    // The part of seconds after the point moves into the fraction, and a whole second there is
    // carried back: 100.75 and 0.5 make 100 + 1.25, so 101 and 0.25. A negative fraction borrows
    // from positive seconds, 3 and -0.5 giving 2 and 0.5, but stays negative when the time itself
    // is: 0 and -0.5 are unchanged. All inputs are exact in binary.
    struct Case {
        double seconds, fraction;
        QorTime expected;
    } cases[] = {
        {100.75, 0.5, {101, 0.25}},
        {10.75, 0.5, {11, 0.25}},
        {5.0, 0.25, {5, 0.25}},
        {-2.25, 0.0, {-2, -0.25}},
        {3.0, -0.5, {2, 0.5}},
        {0.0, -0.5, {0, -0.5}},
    };
    for (const Case& c : cases) {
        PutF64(&set, "t0Seconds", c.seconds);
        PutF64(&set, "t0Fraction", c.fraction);
        PutF64(&set, "t1Seconds", c.seconds);
        PutF64(&set, "t1Fraction", c.fraction);
        const QorTime t0 = attributes().getT0();
        const QorTime t1 = attributes().getT1();
        EXPECT_EQ(t0.seconds, c.expected.seconds) << c.seconds << " " << c.fraction;
        EXPECT_DOUBLE_EQ(t0.fraction, c.expected.fraction) << c.seconds << " " << c.fraction;
        EXPECT_EQ(t1.seconds, c.expected.seconds);
        EXPECT_DOUBLE_EQ(t1.fraction, c.expected.fraction);
    }
}

TEST_F(DAQAttributesTest, CompanionIdsPreferTheIntegerFormAndFallBackToTheDoublesBits)
{
    // As a double this is a signalling NaN, so a numeric conversion could not bring the ID back.
    // Only copying the bits does, and the test compares integers because a NaN is unequal even to
    // itself.
    const uint64_t nanPattern = 0x7FF0000000000001ull;
    double bits;
    std::memcpy(&bits, &nanPattern, sizeof bits);
    PutF64(&set, "eventSubtraceID", bits);
    EXPECT_EQ(attributes().getEventSubtraceID(), nanPattern);

    // A mistyped integer form falls back too.
    PutString(&set, "eventSubtraceIntID", "7");
    EXPECT_EQ(attributes().getEventSubtraceID(), nanPattern);
    // Above the signed 64-bit range and not exact as a double, so it comes out right only when
    // read as an unsigned integer.
    PutU64(&set, "eventSubtraceIntID", 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(attributes().getEventSubtraceID(), 0xFFFFFFFFFFFFFFFEull);

    PutU64(&set, "mathSubtraceIntID", 5);
    EXPECT_EQ(attributes().getMathSubtraceID(), 5u);
    PutString(&set, "mathSubtraceIntID", "5");
    // With both forms mistyped, the failure raised is that of the second one tried, the double.
    PutString(&set, "mathSubtraceID", "5");
    EXPECT_EQ(Raised([&] { attributes().getMathSubtraceID(); }), Result(DISP_E_TYPEMISMATCH, "IFlexDataPtr::GetF64"));
}

TEST_F(DAQAttributesTest, ChannelIndexIgnoresCaseOnly)
{
    // "Flow" and "flow" are equal when case is ignored; the first in the list wins, so FLOW gives
    // 1. The empty last name shows that a null argument is refused and not matched to it.
    PutStrings(&set, "channelNames", {"Temp", "Flow", "flow", ""});
    const DAQAttributes a = attributes();
    EXPECT_EQ(a.getChannelIndex(u"TEMP"), 0);
    EXPECT_EQ(a.getChannelIndex(u"FLOW"), 1);
    EXPECT_EQ(a.getChannelIndex(u"Temp"), 0);
    const Result refused{E_INVALIDARG, "DAQAttributes::getChannelIndex"};
    // The whole name has to match: neither a trailing space nor a mere prefix is enough.
    EXPECT_EQ(Raised([&] { a.getChannelIndex(u"Temp "); }), refused);
    EXPECT_EQ(Raised([&] { a.getChannelIndex(u"Tem"); }), refused);
    EXPECT_EQ(Raised([&] { a.getChannelIndex(nullptr); }), refused);
}

TEST_F(DAQAttributesTest, ChannelDelaySumsMeasurementTimesUpToTheChannel)
{
    PutArray<double>(&set, "totalMeasurementTimes", FlexF64, {0.5, 0.25});
    const DAQAttributes a = attributes();
    // The sum includes the channel's own time: 0.5 for channel 0, and 0.5 + 0.25 = 0.75 for
    // channel 1. Index 2 is already past the end.
    EXPECT_EQ(a.getChannelDelay(0), 0.5);
    EXPECT_EQ(a.getChannelDelay(1), 0.75);
    const Result refused{E_INVALIDARG, "DAQAttributes::getChannelDelay"};
    EXPECT_EQ(Raised([&] { a.getChannelDelay(-1); }), refused);
    EXPECT_EQ(Raised([&] { a.getChannelDelay(2); }), refused);
}

// The getters read a filter the same way, through its wrapper.
class SetFilter : public IGetAttributeEx {
public:
    explicit SetFilter(IFlexData* set) : set_(set) {}
    IFlexDataPtr* getAttribute(IFlexDataPtr* out, const char* name) override
    {
        *out = IFlexDataPtr(set_).GetAttribute(name);
        return out;
    }

private:
    IFlexData* set_;
};

TEST_F(DAQAttributesTest, ReadsAFilter)
{
    PutArray<double>(&set, "totalMeasurementTimes", FlexF64, {0.5, 0.25});
    SetFilter filter(&set);
    const DAQAttributes a(static_cast<IGetAttributeEx*>(&filter));
    EXPECT_EQ(a.getChannelDelay(1), 0.75);
    // The filter's own context stays inside the wrapper; the code comes out.
    EXPECT_EQ(Raised([&] { a.getScanCount(); }), kNotFound);
}

}  // namespace
