// The flattened entry: the persistent little-endian byte form of a typed
// value with its header items (named attributes, their names, other items)
// and its data. Validators guard every byte that comes from outside; every
// other walker assumes an entry that validated.
#pragma once

#include <cstdint>

#include "quorvel/flexdata.h"

// Validation flags.
inline constexpr int32_t FlexValidateExact = 1;        // the entry uses all available bytes
inline constexpr int32_t FlexValidateWithData = 2;     // data follows the descriptor
inline constexpr int32_t FlexValidateWriteLengths = 4; // store computed length words (bytes must be writable)

// Nested entries (attributes, their names, element and member types, nested
// values) deeper than this below the outermost entry are invalid.
inline constexpr int32_t kFlexMaxDepth = 32;
inline constexpr int32_t kFlexMaxDims = 16;
inline constexpr int64_t kFlexMaxElements = int64_t{1} << 28;
// A validation takes at most this many steps (entries, items, descriptors and
// values looked at) per byte it is given, plus a small allowance: an entry
// whose nesting would make it cost more is invalid. Elements of a type whose
// size does not depend on their data cost no step each (they are sized by
// multiplication), so entries the library itself writes stay far below it.
inline constexpr int64_t kFlexStepsPerByte = 4;

// Size of a new value of the code; 0 (with a trace message) for arrays,
// clusters and unrecognised codes.
int32_t FlexTypeSize(int32_t code, bool* variable = nullptr);
// Data size of a value; with null data the size a new value gets.
int32_t FlexValueSize(const uint8_t* descriptor, const uint8_t* data, bool* variable = nullptr);
// The data size every value of the type has when it does not depend on the
// data (codes below 0x700, unrecognised codes, clusters of such members,
// arrays without dimensions of such elements), else -1. Arrays of such
// elements are sized by multiplication, never walked.
int64_t FlexStaticSize(const uint8_t* descriptor);
// Size class of a code below 0x700; 0 for any other code.
int32_t FlexScalarSize(int32_t code);
// Number of elements described by ndims dimension sizes (1 for none), or -1
// when a size is negative; capped at kFlexMaxElements.
int64_t FlexElementCount(const uint8_t* dims, int32_t ndims);

// Byte count or -1. FlexEntryValidateAt validates as if the entry were nested
// depth levels below an outermost entry.
int32_t FlexEntryValidate(const uint8_t* entry, int32_t available, int32_t flags);
int32_t FlexEntryValidateAt(const uint8_t* entry, int32_t available, int32_t flags, int32_t depth);
int32_t FlexItemsValidate(const uint8_t* items, uint32_t available, int32_t flags,
                          const uint8_t** descriptor = nullptr);
// The descriptor must have validated (FlexItemsValidate); only the data is checked.
int32_t FlexDataValidate(const uint8_t* descriptor, const uint8_t* data, uint32_t available, int32_t flags);

int32_t FlexDescriptorSize(const uint8_t* descriptor);
int32_t FlexItemSize(const uint8_t* item);
const uint8_t* FlexNextItem(const uint8_t* item, uint16_t* tag = nullptr);
const uint8_t* FlexFindDescriptor(const uint8_t* items);
int32_t FlexHeaderSize(const uint8_t* items);
const uint8_t* FlexDescriptorOf(const uint8_t* entry);
const uint8_t* FlexDataOf(const uint8_t* entry);
// The element type entry of an array descriptor.
inline const uint8_t* FlexElementEntry(const uint8_t* arrayDescriptor) { return arrayDescriptor + 4; }

const uint8_t* FlexFindItem(const uint8_t* items, int32_t id);
const uint8_t* FlexFindItemEntry(const uint8_t* items, int32_t id);
// Header item (tag 0x4002) whose name matches, letter case ignored.
const uint8_t* FlexFindNamedAttribute(const uint8_t* items, const char* name, int32_t length);
// The nested entry of that item.
const uint8_t* FlexFindAttribute(const uint8_t* items, const IZkStr* name);

void FlexCopyElements(uint8_t* dst, const uint8_t* src, int32_t count, int32_t code);
void FlexCopyEntry(uint8_t* dst, const uint8_t* entry);
