#include "streams/daqwriterarguments.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "streams/attributeset.h"
#include "streams/daqattributes.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkstr.h"

namespace {

void Refuse() { throw Exception("DaqWriter::initialize", E_INVALIDARG); }

// The double whose eight bytes are the id's: readers take the bits back. It
// stays in memory: a double returned by value passes the x87 registers of
// 32-bit x86, which turn an id that reads as a signalling NaN quiet.
void SetIdAttribute(const IFlexDataPtr& set, const char* name, uint64_t id)
{
    double bits;
    std::memcpy(&bits, &id, sizeof bits);
    SetF64Attribute(set, name, bits);
}

}  // namespace

void CheckDAQWriterArguments(const DAQWriterArguments& args, bool subtraceIsOurs)
{
    if (!subtraceIsOurs)
        Refuse();
    // Negative counts would reach the container as negative dimensions.
    if (args.totalNumChannels < 1 || args.numChannels < 1 || !args.channelNames || !args.channelUnits)
        Refuse();
    if (args.deltaT == 0.0 || std::isnan(args.deltaT) || !args.totalMeasurementTimes || args.bytesPerScan < 1)
        Refuse();
    // Every page start and end and the subtrace's time key derive from t0.
    if (!std::isfinite(args.t0.seconds) || !std::isfinite(args.t0.fraction))
        Refuse();
    if (args.scalingInfoSize < 0 || (args.streamType == DAQStreamRaw && (!args.scalingInfo || args.scalingInfoSize < 1)))
        Refuse();
    if (!args.scaledMin || !args.scaledMax)
        Refuse();
}

IFlexDataPtr BuildDAQAttributeSet(const DAQWriterArguments& args)
{
    IFlexDataPtr set;
    set.Attach(new CPqFlex);
    if (const HRESULT hr = set->SetF64(1.0); FAILED(hr))
        throw Exception("IFlexDataPtr::SetF64", hr);

    // One array container reused for every array row; the set keeps copies.
    CPqFlex arrayValue;
    const IFlexDataPtr array(&arrayValue);
    const int32_t channels[1] = {args.numChannels};
    const int32_t scaling[1] = {args.scalingInfoSize};

    SetI32Attribute(set, "totalNumChannels", args.totalNumChannels);
    SetI32Attribute(set, "numChannels", args.numChannels);
    array.SetStringArray(args.channelNames, args.numChannels);
    set.SetAttribute("channelNames", array.Get());
    array.SetStringArray(args.channelUnits, args.numChannels);
    set.SetAttribute("channelUnits", array.Get());
    SetF64Attribute(set, "t0Seconds", args.t0.seconds);
    SetF64Attribute(set, "t0Fraction", args.t0.fraction);
    SetF64Attribute(set, "deltaT", args.deltaT);
    array.SetScalarArray(FlexF64, 1, channels, args.numChannels, args.totalMeasurementTimes);
    set.SetAttribute("totalMeasurementTimes", array.Get());
    SetI32Attribute(set, "bytesPerScan", args.bytesPerScan);
    array.SetScalarArray(FlexU8, 1, scaling, args.scalingInfoSize, args.scalingInfo);
    set.SetAttribute("scalingInfo", array.Get());
    SetI32Attribute(set, "scalingInfoSize", args.scalingInfoSize);
    array.SetScalarArray(FlexF32, 1, channels, args.numChannels, args.scaledMin);
    set.SetAttribute("scaledMin", array.Get());
    array.SetScalarArray(FlexF32, 1, channels, args.numChannels, args.scaledMax);
    set.SetAttribute("scaledMax", array.Get());
    SetIdAttribute(set, "mathSubtraceID", args.mathSubtraceID);
    SetIdAttribute(set, "eventSubtraceID", args.eventSubtraceID);
    SetUI64Attribute(set, "mathSubtraceIntID", args.mathSubtraceID);
    SetUI64Attribute(set, "eventSubtraceIntID", args.eventSubtraceID);
    SetI32Attribute(set, "temporary", args.temporary);
    SetF64Attribute(set, "lifespanSeconds", args.lifespan.seconds);
    SetF64Attribute(set, "lifespanFraction", args.lifespan.fraction);
    SetStringAttribute(set, "writerName", args.writerName);
    SetStringAttribute(set, "writerVersion", args.writerVersion);

    CopyNumericAttributes(set.Get(), args.extra);
    return set;
}

