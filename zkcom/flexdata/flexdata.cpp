/*
 * Validates, measures and searches flattened entries. An entry is a 32-bit length that counts
 * itself, a run of tagged items ending in a type descriptor, and then data laid out as that
 * descriptor says. The validating functions build a Validator, which recurses through nested
 * entries under limits on bytes, depth and steps. The other walkers follow stored length words
 * without bounds checks, so their input must have passed validation first. Validation reports
 * failure as -1, and the searches report a miss as null.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zkcom/zkcom.h"
#include "zkcom/zkstr.h"

namespace {

// The top three bits of a tag give its kind. A tag below 0x2000 is the type code itself and opens
// the descriptor that ends the items.
constexpr uint16_t kTagKindMask = 0xE000;
constexpr uint16_t kTagHeaderItem = 0x4000;
constexpr uint16_t kTagMarker = 0x8000;

bool IsHeaderItem(uint16_t tag) { return (tag & kTagKindMask) == kTagHeaderItem; }
bool IsMarker(uint16_t tag) { return (tag & kTagKindMask) == kTagMarker; }

// The size depends on the high byte alone, so 0x3xx is 4 bytes. Callers check for a code below
// 0x700 first, because index 7 would lie beyond the table.
int32_t FixedSize(int32_t code)
{
    static constexpr int32_t sizes[7] = {0, 1, 2, 4, 8, 16, 32};
    return sizes[(code >> 8) & 0x7];
}

// Families whose data is an i32 count followed by count units.
int32_t CountedUnit(int32_t code)
{
    if (code < 0x900 || code >= 0xC00)
        return 0;
    switch (code & 0xFF00) {
    case 0x900:
        // These two hold a nested entry whose length word gives the size, so they have no count.
        // The 0 sends callers on to their own branches.
        return (code == FlexFlexData || code == FlexTypeDesc) ? 0 : 1;
    case 0xA00:
        return 2;
    case 0xB00:
        return 4;
    default:
        return 0;
    }
}

// The data size shared by every value of the type, or -1 when it depends on
// the data. Each descriptor looked at adds one to *visited.
int64_t StaticSize(const uint8_t* descriptor, int64_t* visited)
{
    ++*visited;
    const int32_t code = LoadU16(descriptor);
    if (code < 0x700)
        return FixedSize(code);
    if (CountedUnit(code) || code == FlexFlexData || code == FlexTypeDesc)
        return -1;
    if (code == FlexCluster) {
        const int16_t count = LoadI16(descriptor + 2);
        const uint8_t* member = descriptor + 4;
        int64_t total = 0;
        for (int i = 0; i < count; ++i) {
            // Member entries are walked by their length words, which must already be valid. One
            // variable member makes the whole cluster variable.
            const int64_t s = StaticSize(FlexDescriptorOf(member), visited);
            if (s < 0)
                return -1;
            // Members start at even offsets: a U8 followed by an I32 takes 2 + 4 = 6 bytes.
            total += RoundEven(s);
            member += LoadI32(member);
        }
        return total;
    }
    if (code == FlexArray) {
        // Without dimensions an array holds exactly one element.
        if (LoadI16(descriptor + 2) != 0)
            return -1;
        const int64_t s = StaticSize(FlexDescriptorOf(FlexElementEntry(descriptor)), visited);
        return s < 0 ? -1 : FlexSlotSize(s);
    }
    return 0;
}

// Validation with all sizes in 64 bits and the nesting depth carried along.
// Every entry, item, descriptor and value looked at costs a step from a
// budget proportional to the bytes given, so that no entry, however its
// counts multiply through the nesting, costs more than its size allows.
struct Validator {
    int32_t flags;
    mutable int64_t budget;

    // The added 16 leaves some steps even for very small inputs. The budget is mutable so that the
    // const methods can spend it.
    Validator(int32_t f, int64_t available) : flags(f), budget(kFlexStepsPerByte * (available + 16)) {}

    bool WriteLengths() const { return (flags & FlexValidateWriteLengths) != 0; }
    // Once overspent, the budget stays negative and later steps fail too, which ends the
    // recursion.
    bool Step(int64_t n = 1) const { return (budget -= n) >= 0; }

    // Each of these returns the number of bytes it covered, or -1.
    int64_t Entry(const uint8_t* entry, int64_t available, bool withData, bool exact, int32_t depth) const;
    int64_t Items(const uint8_t* items, int64_t available, int32_t depth, const uint8_t** descriptor) const;
    int64_t Descriptor(const uint8_t* descriptor, int64_t available, int32_t depth) const;
    int64_t Data(const uint8_t* descriptor, const uint8_t* data, int64_t available, int32_t depth) const;
};

int64_t Validator::Entry(const uint8_t* entry, int64_t available, bool withData, bool exact, int32_t depth) const
{
    // Four bytes are the least that can hold the length word read or written below.
    if (depth > kFlexMaxDepth || available < 4 || !Step())
        return -1;
    const uint8_t* descriptor = nullptr;
    const int64_t c = Items(entry + 4, available - 4, depth, &descriptor);
    if (c < 0)
        return -1;
    int64_t remaining = available - 4 - c;
    int64_t length = 4 + c;
    if (withData) {
        // Data returns the unpadded size. For a U8 value the entry is 4 + 2 + 1, padded to 8
        // bytes.
        int64_t d = Data(descriptor, entry + 4 + c, remaining, depth);
        if (d < 0)
            return -1;
        // The pad byte of an odd-sized region is part of the entry.
        d = RoundEven(d);
        if (d > remaining)
            return -1;
        remaining -= d;
        length += d;
    }
    if (length > INT32_MAX)
        return -1;
    // With this flag the stored length is ignored and replaced, so the memory must be writable.
    // Nested entries get their lengths before the one around them.
    if (WriteLengths())
        StoreI32(const_cast<uint8_t*>(entry), static_cast<int32_t>(length));
    else if (LoadI32(entry) != length)
        return -1;
    // Without the exact flag trailing bytes are allowed, which nested entries need because more
    // data may follow them.
    if (exact && remaining != 0)
        return -1;
    return length;
}

int64_t Validator::Items(const uint8_t* items, int64_t available, int32_t depth, const uint8_t** descriptor) const
{
    int64_t pos = 0;
    for (;;) {
        if (available - pos < 2 || !Step())
            return -1;
        const uint16_t tag = LoadU16(items + pos);
        if (IsHeaderItem(tag)) {
            // A header item is a tag followed by a complete entry with data, one level deeper.
            const int64_t n = Entry(items + pos + 2, available - pos - 2, true, false, depth + 1);
            if (n < 0)
                return -1;
            pos += 2 + n;
            continue;
        }
        // A marker is the bare tag with nothing behind it.
        if (IsMarker(tag)) {
            pos += 2;
            continue;
        }
        // The remaining kinds, such as 0x2000 or 0x6000, have no known length and cannot be
        // stepped over.
        if (tag >= 0x2000)
            return -1;
        const int64_t s = Descriptor(items + pos, available - pos, depth);
        if (s < 0)
            return -1;
        // Set only once the descriptor has been validated, so on failure the caller's pointer is
        // untouched.
        if (descriptor)
            *descriptor = items + pos;
        return pos + s;
    }
}

int64_t Validator::Descriptor(const uint8_t* descriptor, int64_t available, int32_t depth) const
{
    // Items has already made sure that the two code bytes are there.
    const uint16_t code = LoadU16(descriptor);
    if (code != FlexArray && code != FlexCluster)
        return 2;
    if (available < 4)
        return -1;
    const int16_t count = LoadI16(descriptor + 2);
    if (code == FlexArray) {
        if (count < 0 || count > kFlexMaxDims)
            return -1;
        // The element type is an entry without data, since the data of all elements follows the
        // outer header.
        const int64_t e = Entry(descriptor + 4, available - 4, false, false, depth + 1);
        return e < 0 ? -1 : 4 + e;
    }
    if (count < 0)
        return -1;
    int64_t pos = 4;
    for (int i = 0; i < count; ++i) {
        const int64_t e = Entry(descriptor + pos, available - pos, false, false, depth + 1);
        if (e < 0)
            return -1;
        pos += e;
    }
    return pos;
}

int64_t Validator::Data(const uint8_t* descriptor, const uint8_t* data, int64_t available, int32_t depth) const
{
    if (depth > kFlexMaxDepth || !Step())
        return -1;
    const int32_t code = LoadU16(descriptor);
    if (code < 0x700) {
        const int32_t s = FixedSize(code);
        return s > available ? -1 : s;
    }
    if (const int32_t unit = CountedUnit(code)) {
        if (available < 4)
            return -1;
        const int32_t n = LoadI32(data);
        if (n < 0)
            return -1;
        // In 64 bits a count of 2147483647 with unit 4 gives 8589934592 and is refused as too
        // large, where 32 bits would wrap.
        const int64_t size = 4 + int64_t{n} * unit;
        return size > available ? -1 : size;
    }
    if (code == FlexFlexData)
        return Entry(data, available, true, false, depth + 1);
    // A type description is an entry that stops after its descriptor, so no data is expected.
    if (code == FlexTypeDesc)
        return Entry(data, available, false, false, depth + 1);
    if (code == FlexCluster) {
        // Member entries were validated (and their lengths written) with the
        // descriptor, so their length words can be followed.
        const int16_t count = LoadI16(descriptor + 2);
        const uint8_t* member = descriptor + 4;
        int64_t total = 0;
        for (int i = 0; i < count; ++i) {
            int64_t s = Data(FlexDescriptorOf(member), data + total, available - total, depth + 1);
            if (s < 0)
                return -1;
            // Padding applies after the last member too, and the pad byte must lie within the
            // available bytes.
            s = RoundEven(s);
            if (s > available - total)
                return -1;
            total += s;
            member += LoadI32(member);
        }
        return total;
    }
    if (code == FlexArray) {
        const int32_t ndims = LoadI16(descriptor + 2);
        const int64_t dimsBytes = 4 * int64_t{ndims};
        if (dimsBytes > available)
            return -1;
        const int64_t count = FlexElementCount(data, ndims);
        // Besides -1 for a negative dimension this refuses the capped value FlexElementCount
        // returns for huge products.
        if (count < 0 || count >= kFlexMaxElements)
            return -1;
        if (count == 0)
            return dimsBytes;
        const uint8_t* element = FlexDescriptorOf(FlexElementEntry(descriptor));
        int64_t visited = 0;
        // The descriptor walk is paid for from the budget, as it would be repeated for arrays
        // nested in variable elements.
        const int64_t fixed = StaticSize(element, &visited);
        if (!Step(visited))
            return -1;
        if (fixed >= 0) {
            // With one element no larger than the input and the count below the limit, the product
            // that follows fits in 64 bits.
            if (fixed > available)
                return -1;
            const int64_t total = dimsBytes + count * FlexSlotSize(fixed);
            return total > available ? -1 : total;
        }
        int64_t pos = dimsBytes;
        for (int64_t i = 0; i < count; ++i) {
            // Variable elements have to be visited one by one, and each visit costs at least one
            // step.
            int64_t s = Data(element, data + pos, available - pos, depth + 1);
            if (s < 0)
                return -1;
            s = FlexSlotSize(s);
            if (s > available - pos)
                return -1;
            pos += s;
        }
        return pos;
    }
    return 0;
}

// Turns failures and sizes that do not fit in 32 bits into the same -1.
int32_t Narrow(int64_t n) { return n < 0 || n > INT32_MAX ? -1 : static_cast<int32_t>(n); }

} // namespace

// For descriptors that are already validated, so the visit count is dropped.
int64_t FlexStaticSize(const uint8_t* descriptor)
{
    int64_t visited = 0;
    return StaticSize(descriptor, &visited);
}

int32_t FlexScalarSize(int32_t code) { return code >= 0 && code < 0x700 ? FixedSize(code) : 0; }

// Gives the size a type needs before its value is known: 4 is the count word, and 6 is a length
// word plus a type code. Arrays and clusters need their descriptor, so they report 0 here;
// FlexValueSize can measure them.
int32_t FlexTypeSize(int32_t code, bool* variable)
{
    bool var = false;
    int32_t size = 0;
    if (code >= 0 && code < 0x700) {
        size = FixedSize(code);
    } else if (CountedUnit(code)) {
        size = 4;
        var = true;
    } else if (code == FlexFlexData) {
        size = 8;
        var = true;
    } else if (code == FlexTypeDesc) {
        size = 6;
        var = true;
    } else if (code == FlexArray || code == FlexCluster) {
        ComponentTrace("Why are you asking for size of cluster or array\n");
        var = true;
    } else {
        ComponentTrace("Unrecognized Type FlexType [%lx]\n", static_cast<unsigned long>(code));
    }
    if (variable)
        *variable = var;
    return size;
}

int64_t FlexElementCount(const uint8_t* dims, int32_t ndims)
{
    bool zero = false;
    int64_t count = 1;
    for (int32_t i = 0; i < ndims; ++i) {
        const int32_t d = LoadI32(dims + 4 * i);
        if (d < 0)
            return -1;
        // The loop goes on after a zero or after reaching the cap, because a later negative
        // dimension still makes the shape invalid and a zero still makes the count 0. Dimensions 2
        // and 3 give 6, and no dimensions give 1.
        if (d == 0)
            zero = true;
        else if (count < kFlexMaxElements)
            count = std::min<int64_t>(count * d, kFlexMaxElements);
    }
    return zero ? 0 : count;
}

// Measures one value in validated data. With null data it returns the size before any counts are
// known, for instance 4 for a counted type or 4 per dimension for an array. The result has no
// final pad byte: a count of 3 one-byte units gives 7.
int32_t FlexValueSize(const uint8_t* descriptor, const uint8_t* data, bool* variable)
{
    const int32_t code = LoadU16(descriptor);
    bool var = false;
    int64_t size = 0;
    if (code < 0x700) {
        size = FixedSize(code);
    } else if (const int32_t unit = CountedUnit(code)) {
        var = true;
        size = data ? 4 + int64_t{LoadI32(data)} * unit : 4;
    } else if (code == FlexFlexData || code == FlexTypeDesc) {
        var = true;
        // The length word of a nested entry counts itself, so it is the whole size.
        size = data ? LoadI32(data) : (code == FlexFlexData ? 8 : 6);
    } else if (code == FlexCluster) {
        const int16_t count = LoadI16(descriptor + 2);
        const uint8_t* member = descriptor + 4;
        for (int i = 0; i < count; ++i) {
            bool memberVariable = false;
            const int64_t s = RoundEven(FlexValueSize(FlexDescriptorOf(member), data, &memberVariable));
            var = var || memberVariable;
            size += s;
            // The next member begins after the padded size of this one. Null data stays null
            // throughout the members.
            if (data)
                data += s;
            member += LoadI32(member);
        }
    } else if (code == FlexArray) {
        var = true;
        const int32_t ndims = LoadI16(descriptor + 2);
        size = 4 * int64_t{ndims};
        const int64_t count = data ? FlexElementCount(data, ndims) : 0;
        if (count > 0) {
            const uint8_t* element = FlexDescriptorOf(FlexElementEntry(descriptor));
            const uint8_t* at = data + size;
            // A shared element size allows multiplication; otherwise the elements are measured in
            // turn, as each start depends on the sizes before it.
            const int64_t fixed = FlexStaticSize(element);
            if (fixed >= 0) {
                size += count * FlexSlotSize(fixed);
            } else {
                for (int64_t i = 0; i < count; ++i) {
                    const int64_t s = FlexSlotSize(FlexValueSize(element, at));
                    size += s;
                    at += s;
                }
            }
        }
    } else {
        ComponentTrace("Unrecognized Type FlexType [%lx]\n", static_cast<unsigned long>(code));
    }
    if (variable)
        *variable = var;
    ZK_CHECK(size >= 0 && size <= INT32_MAX, "flexdata");
    return Narrow(size);
}

// The starting depth lets an entry be checked at its place inside a larger one, so the levels
// around it count against kFlexMaxDepth.
int32_t FlexEntryValidateAt(const uint8_t* entry, int32_t available, int32_t flags, int32_t depth)
{
    if (!entry || available < 0 || depth < 0)
        return -1;
    const Validator v(flags, available);
    return Narrow(v.Entry(entry, available, (flags & FlexValidateWithData) != 0, (flags & FlexValidateExact) != 0,
                          depth));
}

int32_t FlexEntryValidate(const uint8_t* entry, int32_t available, int32_t flags)
{
    return FlexEntryValidateAt(entry, available, flags, 0);
}

// Covers the items and the descriptor but no data, and returns their size. Of the flags only the
// one for writing lengths has an effect here.
int32_t FlexItemsValidate(const uint8_t* items, uint32_t available, int32_t flags, const uint8_t** descriptor)
{
    if (!items)
        return -1;
    const int64_t bytes = std::min<int64_t>(available, INT32_MAX);
    const Validator v(flags, bytes);
    return Narrow(v.Items(items, bytes, 0, descriptor));
}

// The descriptor must be validated beforehand, since its member and element lengths are followed
// without a bound. The returned size is unpadded.
int32_t FlexDataValidate(const uint8_t* descriptor, const uint8_t* data, uint32_t available, int32_t flags)
{
    if (!descriptor || !data)
        return -1;
    const int64_t bytes = std::min<int64_t>(available, INT32_MAX);
    const Validator v(flags, bytes);
    return Narrow(v.Data(descriptor, data, bytes, 0));
}

// An array of U8 has 4 bytes of code and dimension count plus a 6-byte element entry, so 10. The
// dimensions themselves belong to the data.
int32_t FlexDescriptorSize(const uint8_t* descriptor)
{
    const uint16_t code = LoadU16(descriptor);
    if (code == FlexArray)
        return 4 + LoadI32(FlexElementEntry(descriptor));
    if (code == FlexCluster) {
        const int16_t count = LoadI16(descriptor + 2);
        int32_t pos = 4;
        for (int i = 0; i < count; ++i)
            pos += LoadI32(descriptor + pos);
        return pos;
    }
    return 2;
}

int32_t FlexItemSize(const uint8_t* item)
{
    const uint16_t tag = LoadU16(item);
    if (IsHeaderItem(tag))
        return 2 + LoadI32(item + 2);
    if (IsMarker(tag))
        return 2;
    ZK_CHECK(tag < 0x2000, "flexdata");
    // The fallback of 2 keeps a walk moving forward even for a tag of an unknown kind.
    return tag < 0x2000 ? FlexDescriptorSize(item) : 2;
}

const uint8_t* FlexNextItem(const uint8_t* item, uint16_t* tag)
{
    if (tag)
        *tag = LoadU16(item);
    return item + FlexItemSize(item);
}

// The descriptor is what stops this walk, so the items must contain one.
const uint8_t* FlexFindDescriptor(const uint8_t* items)
{
    while (LoadU16(items) >= 0x2000)
        items = FlexNextItem(items);
    return items;
}

// Items and descriptor together, which is the distance from the first item to the data.
int32_t FlexHeaderSize(const uint8_t* items)
{
    const uint8_t* descriptor = FlexFindDescriptor(items);
    return static_cast<int32_t>(descriptor - items) + FlexDescriptorSize(descriptor);
}

const uint8_t* FlexDescriptorOf(const uint8_t* entry) { return FlexFindDescriptor(entry + 4); }

const uint8_t* FlexDataOf(const uint8_t* entry) { return entry + 4 + FlexHeaderSize(entry + 4); }

const uint8_t* FlexFindItem(const uint8_t* items, int32_t id)
{
    // The id shares the tag with the kind bits, so it has to stay below 0x2000.
    const auto wanted = static_cast<uint16_t>(kTagHeaderItem | id);
    for (uint16_t tag = LoadU16(items); tag >= 0x2000; tag = LoadU16(items)) {
        if (tag == wanted)
            return items;
        items = FlexNextItem(items);
    }
    return nullptr;
}

// Skips the two tag bytes, so the result points at the length word of the entry.
const uint8_t* FlexFindItemEntry(const uint8_t* items, int32_t id)
{
    const uint8_t* item = FlexFindItem(items, id);
    return item ? item + 2 : nullptr;
}

// Returns the item, tag included, of the first attribute whose name matches without regard to
// case. The length is given separately, so name needs no terminator.
const uint8_t* FlexFindNamedAttribute(const uint8_t* items, const char* name, int32_t length)
{
    const auto named = static_cast<uint16_t>(kTagHeaderItem | FlexAttrNamed);
    for (uint16_t tag = LoadU16(items); tag >= 0x2000; tag = LoadU16(items)) {
        if (tag == named) {
            // The name is itself an item in the attribute's header, found by skipping the tag (2)
            // and the length word (4).
            const uint8_t* nameEntry = FlexFindItemEntry(items + 2 + 4, FlexAttrName);
            // In the name entry the type code is at offset 4, the character count at 6 and the
            // text at 10. Comparing the counts first keeps the text comparison within both
            // strings.
            if (nameEntry && LoadU16(nameEntry + 4) == FlexString && LoadI32(nameEntry + 6) == length &&
                CZkStr::CompareNoCase(reinterpret_cast<const char*>(nameEntry + 10), name, length) == 0)
                return items;
        }
        items = FlexNextItem(items);
    }
    return nullptr;
}

// A null name is searched like one of size 0. The result is the entry behind the tag, unlike that
// of FlexFindNamedAttribute.
const uint8_t* FlexFindAttribute(const uint8_t* items, const IZkStr* name)
{
    const int32_t size = name ? name->Size() : 0;
    const char* text = size > 0 ? name->Data() : nullptr;
    const uint8_t* item = FlexFindNamedAttribute(items, text ? text : "", text ? size : 0);
    return item ? item + 2 : nullptr;
}

void FlexCopyElements(uint8_t* dst, const uint8_t* src, int32_t count, int32_t code)
{
    // The ranges may overlap. A code without a fixed size has scalar size 0, so nothing is copied
    // for it.
    if (count > 0)
        std::memmove(dst, src, static_cast<size_t>(count) * static_cast<size_t>(FlexScalarSize(code)));
}

void FlexCopyEntry(uint8_t* dst, const uint8_t* entry)
{
    // The length word counts itself, so this moves the whole entry, and dst must have that much
    // room.
    std::memmove(dst, entry, static_cast<size_t>(LoadI32(entry)));
}
