/*
 * Follows a DAQ argument record through its life: the checks accept or refuse it, an attribute set
 * is built from it, and the set is read back as channel data, timing and a start time key. Writer
 * supplies a valid record for a stream type, and a test then alters the fields it is about.
 * Listing turns a built set into text so that order, names and types can be compared at once with
 * Expected. The optional extra set is merged during the build, after the argument checks have run,
 * so the timing tests cover a second round of checks on the values read back from the set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "attributesource.h"
#include "streams/daqattributes.h"
#include "streams/daqwriterarguments.h"

namespace {

using Result = std::pair<HRESULT, std::string>;

// Stored as a double this compares unequal even to itself, so tests must compare its bits. An id
// that went through a numeric conversion instead of a bit copy would show up as a different
// pattern.
const uint64_t kMathId = 0x7FF0000000000001ull;  // a NaN's bits
const uint64_t kEventId = 9;

// Argument records as the three factories fill them in.
struct Writer {
    // A raw record has three channels in the scan but two described ones, so mixing up
    // totalNumChannels and numChannels is noticed. The scan size follows from the type: raw is 3
    // channels * 2 bytes = 6, the others are 2 channels * 4 bytes = 8.
    explicit Writer(uint16_t type)
    {
        const bool raw = type == DAQStreamRaw;
        args = DAQWriterArguments{};
        args.subtrace = nullptr;
        args.totalNumChannels = raw ? 3 : 2;
        args.numChannels = 2;
        args.channelNames = names;
        args.channelUnits = units;
        args.t0 = QorTime{10.75, 0.5};
        args.deltaT = 0.1;
        args.totalMeasurementTimes = times;
        args.bytesPerScan = raw ? 6 : 8;
        // Streams that are not raw get a real pointer with a size of 0, so the empty array is told
        // by its size and not by a null pointer.
        args.scalingInfo = raw ? scaling : empty;
        args.scalingInfoSize = raw ? 3 : 0;
        args.scaledMin = mins;
        args.scaledMax = maxs;
        args.streamType = type;
        // A math stream carries no companion ids, so both are zero there; the other two types get
        // ids whose bit patterns are awkward as doubles.
        args.mathSubtraceID = type == DAQStreamMath ? 0 : kMathId;
        args.eventSubtraceID = type == DAQStreamMath ? 0 : kEventId;
        args.temporary = 1;
        args.lifespan = QorTime{86400, 0.5};
        args.writerName = "logger";
        args.writerVersion = nullptr;
        args.extra = nullptr;
    }

    char temp[5] = "Temp", flow[5] = "Flow", c[2] = "C", ls[4] = "l/s";
    char* names[2] = {temp, flow};
    char* units[2] = {c, ls};
    double times[2] = {0.5, 0.25};
    unsigned char scaling[3] = {7, 8, 9};
    unsigned char empty[1] = {0};
    float mins[2] = {-1.5f, 0.0f};
    float maxs[2] = {2.5f, 100.0f};
    // Its pointers lead into the arrays above, in this same object. A copied Writer would still
    // point into the original, and the record must not be used after its Writer is gone.
    DAQWriterArguments args;
};

// The order is that in which the build sets the attributes. Expected pairs this table with its
// types by index, and tests patch entries 6 (deltaT), 8 (bytesPerScan) and 9 (scalingInfo) by
// number, so a row inserted before those shifts them.
const char* const kRows[] = {"totalNumChannels", "numChannels", "channelNames", "channelUnits", "t0Seconds",
                             "t0Fraction", "deltaT", "totalMeasurementTimes", "bytesPerScan", "scalingInfo",
                             "scalingInfoSize", "scaledMin", "scaledMax", "mathSubtraceID", "eventSubtraceID",
                             "mathSubtraceIntID", "eventSubtraceIntID", "temporary", "lifespanSeconds",
                             "lifespanFraction", "writerName", "writerVersion"};

// The set's attributes in the order they were first set (the header holds the
// newest first), each as "name type" where an array adds its dimensions and
// element type: "scaledMin 800/1d/302".
std::vector<std::string> Listing(IFlexData* set)
{
    std::vector<std::string> out;
    IFlexData* created = nullptr;
    const HRESULT hr = set->CreateAttributeIterator(&created);
    IFlexDataPtr it;
    // Attach takes over the reference without adding one, and does so before hr is tested, so
    // early return and normal end release it alike. The plain pointer stays usable for Skip as
    // long as this holder lives.
    it.Attach(created);
    if (FAILED(hr))
        return out;
    // A new iterator already stands on the first attribute, hence the test at the end: Skip(1)
    // moves to the next one and fails when none is left.
    do {
        CZkStr name;
        IFlexData* nameView = nullptr;
        it->GetAttributeById(FlexAttrName, &nameView);
        IFlexDataPtr nameValue;
        nameValue.Attach(nameView);
        nameValue->GetString(&name);
        char type[32];
        // Types are printed in hex, so the "402" in an expected entry is the value 0x402.
        std::snprintf(type, sizeof type, " %x", it->GetType());
        std::string entry = name + type;
        if (it->GetType() == FlexArray) {
            IFlexData* elements = nullptr;
            entry += "/" + std::to_string(it->GetNumDims()) + "d";
            // Fails for an empty array, whose entry then ends after the dimensions, as in
            // "scalingInfo 800/1d".
            if (SUCCEEDED(it->CreateElementIterator(&elements))) {
                std::snprintf(type, sizeof type, "/%x", elements->GetType());
                entry += type;
            }
            if (elements)
                elements->Release();
        }
        out.push_back(entry);
    } while (SUCCEEDED(static_cast<IFlexDataItr*>(created)->Skip(1)));
    // The walk went from newest to oldest, so reading it backwards gives the order of setting.
    return {out.rbegin(), out.rend()};
}

std::vector<std::string> Expected(const DAQWriterArguments& args)
{
    // Must stay as long as kRows, since the loop below runs over this list and indexes the other.
    // Names and units appear as one-dimensional byte arrays, not as strings; the writer's name and
    // version are plain strings.
    std::vector<std::string> types = {"300", "300", "800/1d/101", "800/1d/101", "402", "402", "402",
                                      "800/1d/402", "300", "800/1d/101", "300", "800/1d/302", "800/1d/302", "402",
                                      "402", "401", "401", "300", "402", "402", "900", "900"};
    // An empty array has no element to show its type.
    if (args.scalingInfoSize == 0)
        types[9] = "800/1d";
    std::vector<std::string> out;
    for (size_t i = 0; i < types.size(); ++i)
        out.push_back(std::string(kRows[i]) + " " + types[i]);
    return out;
}

std::string StringOf(const IFlexDataPtr& set, const char* name)
{
    CZkStr text;
    set.GetAttribute(name)->GetString(&text);
    return text;
}

// The eight bytes an F64 attribute holds, read through memory: a double
// returned by value passes the x87 registers of 32-bit x86, which turn a
// signalling NaN quiet.
uint64_t StoredBits(const IFlexDataPtr& set, const char* name)
{
    double d = 0;
    EXPECT_EQ(set.GetAttribute(name)->GetF64(&d), S_OK) << name;
    uint64_t bits;
    // Copying the bytes keeps the pattern, where a cast to an integer would convert the number.
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

TEST(DAQAttributeSet, HoldsTheRowsInOrderWithTheirTypesAndValues)
{
    for (uint16_t type : {DAQStreamRaw, DAQStreamScaled, DAQStreamMath}) {
        SCOPED_TRACE(type);
        Writer w(type);
        // An assertion and not an expectation: the set is worth examining only if the record it is
        // built from was accepted.
        ASSERT_EQ(Raised([&] { CheckDAQWriterArguments(w.args, true); }).first, S_OK);
        const IFlexDataPtr set = BuildDAQAttributeSet(w.args);
        // The set has a value of its own besides its attributes.
        EXPECT_EQ(set.GetF64(), 1.0);
        EXPECT_EQ(Listing(set.Get()), Expected(w.args));

        const bool raw = type == DAQStreamRaw;
        EXPECT_EQ(set.GetAttribute("totalNumChannels").GetI32(), raw ? 3 : 2);
        EXPECT_EQ(set.GetAttribute("numChannels").GetI32(), 2);
        EXPECT_EQ(set.GetAttribute("t0Seconds").GetF64(), 10.75);
        EXPECT_EQ(set.GetAttribute("t0Fraction").GetF64(), 0.5);
        EXPECT_EQ(set.GetAttribute("deltaT").GetF64(), 0.1);
        EXPECT_EQ(set.GetAttribute("bytesPerScan").GetI32(), raw ? 6 : 8);
        Buffer scaling;
        set.GetAttribute("scalingInfo").GetBuffer(scaling);
        EXPECT_EQ(std::vector<uint8_t>(scaling.data(), scaling.data() + scaling.size()),
                  raw ? std::vector<uint8_t>({7, 8, 9}) : std::vector<uint8_t>{});
        EXPECT_EQ(set.GetAttribute("scalingInfoSize").GetI32(), raw ? 3 : 0);
        // Each id is stored twice, as the bits of a double and as a 64-bit integer. For the event
        // id 9 the double therefore holds the bit pattern 9, a tiny subnormal, and not 9.0, which
        // is why it is read with StoredBits.
        const uint64_t math = type == DAQStreamMath ? 0 : kMathId;
        const uint64_t event = type == DAQStreamMath ? 0 : kEventId;
        EXPECT_EQ(StoredBits(set, "mathSubtraceID"), math);
        EXPECT_EQ(StoredBits(set, "eventSubtraceID"), event);
        EXPECT_EQ(set.GetAttribute("mathSubtraceIntID").GetUI64(), math);
        EXPECT_EQ(set.GetAttribute("eventSubtraceIntID").GetUI64(), event);
        EXPECT_EQ(set.GetAttribute("temporary").GetI32(), 1);
        EXPECT_EQ(set.GetAttribute("lifespanSeconds").GetF64(), 86400.0);
        EXPECT_EQ(set.GetAttribute("lifespanFraction").GetF64(), 0.5);
        EXPECT_EQ(StringOf(set, "writerName"), "logger");
        // The record's null writerVersion still gets an attribute, which reads back as an empty
        // string.
        EXPECT_EQ(StringOf(set, "writerVersion"), "");

        // The arrays read back through the getters the readers use.
        AttributeSource source(set.Get());
        const DAQAttributes a(&source);
        EXPECT_EQ(a.getChannelNames(), (std::vector<AString>{"Temp", "Flow"}));
        EXPECT_EQ(a.getChannelUnits(), (std::vector<AString>{"C", "l/s"}));
        EXPECT_EQ(a.getTotalMeasurementTimes(), (std::vector<double>{0.5, 0.25}));
        EXPECT_EQ(a.getScaledMin(), (std::vector<float>{-1.5f, 0.0f}));
        EXPECT_EQ(a.getScaledMax(), (std::vector<float>{2.5f, 100.0f}));
        EXPECT_EQ(a.getMathSubtraceID(), math);
        EXPECT_EQ(a.getEventSubtraceID(), event);
    }
}

TEST(DAQWriterArguments, ChecksRefuseTheFirstFaultyArgument)
{
    // A case makes at most one change to a valid record, so a refusal can be put down to that
    // change. The flag "ours" is passed on as the check's second argument, and "refused" is the
    // outcome wanted.
    struct Case {
        const char* what;
        uint16_t type;
        void (*change)(DAQWriterArguments&);
        bool ours;
        bool refused;
    } cases[] = {
        {"raw as built", DAQStreamRaw, [](DAQWriterArguments&) {}, true, false},
        {"scaled as built", DAQStreamScaled, [](DAQWriterArguments&) {}, true, false},
        {"math as built", DAQStreamMath, [](DAQWriterArguments&) {}, true, false},
        {"not our subtrace", DAQStreamRaw, [](DAQWriterArguments&) {}, false, true},
        {"negative deltaT", DAQStreamRaw, [](DAQWriterArguments& a) { a.deltaT = -0.1; }, true, false},
        {"no totalNumChannels", DAQStreamRaw, [](DAQWriterArguments& a) { a.totalNumChannels = 0; }, true, true},
        {"negative totalNumChannels", DAQStreamRaw, [](DAQWriterArguments& a) { a.totalNumChannels = -3; }, true, true},
        {"no numChannels", DAQStreamScaled, [](DAQWriterArguments& a) { a.numChannels = 0; }, true, true},
        {"negative numChannels", DAQStreamScaled, [](DAQWriterArguments& a) { a.numChannels = -1; }, true, true},
        {"no channelNames", DAQStreamRaw, [](DAQWriterArguments& a) { a.channelNames = nullptr; }, true, true},
        {"no channelUnits", DAQStreamRaw, [](DAQWriterArguments& a) { a.channelUnits = nullptr; }, true, true},
        {"deltaT 0", DAQStreamRaw, [](DAQWriterArguments& a) { a.deltaT = 0.0; }, true, true},
        {"deltaT -0", DAQStreamRaw, [](DAQWriterArguments& a) { a.deltaT = -0.0; }, true, true},
        {"deltaT NaN", DAQStreamRaw, [](DAQWriterArguments& a) { a.deltaT = std::nan(""); }, true, true},
        {"t0 seconds NaN", DAQStreamRaw, [](DAQWriterArguments& a) { a.t0.seconds = std::nan(""); }, true, true},
        {"t0 fraction NaN", DAQStreamScaled, [](DAQWriterArguments& a) { a.t0.fraction = std::nan(""); }, true,
         true},
        {"t0 seconds infinite", DAQStreamMath, [](DAQWriterArguments& a) { a.t0.seconds = -HUGE_VAL; }, true, true},
        {"t0 fraction infinite", DAQStreamRaw, [](DAQWriterArguments& a) { a.t0.fraction = HUGE_VAL; }, true, true},
        {"no measurement times", DAQStreamRaw,
         [](DAQWriterArguments& a) { a.totalMeasurementTimes = nullptr; }, true, true},
        {"bytesPerScan 0", DAQStreamRaw, [](DAQWriterArguments& a) { a.bytesPerScan = 0; }, true, true},
        {"negative bytesPerScan", DAQStreamRaw, [](DAQWriterArguments& a) { a.bytesPerScan = -6; }, true, true},
        {"raw without scales", DAQStreamRaw, [](DAQWriterArguments& a) { a.scalingInfo = nullptr; }, true, true},
        {"raw with empty scales", DAQStreamRaw, [](DAQWriterArguments& a) { a.scalingInfoSize = 0; }, true, true},
        {"raw with negative scales", DAQStreamRaw, [](DAQWriterArguments& a) { a.scalingInfoSize = -1; }, true, true},
        {"scaled with negative scales", DAQStreamScaled,
         [](DAQWriterArguments& a) { a.scalingInfoSize = -1; }, true, true},
        {"no scaledMin", DAQStreamMath, [](DAQWriterArguments& a) { a.scaledMin = nullptr; }, true, true},
        {"no scaledMax", DAQStreamMath, [](DAQWriterArguments& a) { a.scaledMax = nullptr; }, true, true},
    };
    for (const Case& c : cases) {
        // Built afresh for every case, because the change is made in place and would otherwise
        // carry over to the next one.
        Writer w(c.type);
        c.change(w.args);
        const Result r = Raised([&] { CheckDAQWriterArguments(w.args, c.ours); });
        // Code and source text are both compared exactly, so a refusal raised from some other
        // place fails the test too. An accepted record gives S_OK with an empty text.
        EXPECT_EQ(r, c.refused ? Result(E_INVALIDARG, "DaqWriter::initialize") : Result(S_OK, "")) << c.what;
    }
}

TEST(DAQAttributeSet, ExtraAddsAndReplacesOnlyNumericAttributes)
{
    Writer w(DAQStreamRaw);
    const std::vector<std::string> plain = Listing(BuildDAQAttributeSet(w.args).Get());

    // Everything in this set is of a kind the copy skips: a 32-bit integer, a string, arrays of
    // bytes and of floats, and a two-dimensional array. Four of the names exist in the built set,
    // so a wrong copy would change a known value.
    CPqFlex ignored;
    ignored.SetF64(0.0);
    PutI32(&ignored, "numChannels", 99);
    PutString(&ignored, "writerName", "other");
    PutArray<uint8_t>(&ignored, "scalingInfo", FlexU8, {1});
    PutArray<float>(&ignored, "scaledMin", FlexF32, {5.0f, 6.0f});
    CPqFlex square;
    // One row of two cells, matching the count of 2 passed below. The element type is one that is
    // copied from a one-dimensional array, so it is the second dimension that keeps "grid" out.
    const int32_t dims[2] = {1, 2};
    const uint32_t cells[2] = {1, 2};
    IFlexDataPtr(&square).SetScalarArray(FlexU32, 2, dims, 2, cells);
    IFlexDataPtr(&ignored).SetAttribute("grid", &square);
    // The record holds a bare pointer, so the extra set has to live until the build is done.
    w.args.extra = &ignored;
    const IFlexDataPtr unchanged = BuildDAQAttributeSet(w.args);
    EXPECT_EQ(Listing(unchanged.Get()), plain);
    EXPECT_EQ(unchanged.GetAttribute("numChannels").GetI32(), 2);
    EXPECT_EQ(StringOf(unchanged, "writerName"), "logger");

    // Doubles and a one-dimensional array of 32-bit unsigned integers are copied. The set's own
    // value, an integer here, does not get in the way.
    CPqFlex numeric;
    numeric.SetI32(0);
    PutF64(&numeric, "deltaT", 0.5);
    PutF64(&numeric, "gain", 2.0);
    PutArray<uint32_t>(&numeric, "channelOrder", FlexU32, {2, 0, 1});
    // The built set holds this attribute as a 32-bit integer; the replacement brings its own type
    // along, so the listing changes from 300 to 402.
    PutF64(&numeric, "bytesPerScan", 6.0);
    w.args.extra = &numeric;
    const IFlexDataPtr set = BuildDAQAttributeSet(w.args);
    std::vector<std::string> expected = plain;
    // A replaced attribute keeps its place, so these two entries change type or value where they
    // stand. New ones go to the end: gain was put before channelOrder, and newest first means that
    // channelOrder arrives first.
    expected[6] = "deltaT 402";
    expected[8] = "bytesPerScan 402";
    // Copied in the extra set's header order, newest first.
    expected.push_back("channelOrder 800/1d/301");
    expected.push_back("gain 402");
    EXPECT_EQ(Listing(set.Get()), expected);
    EXPECT_EQ(set.GetAttribute("deltaT").GetF64(), 0.5);
    EXPECT_EQ(set.GetAttribute("gain").GetF64(), 2.0);
    AttributeSource source(set.Get());
    EXPECT_EQ(DAQAttributes(&source).getChannelOrder(), (std::vector<uint32_t>{2, 0, 1}));
    // The writer's timing is the replaced one.
    const DAQTiming timing = LoadDAQTiming(DAQAttributes(&source), w.args);
    // The record still says 0.1, so 0.5 shows that the interval comes from the set. The scan size
    // reads back as 6 although it is now held as a double.
    EXPECT_EQ(timing.deltaT, 0.5);
    EXPECT_EQ(timing.bytesPerScan, 6);

    // A null source is allowed and leaves the set as it was.
    CopyNumericAttributes(set.Get(), nullptr);
    EXPECT_EQ(Listing(set.Get()), expected);
}

TEST(DAQAttributeSet, ExtraDoublesKeepEveryBit)
{
    // Ids travel in the bits of doubles; a signalling NaN's must survive the
    // copy, beside a quiet NaN, a negative zero and the smallest subnormal.
    const uint64_t patterns[] = {0x7FF0000000000001ull, 0xFFF4000000000000ull, 0x7FF8000000000001ull,
                                 0x8000000000000000ull, 0x0000000000000001ull};
    for (const uint64_t pattern : patterns) {
        SCOPED_TRACE(pattern);
        double bits;
        // Assigning the integer would convert its value: 0x8000000000000000 would become about
        // 9.2e18 instead of negative zero.
        std::memcpy(&bits, &pattern, sizeof bits);
        Writer w(DAQStreamScaled);
        CPqFlex extra;
        extra.SetI32(0);
        // Replaces an id the record has already set, while the next name is new to the set, so
        // both ways through the copy are covered.
        PutF64(&extra, "eventSubtraceID", bits);
        PutF64(&extra, "linkedSubtraceID", bits);
        w.args.extra = &extra;
        const IFlexDataPtr set = BuildDAQAttributeSet(w.args);
        EXPECT_EQ(StoredBits(set, "eventSubtraceID"), pattern);
        EXPECT_EQ(StoredBits(set, "linkedSubtraceID"), pattern);
    }
}

TEST(DAQTiming, ReadBackValuesAreCheckedAfterExtraReplacedThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    // A null name adds no attribute, leaving an empty extra set. The others replace one value with
    // a double that the argument checks never saw, so the refusal has to come from the timing read
    // back.
    struct Case {
        const char* what;
        const char* name;
        double value;
        bool refused;
    } cases[] = {
        {"as written", nullptr, 0, false},
        {"deltaT 0", "deltaT", 0.0, true},
        {"deltaT NaN", "deltaT", std::nan(""), true},
        {"deltaT infinite", "deltaT", inf, true},
        {"deltaT negative", "deltaT", -1.0, false},
        {"bytesPerScan not the computed size", "bytesPerScan", 8.0, true},
        {"bytesPerScan 0", "bytesPerScan", 0.0, true},
    };
    for (const Case& c : cases) {
        Writer w(DAQStreamRaw);
        CPqFlex extra;
        extra.SetI32(0);
        if (c.name)
            PutF64(&extra, c.name, c.value);
        w.args.extra = &extra;
        const IFlexDataPtr set = BuildDAQAttributeSet(w.args);
        AttributeSource source(set.Get());
        // The set is built outside Raised: the build takes such values without complaint, and the
        // refusal belongs to the loading step.
        const Result r = Raised([&] { LoadDAQTiming(DAQAttributes(&source), w.args); });
        EXPECT_EQ(r, c.refused ? Result(E_INVALIDARG, "DAQWriter::loadTiming") : Result(S_OK, "")) << c.what;
    }

    // A scan must fit a page body: 4020 bytes do, 4022 do not.
    for (int32_t channels : {2010, 2011}) {
        Writer w(DAQStreamRaw);
        // Channel count and scan size change together, so the two agree in both rounds and the
        // page limit alone decides.
        w.args.totalNumChannels = channels;
        w.args.bytesPerScan = 2 * channels;
        const Result r = Raised([&] { CheckDAQTiming(w.args, w.args.bytesPerScan, 0.1); });
        EXPECT_EQ(r.first, channels == 2010 ? S_OK : E_INVALIDARG) << channels;
    }
    // A record whose bytesPerScan disagrees with the stream's scans.
    Writer scaled(DAQStreamScaled);
    // The size passed in is compared with the one worked out from the stream, 2 channels * 4 bytes
    // = 8. So 6 is refused though it equals the record's field, and 8 is accepted while that field
    // still says 6.
    scaled.args.bytesPerScan = 6;
    EXPECT_EQ(Raised([&] { CheckDAQTiming(scaled.args, 6, 0.1); }).first, E_INVALIDARG);
    EXPECT_EQ(Raised([&] { CheckDAQTiming(scaled.args, 8, 0.1); }).first, S_OK);
}

TEST(DAQTiming, StartTimeKeyIsTheNormalisedT0TheWriterReadsBack)
{
    Writer w(DAQStreamScaled);
    const IFlexDataPtr set = BuildDAQAttributeSet(w.args);
    const QorTime key = DAQStartTimeKey(set);
    // The fields 10.75 and 0.5 add up to 11.25, which normalises to 11 whole seconds and a
    // fraction of 0.25.
    EXPECT_EQ(key.seconds, 11.0);
    EXPECT_EQ(key.fraction, 0.25);
    AttributeSource source(set.Get());
    const DAQTiming timing = LoadDAQTiming(DAQAttributes(&source), w.args);
    // The key and the loaded timing must give the same start, or a stream would be filed under
    // another time than the one its writer uses.
    EXPECT_EQ(timing.t0, key);
    EXPECT_EQ(timing.bytesPerScan, 8);
    EXPECT_EQ(timing.deltaT, 0.1);

    // A start that extra replaced, or two finite fields whose sum is not, is
    // refused before the key reaches the catalogue.
    struct Case {
        // In the last case both fields are finite, but 1e308 + 1e308 exceeds the largest double,
        // about 1.8e308, and becomes infinite. Testing the fields one by one would let it through.
        const char* what;
        double seconds, fraction;
    } cases[] = {
        {"seconds NaN", std::nan(""), 0.25},
        {"fraction infinite", 10.0, HUGE_VAL},
        {"sum infinite", 1e308, 1e308},
    };
    for (const Case& c : cases) {
        CPqFlex extra;
        extra.SetI32(0);
        PutF64(&extra, "t0Seconds", c.seconds);
        PutF64(&extra, "t0Fraction", c.fraction);
        // The same Writer serves all cases, so its pointer is set anew each time; the previous
        // extra set ended with its round of the loop.
        w.args.extra = &extra;
        const IFlexDataPtr replaced = BuildDAQAttributeSet(w.args);
        EXPECT_EQ(Raised([&] { DAQStartTimeKey(replaced); }), Result(E_INVALIDARG, "DAQWriter::loadTiming"))
            << c.what;
    }
}

}  // namespace
