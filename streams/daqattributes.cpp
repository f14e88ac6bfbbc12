/*
 * Getters look up a fixed attribute name through attribute(), which fetches the value from the
 * base interface, and then convert it with a typed accessor. The class adds no fields of its own,
 * so a repeated call reads the attribute again. Times join two attributes, companion ids fall back
 * from one attribute to another, and the channel lookups work on the vectors the plain getters
 * return.
 */
#include "streams/daqattributes.h"

#include <cmath>
#include <cstring>

QorTime TimeFromAttributes(double seconds, double fraction)
{
    // floor, not truncation, keeps the carried part at zero or above for negative seconds: -0.25
    // gives whole -1 and remainder 0.75. With seconds 12.75 and fraction 0.5, t starts as {12,
    // 1.25} and normalize() settles the excess.
    const double whole = std::floor(seconds);
    QorTime t{whole, fraction + (seconds - whole)};
    t.normalize();
    return t;
}

IFlexDataPtr DAQAttributes::attribute(const char* name) const
{
    IFlexDataPtr value;
    getAttribute(&value, name);
    return value;
}

std::vector<AString> DAQAttributes::getChannelNames() const
{
    std::vector<AString> names;
    attribute("channelNames").GetStringVector(names);
    return names;
}

std::vector<AString> DAQAttributes::getChannelUnits() const
{
    std::vector<AString> units;
    attribute("channelUnits").GetStringVector(units);
    return units;
}

std::vector<float> DAQAttributes::getScaledMin() const
{
    std::vector<float> values;
    attribute("scaledMin").GetFloatVector(values);
    return values;
}

std::vector<float> DAQAttributes::getScaledMax() const
{
    std::vector<float> values;
    attribute("scaledMax").GetFloatVector(values);
    return values;
}

std::vector<double> DAQAttributes::getTotalMeasurementTimes() const
{
    std::vector<double> values;
    attribute("totalMeasurementTimes").GetDoubleVector(values);
    return values;
}

int32_t DAQAttributes::getScanCount() const { return attribute("nScans").GetI32(); }

QorTime DAQAttributes::time(const char* secondsName, const char* fractionName) const
{
    // The fraction is read first, so a set lacking both reports the fraction.
    const double fraction = attribute(fractionName).GetF64();
    const double seconds = attribute(secondsName).GetF64();
    return TimeFromAttributes(seconds, fraction);
}

QorTime DAQAttributes::getT0() const { return time("t0Seconds", "t0Fraction"); }

QorTime DAQAttributes::getT1() const { return time("t1Seconds", "t1Fraction"); }

std::vector<uint32_t> DAQAttributes::getChannelOrder() const
{
    std::vector<uint32_t> order;
    try {
        attribute("channelOrder").GetUInt32Vector(order);
    } catch (const Exception& e) {
        // Only absence means "no order"; a value of the wrong type still reaches the caller as an
        // exception.
        if (e.code() != QUORVEL_E_NOTFOUND)
            throw;
        order.clear();
    }
    return order;
}

Buffer DAQAttributes::getScalingInfo() const
{
    Buffer bytes;
    attribute("scalingInfo").GetBuffer(bytes);
    return bytes;
}

uint64_t DAQAttributes::companionId(const char* intName, const char* doubleName) const
{
    // Any Exception from the integer form, a wrong type as well as absence, leads to the double
    // form; a failure there is what the caller sees.
    try {
        return attribute(intName).GetUI64();
    } catch (const Exception&) {
        // Sets written before the integer form carry only the double.
    }
    // Through memory only: a double returned by value passes the x87
    // registers of 32-bit x86, which turn an id that reads as a signalling
    // NaN quiet.
    double bits = 0;
    const HRESULT hr = attribute(doubleName)->GetF64(&bits);
    if (FAILED(hr))
        throw Exception("IFlexDataPtr::GetF64", hr);
    // The bits are copied, not the number converted: a stored 1.0 yields the id
    // 0x3FF0000000000000, not 1.
    uint64_t id;
    std::memcpy(&id, &bits, sizeof id);
    return id;
}

uint64_t DAQAttributes::getMathSubtraceID() const { return companionId("mathSubtraceIntID", "mathSubtraceID"); }

uint64_t DAQAttributes::getEventSubtraceID() const { return companionId("eventSubtraceIntID", "eventSubtraceID"); }

int32_t DAQAttributes::getChannelIndex(const WCHAR16* name) const
{
    if (!name)
        throw Exception("DAQAttributes::getChannelIndex", E_INVALIDARG);
    // The names are read on every call, and a set without them raises that read's own exception
    // rather than E_INVALIDARG.
    const std::vector<AString> names = getChannelNames();
    const AString wanted(name);
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == wanted)
            return static_cast<int32_t>(i);
    }
    throw Exception("DAQAttributes::getChannelIndex", E_INVALIDARG);
}

double DAQAttributes::getChannelDelay(int32_t index) const
{
    const std::vector<double> times = getTotalMeasurementTimes();
    // The negative test must come before the cast, which would turn -1 into a huge size_t. An
    // empty vector refuses every index.
    if (index < 0 || static_cast<size_t>(index) >= times.size())
        throw Exception("DAQAttributes::getChannelDelay", E_INVALIDARG);
    double delay = 0.0;
    // The channel's own time is included: with times {2, 3, 5}, index 0 gives 2 and index 1 gives
    // 5.
    for (int32_t i = 0; i <= index; ++i)
        delay += times[static_cast<size_t>(i)];
    return delay;
}
