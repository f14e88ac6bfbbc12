// Typed writes of one attribute into an attribute set, as the writers build
// their subtrace's set. Each raises Exception where the set refuses the value.
#pragma once

#include <cstdint>

#include "zkcom/zkcomptr.h"

void SetI32Attribute(const IFlexDataPtr& set, const char* name, int32_t value);
void SetF64Attribute(const IFlexDataPtr& set, const char* name, double value);
void SetUI64Attribute(const IFlexDataPtr& set, const char* name, uint64_t value);
// A null value is stored as the empty text.
void SetStringAttribute(const IFlexDataPtr& set, const char* name, const char* value);
