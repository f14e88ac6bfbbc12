// The variant storage objects of the dynamic-data library: reference-counted
// string, vector and dictionary objects, and the value cell they hold. The
// cell, the interfaces and the factories are public (quorvel/variant.h), for
// the library and its hosts alike.
//
// Layering: the program's variant (VarData) lives above this library, yet the
// vector and dictionary objects must keep, copy and compare variant values.
// So the value's layout is the cell defined with the library, and VarData
// derives from it: a VarData* is a VarCell*.
#pragma once

#include "quorvel/variant.h"
