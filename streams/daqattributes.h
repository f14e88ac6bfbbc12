// DAQAttributes: typed reads of a DAQ or event subtrace's attributes, through
// a subtrace, a reader or a filter. Every getter raises Exception: an absent
// attribute with the context "IGetAttributePtr::getAttribute" and
// QUORVEL_E_NOTFOUND, a value of the wrong type with the typed accessor's
// context and the container's code.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/astring.h"
#include "foundation/buffer.h"
#include "quorvel/qortime.h"
#include "streams/getattributeptr.h"

// The stored start and end times are two doubles whose seconds may carry a
// fraction: seconds := floor(s), the rest joins the fraction, then the result
// is normalised as QorTime keeps it.
QorTime TimeFromAttributes(double seconds, double fraction);

class DAQAttributes : public IGetAttributePtr {
public:
    using IGetAttributePtr::IGetAttributePtr;
    using IGetAttributePtr::operator=;

    std::vector<AString> getChannelNames() const;
    std::vector<AString> getChannelUnits() const;
    std::vector<float> getScaledMin() const;
    std::vector<float> getScaledMax() const;
    std::vector<double> getTotalMeasurementTimes() const;
    int32_t getScanCount() const;
    QorTime getT0() const;
    QorTime getT1() const;
    // Empty when the stream has no channel order.
    std::vector<uint32_t> getChannelOrder() const;
    // The raw writer's saved scales, "scalingInfo", as stored.
    Buffer getScalingInfo() const;
    // The integer form, else the bits of the double form; 0 means none.
    uint64_t getMathSubtraceID() const;
    uint64_t getEventSubtraceID() const;
    // The first channel whose name equals name, letter case ignored; E_INVALIDARG
    // when there is none (or name is null).
    int32_t getChannelIndex(const WCHAR16* name) const;
    // Seconds from the start of a scan to channel index's sample: the
    // measurement times of channels 0 to index summed.
    double getChannelDelay(int32_t index) const;

private:
    IFlexDataPtr attribute(const char* name) const;
    QorTime time(const char* secondsName, const char* fractionName) const;
    uint64_t companionId(const char* intName, const char* doubleName) const;
};