void CopyNumericAttributes(IFlexData* dst, IFlexData* src)
{
    if (!src)
        return;
    const IFlexDataPtr target(dst);
    IFlexData* created = nullptr;
    const HRESULT hr = src->CreateAttributeIterator(&created);
    IFlexDataPtr iterator;
    iterator.Attach(created);
    // A set without attributes has no first item to stand on.
    if (FAILED(hr) || !created)
        return;
    auto* step = static_cast<IFlexDataItr*>(created);
    do {
        IFlexData* nameView = nullptr;
        const HRESULT found = created->GetAttributeById(FlexAttrName, &nameView);
        IFlexDataPtr nameValue;
        nameValue.Attach(nameView);
        CZkStr name;
        // Header items without a name are not attributes.
        if (found != S_OK || !nameView || FAILED(nameView->GetString(&name)))
            continue;

        const int32_t type = created->GetType();
        if (type == FlexF64) {
            // Read into memory for the same reason as an id's bits above.
            double bits = 0;
            if (const HRESULT got = created->GetF64(&bits); FAILED(got))
                throw Exception("IFlexDataPtr::GetF64", got);
            CPqFlex value;
            value.SetF64(bits);
            target.SetAttribute(name, &value);
        } else if (type == FlexArray && created->GetNumDims() == 1) {
            const int32_t count = created->GetDimSize(0);
            if (count < 0 || count > INT32_MAX / 4)
                continue;
            std::vector<uint32_t> elements(static_cast<size_t>(count));
            // Elements of another type do not read as FlexU32: skipped, so
            // the set never receives bytes that were not read.
            if (FAILED(created->GetScalarArray(FlexU32, count * 4, elements.empty() ? nullptr : elements.data(), 0, 0)))
                continue;
            CPqFlex value;
            const IFlexDataPtr array(&value);
            const int32_t dims[1] = {count};
            array.SetScalarArray(FlexU32, 1, dims, count, elements.empty() ? nullptr : elements.data());
            target.SetAttribute(name, &value);
        }
    } while (SUCCEEDED(step->Skip(1)));
}

QorTime DAQStartTimeKey(const IFlexDataPtr& set)
{
    const double fraction = set.GetAttribute("t0Fraction").GetF64();
    const double seconds = set.GetAttribute("t0Seconds").GetF64();
    // extra may have replaced the start, and two finite fields may still
    // add up to an infinite time.
    const QorTime t0 = TimeFromAttributes(seconds, fraction);
    if (!std::isfinite(t0.seconds) || !std::isfinite(t0.fraction))
        throw Exception("DAQWriter::loadTiming", E_INVALIDARG);
    return t0;
}

int64_t DAQExpectedBytesPerScan(const DAQWriterArguments& args)
{
    if (args.streamType == DAQStreamRaw)
        return 2 * static_cast<int64_t>(args.totalNumChannels);
    return 4 * static_cast<int64_t>(args.numChannels);
}

void CheckDAQTiming(const DAQWriterArguments& args, int32_t bytesPerScan, double deltaT)
{
    if (bytesPerScan != DAQExpectedBytesPerScan(args) || bytesPerScan < 1 || bytesPerScan > DAQMaxBytesPerScan)
        throw Exception("DAQWriter::loadTiming", E_INVALIDARG);
    if (!std::isfinite(deltaT) || deltaT == 0.0)
        throw Exception("DAQWriter::loadTiming", E_INVALIDARG);
}

DAQTiming LoadDAQTiming(const DAQAttributes& attributes, const DAQWriterArguments& args)
{
    DAQTiming timing;
    timing.t0 = attributes.getT0();
    IFlexDataPtr value;
    timing.bytesPerScan = attributes.getAttribute(&value, "bytesPerScan")->GetI32();
    timing.deltaT = attributes.getAttribute(&value, "deltaT")->GetF64();
    CheckDAQTiming(args, timing.bytesPerScan, timing.deltaT);
    return timing;
}
