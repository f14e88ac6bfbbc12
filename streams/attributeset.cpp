/*
 * Each setter loads its value into a CPqFlex local to the call, using the method for that type,
 * and hands the set its address under the given name; text passes through a CZkCStr first.
 */
#include "streams/attributeset.h"

#include "zkcom/pqflex.h"
#include "zkcom/zkstr.h"

void SetI32Attribute(const IFlexDataPtr& set, const char* name, int32_t value)
{
    CPqFlex v;
    v.SetI32(value);
    set.SetAttribute(name, &v);
}

void SetF64Attribute(const IFlexDataPtr& set, const char* name, double value)
{
    CPqFlex v;
    v.SetF64(value);
    set.SetAttribute(name, &v);
}

void SetUI64Attribute(const IFlexDataPtr& set, const char* name, uint64_t value)
{
    CPqFlex v;
    v.SetUI64(value);
    set.SetAttribute(name, &v);
}

void SetStringAttribute(const IFlexDataPtr& set, const char* name, const char* value)
{
    CZkCStr text(value ? value : "");
    CPqFlex v;
    v.SetString(&text);
    set.SetAttribute(name, &v);
}
