/*
 * Gets and sets the value of a CPqFlex, which is held as a type descriptor plus a data block:
 * scalars, counted text and blobs, and arrays. Setters check their arguments, shape the entry
 * through SetTypeAndSize, SetDataSize or PrepareArray, then copy the payload in; FixLengths runs
 * last where a variable-sized payload was written. Numeric getters work in two steps: ReadNumber
 * widens the stored scalar, then a converter checks it against the wanted type's range. DataPtr is
 * asked for again after the entry has been resized, so no pointer from before is used.
 */
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/text.h"
#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcom.h"

namespace {

// A stored scalar as the numeric getters see it.
struct Number {
    // Tells which one of the three values below holds the result; None means the stored type is
    // not a plain number.
    enum Kind { None, Signed, Unsigned, Floating } kind = None;
    int64_t s = 0;
    uint64_t u = 0;
    double f = 0;
};

// Widens without loss, so range checks are left to the converters. Booleans, complex numbers, text
// and containers match no case and keep None, which the converters report as a type mismatch.
Number ReadNumber(int32_t code, const uint8_t* d)
{
    Number n;
    switch (code) {
    case FlexI8:
        // The cast supplies the sign: the byte 0xFF becomes -1 here but 255 under FlexU8.
        n.kind = Number::Signed, n.s = static_cast<int8_t>(d[0]);
        break;
    case FlexI16:
        n.kind = Number::Signed, n.s = LoadI16(d);
        break;
    case FlexI32:
        n.kind = Number::Signed, n.s = LoadI32(d);
        break;
    case FlexI64:
        n.kind = Number::Signed, n.s = LoadI64(d);
        break;
    case FlexU8:
        n.kind = Number::Unsigned, n.u = d[0];
        break;
    case FlexU16:
        n.kind = Number::Unsigned, n.u = LoadU16(d);
        break;
    case FlexU32:
        n.kind = Number::Unsigned, n.u = LoadU32(d);
        break;
    case FlexU64:
        n.kind = Number::Unsigned, n.u = LoadU64(d);
        break;
    case FlexF32:
        n.kind = Number::Floating, n.f = LoadF32(d);
        break;
    case FlexF64:
        n.kind = Number::Floating, LoadF64(d, &n.f);
        break;
    default:
        break;
    }
    return n;
}

// Bounds are compared before truncation; NaN fits nothing.
template <class T>
HRESULT Overflow(T* out)
{
    *out = 0;
    // Overflow leaves 0 in the output, while the converters' type mismatch leaves the output
    // untouched.
    return DISP_E_OVERFLOW;
}

HRESULT ToI32(const Number& n, int32_t* out)
{
    switch (n.kind) {
    case Number::Signed:
        if (n.s < INT32_MIN || n.s > INT32_MAX)
            return Overflow(out);
        *out = static_cast<int32_t>(n.s);
        return S_OK;
    case Number::Unsigned:
        if (n.u > INT32_MAX)
            return Overflow(out);
        *out = static_cast<int32_t>(n.u);
        return S_OK;
    case Number::Floating:
        // The range is tested in negated form because every comparison with NaN is false, so NaN
        // is refused too. The test must come before the cast, which is undefined for a value that
        // does not fit. The upper bound is inclusive at 2147483647.0, so 2147483647.5 is refused,
        // while 2147483646.9 truncates to 2147483646.
        if (!(n.f >= -2147483648.0 && n.f <= 2147483647.0))
            return Overflow(out);
        *out = static_cast<int32_t>(n.f);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToUI32(const Number& n, uint32_t* out)
{
    switch (n.kind) {
    case Number::Signed:
        if (n.s < 0 || n.s > UINT32_MAX)
            return Overflow(out);
        *out = static_cast<uint32_t>(n.s);
        return S_OK;
    case Number::Unsigned:
        if (n.u > UINT32_MAX)
            return Overflow(out);
        *out = static_cast<uint32_t>(n.u);
        return S_OK;
    case Number::Floating:
        // The upper bound is exclusive at 2^32, so 4294967295.9 is accepted and truncates to
        // 4294967295. A negative fraction such as -0.5 is refused rather than truncated to 0.
        if (!(n.f >= 0.0 && n.f < 4294967296.0))
            return Overflow(out);
        *out = static_cast<uint32_t>(n.f);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToI64(const Number& n, int64_t* out)
{
    switch (n.kind) {
    case Number::Signed:
        *out = n.s;
        return S_OK;
    case Number::Unsigned:
        if (n.u > static_cast<uint64_t>(INT64_MAX))
            return Overflow(out);
        *out = static_cast<int64_t>(n.u);
        return S_OK;
    case Number::Floating:
        // INT64_MAX has no exact double and would round up to 2^63, so the test is strictly below
        // 2^63. The lower bound -2^63 is exact and may be included.
        if (!(n.f >= -9223372036854775808.0 && n.f < 9223372036854775808.0))
            return Overflow(out);
        *out = static_cast<int64_t>(n.f);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToUI64(const Number& n, uint64_t* out)
{
    switch (n.kind) {
    case Number::Signed:
        if (n.s < 0)
            return Overflow(out);
        *out = static_cast<uint64_t>(n.s);
        return S_OK;
    case Number::Unsigned:
        *out = n.u;
        return S_OK;
    case Number::Floating:
        // As with 2^63 above, 2^64 is exact as a double while UINT64_MAX is not, hence the strict
        // comparison.
        if (!(n.f >= 0.0 && n.f < 18446744073709551616.0))
            return Overflow(out);
        *out = static_cast<uint64_t>(n.f);
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Never overflows, but integers beyond 2^53 may be rounded: 9007199254740993 comes out as
// 9007199254740992.
HRESULT ToF64(const Number& n, double* out)
{
    switch (n.kind) {
    case Number::Signed:
        *out = static_cast<double>(n.s);
        return S_OK;
    case Number::Unsigned:
        *out = static_cast<double>(n.u);
        return S_OK;
    case Number::Floating:
        *out = n.f;
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// A double beyond the float range becomes an infinity of its sign.
float NarrowToFloat(double d)
{
    // NaN would pass both range tests below, so it is handled first; its sign and payload are not
    // kept.
    if (std::isnan(d))
        return std::numeric_limits<float>::quiet_NaN();
    // Casting a finite double outside the float range is undefined, so such values are replaced
    // before the cast: 1e300 gives infinity. Infinities take the same path and keep their sign.
    if (d > FLT_MAX)
        return std::numeric_limits<float>::infinity();
    if (d < -FLT_MAX)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Writes in the host's own representation. The index counts elements, not bytes, and memcpy lets
// the caller's buffer have any alignment.
template <class T>
void StoreNative(void* buffer, int64_t index, T value)
{
    std::memcpy(static_cast<uint8_t*>(buffer) + index * static_cast<int64_t>(sizeof(T)), &value, sizeof(T));
}

// Element count of caller-given dimensions, or -1 for a negative size or a
// count beyond the format's limit.
int64_t HostElementCount(int32_t ndims, const int32_t* dims)
{
    // Starting at 1 means that zero dimensions describe one element.
    int64_t count = 1;
    bool zero = false;
    // The loop goes on after a zero so that a later negative size is still found: {0, 5} gives 0
    // but {0, -1} gives -1. The product is capped at the limit and no longer multiplied once
    // there, which keeps it from overflowing.
    for (int32_t i = 0; i < ndims; ++i) {
        if (dims[i] < 0)
            return -1;
        if (dims[i] == 0)
            zero = true;
        else if (count < kFlexMaxElements)
            count = std::min<int64_t>(count * dims[i], kFlexMaxElements);
    }
    // Because of the cap, a product equal to the limit cannot be told from a larger one, and both
    // are refused. A zero dimension wins over this, however large the others are.
    if (!zero && count >= kFlexMaxElements)
        return -1;
    return zero ? 0 : count;
}

// Fills exactly the 10 bytes that PrepareArray reserves. GetNumDims and GetDimSize read the
// dimension count back from offset 2, and GetScalarArray finds the element code through the part
// that starts at offset 4.
void WriteArrayDescriptor(uint8_t* descriptor, int32_t ndims, int32_t elementCode)
{
    StoreU16(descriptor, FlexArray);
    StoreU16(descriptor + 2, static_cast<uint16_t>(ndims));
    StoreI32(descriptor + 4, 6);
    StoreU16(descriptor + 8, static_cast<uint16_t>(elementCode));
}

// Visits the innermost pointers of a nested pointer array, dimension 0 outermost.
template <class Visit>
bool VisitNested(const void* level, int32_t depth, int32_t ndims, const int32_t* dims, Visit& visit)
{
    // A null level is an error only if something would be read from it; with a size of 0 it is
    // accepted.
    if (dims[depth] > 0 && !level)
        return false;
    const auto* pointers = static_cast<const void* const*>(level);
    for (int32_t i = 0; i < dims[depth]; ++i) {
        // Only the last dimension's pointers reach the visitor, the last index moving fastest:
        // dims {2, 3} gives three calls for the first row, then three for the second. False from
        // the visitor ends the whole walk and looks the same as a null level, so a caller must
        // keep its own note of the reason. At least one dimension is required, as dims[0] is read
        // at once.
        if (depth + 1 == ndims) {
            if (!visit(pointers[i]))
                return false;
        } else if (!VisitNested(pointers[i], depth + 1, ndims, dims, visit)) {
            return false;
        }
    }
    return true;
}

// The length of a caller's text or blob whose bytes may be read.
template <class Counted>
HRESULT CheckedSize(Counted* value, int32_t* n)
{
    if (!value)
        return E_POINTER;
    *n = value->Size();
    // An empty value may have a null data pointer, so callers must not read through it when the
    // size is 0.
    if (*n < 0 || (*n > 0 && !value->Data()))
        return E_INVALIDARG;
    return S_OK;
}

} // namespace

// ---- scalars ----

HRESULT CPqFlex::SetScalarBytes(int32_t code, const uint8_t* bytes, int32_t n)
{
    // If the type already matches, the bytes are overwritten in place and SetType is skipped. That
    // also lets an entry with separate data be updated, which SetType would refuse. The caller
    // must pass as many bytes as the type holds; n is not checked here.
    if (!attached_ || Code() != code) {
        const HRESULT hr = SetType(code);
        if (FAILED(hr))
            return hr;
    }
    std::memcpy(DataPtr(), bytes, static_cast<size_t>(n));
    return S_OK;
}

// Lays the value out lowest byte first whatever the host's order: the 16-bit value 0x1234 is
// stored as 34 12.
template <class U>
HRESULT CPqFlex::SetScalar(int32_t code, U value)
{
    // Signed callers cast to the unsigned type of the same width first, which keeps the two's
    // complement bits: -2 as 16 bits is 0xFFFE and is stored as FE FF.
    static_assert(std::is_unsigned_v<U>);
    uint8_t b[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i)
        b[i] = static_cast<uint8_t>(value >> (8 * i));
    return SetScalarBytes(code, b, static_cast<int32_t>(sizeof(U)));
}

HRESULT CPqFlex::SetBool(int32_t value) { return SetScalar(FlexBool, static_cast<uint8_t>(value)); }

// The narrow setters do no range check; the cast keeps the low bits, so 300 is stored as 44.
HRESULT CPqFlex::SetI8(int32_t value) { return SetScalar(FlexI8, static_cast<uint8_t>(value)); }

HRESULT CPqFlex::SetUI8(int32_t value) { return SetScalar(FlexU8, static_cast<uint8_t>(value)); }

HRESULT CPqFlex::SetI16(int32_t value) { return SetScalar(FlexI16, static_cast<uint16_t>(value)); }

HRESULT CPqFlex::SetUI16(int32_t value) { return SetScalar(FlexU16, static_cast<uint16_t>(value)); }

HRESULT CPqFlex::SetI32(int32_t value) { return SetScalar(FlexI32, static_cast<uint32_t>(value)); }

HRESULT CPqFlex::SetUI32(uint32_t value) { return SetScalar(FlexU32, value); }

HRESULT CPqFlex::SetI64(int64_t value) { return SetScalar(FlexI64, static_cast<uint64_t>(value)); }

HRESULT CPqFlex::SetUI64(uint64_t value) { return SetScalar(FlexU64, value); }

// The double's bit pattern travels as an integer, so it gets the same byte order as the integers.
HRESULT CPqFlex::SetF64(double value) { return SetScalar(FlexF64, std::bit_cast<uint64_t>(value)); }

// The real part comes first and the imaginary part second, the order in which GetComplexF64 reads
// them.
HRESULT CPqFlex::SetComplexF32(float re, float im)
{
    uint8_t b[8];
    StoreF32(b, re);
    StoreF32(b + 4, im);
    return SetScalarBytes(FlexComplexF32, b, 8);
}

HRESULT CPqFlex::SetComplexF64(double re, double im)
{
    uint8_t b[16];
    StoreF64(b, re);
    StoreF64(b + 8, im);
    return SetScalarBytes(FlexComplexF64, b, 16);
}

// Size 0 asks for the type's default size and makes SetTypeAndSize call FixLengths itself.
HRESULT CPqFlex::SetType(int32_t code) { return SetTypeAndSize(code, 0); }

HRESULT CPqFlex::SetTypeAndSize(int32_t code, int32_t size)
{
    const int32_t defaultSize = FlexTypeSize(code);
    if (defaultSize <= 0)
        return E_FAIL;
    // Must be noted before the next line, which raises a size of 0 to the default.
    const bool explicitSize = size != 0;
    size = std::max(size, defaultSize);
    // An entry whose data is kept apart from its descriptor cannot be given another type.
    if (attached_ && dataSeparate_)
        return E_FAIL;
    // These two types hold a further entry inside their data, so one more nesting level must be
    // available.
    if ((code == FlexFlexData || code == FlexTypeDesc) && !RoomForNesting(1))
        return E_FAIL;
    const HRESULT hr = PrepareValue(2, size);
    if (FAILED(hr))
        return hr;
    StoreU16(DescriptorPtr(), static_cast<uint16_t>(code));
    uint8_t* d = DataPtr();
    // Clears the whole block by dataLength_, not by size, because the block can be longer than was
    // asked for.
    std::memset(d, 0, static_cast<size_t>(dataLength_));
    HRESULT result = S_OK;
    // Counted types begin with a 32-bit count, which is set to fit the block: size 14 gives 10
    // bytes of text, or 5 units in the wide case below. Codes under 0x700 without a branch here
    // simply stay all zero.
    if (code == FlexString || code == FlexBlob || code == 0x904) {
        StoreI32(d, size - 4);
    } else if (code == FlexWString) {
        StoreI32(d, (size - 4) / 2);
    } else if (code == FlexFlexData) {
        // The inner entry starts out as its own length followed by the FlexI16 code; the bytes
        // after that stay zero from the clearing above.
        StoreI32(d, size);
        StoreU16(d + 4, FlexI16);
    } else if (code == FlexTypeDesc) {
        StoreI32(d, size);
        StoreU16(d + 4, FlexI16);
    } else if (code >= 0x700) {
        result = E_FAIL;
    }
    // A caller that gave a size still has its payload to write and calls FixLengths afterwards, as
    // SetCounted does.
    if (!explicitSize)
        FixLengths();
    return result;
}

int32_t CPqFlex::GetType() { return attached_ ? Code() : FlexVoid; }

HRESULT CPqFlex::GetBool(int32_t* out)
{
    if (!attached_)
        return E_FAIL;
    const uint8_t* d = DataPtr();
    switch (Code()) {
    case FlexBool:
        *out = d[0] != 0;
        return S_OK;
    case FlexBool16:
        *out = LoadU16(d) != 0;
        return S_OK;
    // A 32-bit integer is accepted as a boolean too; the other integer types are a mismatch.
    case FlexI32:
        *out = LoadI32(d) != 0;
        return S_OK;
    default:
        *out = 0;
        return DISP_E_TYPEMISMATCH;
    }
}

// This and the next four getters leave the output untouched when nothing is attached. A stored
// boolean gives a type mismatch, since ReadNumber does not treat it as a number.
HRESULT CPqFlex::GetI32(int32_t* out) { return attached_ ? ToI32(ReadNumber(Code(), DataPtr()), out) : E_FAIL; }

HRESULT CPqFlex::GetUI32(uint32_t* out) { return attached_ ? ToUI32(ReadNumber(Code(), DataPtr()), out) : E_FAIL; }

HRESULT CPqFlex::GetI64(int64_t* out) { return attached_ ? ToI64(ReadNumber(Code(), DataPtr()), out) : E_FAIL; }

HRESULT CPqFlex::GetUI64(uint64_t* out) { return attached_ ? ToUI64(ReadNumber(Code(), DataPtr()), out) : E_FAIL; }

HRESULT CPqFlex::GetF64(double* out) { return attached_ ? ToF64(ReadNumber(Code(), DataPtr()), out) : E_FAIL; }

HRESULT CPqFlex::GetComplexF64(double* re, double* im)
{
    if (!attached_)
        return E_FAIL;
    const int32_t code = Code();
    const uint8_t* d = DataPtr();
    if (code == FlexComplexF32) {
        *re = LoadF32(d);
        *im = LoadF32(d + 4);
        return S_OK;
    }
    if (code == FlexComplexF64) {
        LoadF64(d, re);
        LoadF64(d + 8, im);
        return S_OK;
    }
    if (code == 0x600)
        return S_OK;
    // A real number is returned with an imaginary part of 0. The local keeps both outputs
    // unchanged if the stored type is not numeric.
    double value = 0;
    const HRESULT hr = ToF64(ReadNumber(code, d), &value);
    if (FAILED(hr))
        return hr;
    *re = value;
    *im = 0;
    return S_OK;
}

HRESULT CPqFlex::GetComplexF32(float* re, float* im)
{
    if (!attached_)
        return E_FAIL;
    // Must be caught before delegating: GetComplexF64 succeeds for this code without writing, and
    // the zeros in r and i would then overwrite the caller's values.
    if (Code() == 0x600)
        return S_OK;
    double r = 0, i = 0;
    const HRESULT hr = GetComplexF64(&r, &i);
    if (FAILED(hr))
        return hr;
    *re = NarrowToFloat(r);
    *im = NarrowToFloat(i);
    return S_OK;
}

// ---- strings and blobs ----

HRESULT CPqFlex::SetCounted(int32_t code, const void* units, int32_t n, int32_t unitBytes)
{
    // Computed in 64 bits, since n units of 2 bytes can pass the 32-bit range: n = 2^30 gives
    // 2147483652, which the next check refuses.
    const int64_t size = 4 + int64_t{n} * unitBytes;
    if (n < 0 || size > INT32_MAX / 2)
        return E_INVALIDARG;
    HRESULT hr;
    // With the type unchanged only the data is resized, which avoids the refusals and the clearing
    // in SetTypeAndSize.
    if (attached_ && Code() == code)
        hr = SetDataSize(static_cast<int32_t>(size));
    else
        hr = SetTypeAndSize(code, static_cast<int32_t>(size));
    if (FAILED(hr))
        return hr;
    uint8_t* d = DataPtr();
    // The count is in units, not bytes: three wide characters store 3 and take 4 + 6 = 10 bytes.
    StoreI32(d, n);
    if (unitBytes == 2) {
        const auto* wide = static_cast<const WCHAR16*>(units);
        for (int32_t i = 0; i < n; ++i)
            StoreU16(d + 4 + 2 * i, wide[i]);
    } else if (n > 0) {
        std::memcpy(d + 4, units, static_cast<size_t>(n));
    }
    // The block may be longer than the value, for instance where an odd size such as 4 + 3 = 7 is
    // padded. The byte after the value is cleared so that no old content stays there.
    if (dataLength_ > size)
        d[size] = 0;
    FixLengths();
    return S_OK;
}

HRESULT CPqFlex::SetString(IZkStr* value)
{
    int32_t n = 0;
    if (const HRESULT hr = CheckedSize(value, &n); FAILED(hr))
        return hr;
    // A copy first: the text may live in this container's own bytes.
    const std::string text(n > 0 ? value->Data() : "", static_cast<size_t>(n));
    return SetCounted(FlexString, text.data(), n, 1);
}

HRESULT CPqFlex::SetWString(IZkWStr* value)
{
    int32_t n = 0;
    if (const HRESULT hr = CheckedSize(value, &n); FAILED(hr))
        return hr;
    const std::u16string text(n > 0 ? value->Data() : u"", static_cast<size_t>(n));
    return SetCounted(FlexWString, text.data(), n, 2);
}

HRESULT CPqFlex::SetBlob(IZkBlob* value)
{
    int32_t n = 0;
    if (const HRESULT hr = CheckedSize(value, &n); FAILED(hr))
        return hr;
    // For an empty blob the pointer may be null; null plus 0 is a valid empty range.
    const std::vector<uint8_t> bytes(value->Data(), value->Data() + n);
    return SetCounted(FlexBlob, bytes.data(), n, 1);
}

HRESULT CPqFlex::GetString(IZkStr* receiver)
{
    if (!receiver)
        return E_POINTER;
    if (!attached_)
        return E_FAIL;
    const int32_t code = Code();
    if (code != FlexString && code != FlexWString)
        return DISP_E_TYPEMISMATCH;
    const int32_t n = LoadI32(DataPtr());
    std::string converted;
    if (code == FlexWString) {
        std::u16string units(static_cast<size_t>(n), u'\0');
        for (int32_t i = 0; i < n; ++i)
            units[i] = LoadU16(DataPtr() + 4 + 2 * i);
        // The conversion is done before the receiver is resized, so a failure here leaves the
        // receiver as it was.
        auto text = Utf16ToMultiByte(units.data(), units.size());
        if (!text)
            return E_FAIL;
        converted = std::move(*text);
    }
    // The size is in bytes of the result, which for converted wide text can differ from the stored
    // count of units.
    const auto size = static_cast<int32_t>(code == FlexString ? n : static_cast<int32_t>(converted.size()));
    const HRESULT hr = receiver->SetSize(size, 1);
    if (FAILED(hr))
        return hr;
    char* out = receiver->WritableData();
    if (size > 0 && !out)
        return E_FAIL;
    // DataPtr is called here, after the receiver was resized, so no data pointer is held across a
    // call into the caller's object.
    if (size > 0)
        std::memcpy(out, code == FlexString ? reinterpret_cast<const char*>(DataPtr() + 4) : converted.data(),
                    static_cast<size_t>(size));
    return S_OK;
}

HRESULT CPqFlex::GetWString(IZkWStr* receiver)
{
    if (!receiver)
        return E_POINTER;
    if (!attached_)
        return E_FAIL;
    const int32_t code = Code();
    if (code != FlexWString && code != FlexString)
        return DISP_E_TYPEMISMATCH;
    const int32_t n = LoadI32(DataPtr());
    const HRESULT hr = receiver->SetSize(n, 1);
    if (FAILED(hr))
        return hr;
    WCHAR16* out = receiver->WritableData();
    if (n > 0 && !out)
        return E_FAIL;
    const uint8_t* d = DataPtr() + 4;
    // Narrow text is widened one byte at a time without a code page: byte 0xE9 becomes unit
    // 0x00E9, and a multibyte character becomes several units.
    for (int32_t i = 0; i < n; ++i)
        out[i] = code == FlexWString ? LoadU16(d + 2 * i) : d[i];
    return S_OK;
}

HRESULT CPqFlex::GetBlob(IZkBlob* receiver)
{
    if (!receiver)
        return E_POINTER;
    if (!attached_)
        return E_FAIL;
    if (Code() != FlexBlob)
        return DISP_E_TYPEMISMATCH;
    const int32_t n = LoadI32(DataPtr());
    const HRESULT hr = receiver->SetSize(n, 1);
    if (FAILED(hr))
        return hr;
    unsigned char* out = receiver->WritableData();
    if (n > 0 && !out)
        return E_FAIL;
    if (n > 0)
        std::memcpy(out, DataPtr() + 4, static_cast<size_t>(n));
    return S_OK;
}

// ---- arrays ----

int32_t CPqFlex::GetNumDims()
{
    if (!attached_)
        return 0;
    const int32_t code = Code();
    if (code == FlexArray)
        return LoadI16(DescriptorPtr() + 2);
    // A cluster is presented as having one dimension.
    return code == FlexCluster ? 1 : 0;
}

int32_t CPqFlex::GetDimSize(int32_t dim)
{
    if (!attached_)
        return 0;
    const int32_t code = Code();
    if (code == FlexArray && dim >= 0 && dim < LoadI16(DescriptorPtr() + 2))
        return LoadI32(DataPtr() + 4 * dim);
    // In a cluster's descriptor the 16-bit field at offset 2 is the size of that one dimension; in
    // an array's it is the number of dimensions, whose sizes open the data block.
    if (code == FlexCluster && dim == 0)
        return LoadI16(DescriptorPtr() + 2);
    return 0;
}

int32_t CPqFlex::GetNumElements()
{
    const int32_t ndims = GetNumDims();
    // Counted as the validator counts: 0 as soon as any dimension is 0, and
    // never a product that overflows.
    if (attached_ && Code() == FlexArray)
        return static_cast<int32_t>(std::max<int64_t>(FlexElementCount(DataPtr(), ndims), 0));
    // Reached by everything but arrays: a scalar has no dimensions and counts as 1, and a cluster
    // gives its size.
    int64_t count = 1;
    for (int32_t i = 0; i < ndims && count > 0; ++i)
        count *= GetDimSize(i);
    return static_cast<int32_t>(count);
}

HRESULT CPqFlex::SetScalarArray(int32_t code, int32_t ndims, const int32_t* dims, int32_t, const void* data, int32_t,
                                int32_t)
{
    if (ndims < 0 || ndims > kFlexMaxDims || (ndims > 0 && !dims))
        return E_INVALIDARG;
    const int32_t elementSize = FlexScalarSize(code);
    if (code < 0 || code >= 0x700 || elementSize == 0)
        return E_INVALIDARG;
    // ndims may be 0 here, which stores one element with no dimension sizes in front of it.
    const int64_t count = HostElementCount(ndims, dims);
    if (count < 0)
        return E_INVALIDARG;
    const int64_t bytes = count * elementSize;
    // The data block is one 32-bit size per dimension, then the elements: a 2 by 3 array of
    // FlexI16 takes 8 + 12 = 20 bytes.
    const int64_t total = 4 * int64_t{ndims} + bytes;
    if (total > INT32_MAX / 2)
        return E_INVALIDARG;
    if (bytes > 0 && !data)
        return E_POINTER;
    if (attached_ && dataSeparate_)
        return E_FAIL;
    // The element type lies one level below the array. This is the last check before PrepareArray
    // starts to change the entry.
    if (!RoomForNesting(1))
        return E_FAIL;
    const HRESULT hr = PrepareArray(code, ndims, dims, total);
    if (FAILED(hr))
        return hr;
    uint8_t* d = DataPtr();
    // Elements are copied as raw bytes, so the caller must supply them in the stored layout.
    if (bytes > 0)
        std::memcpy(d + 4 * ndims, data, static_cast<size_t>(bytes));
    if (dataLength_ > total)
        d[total] = 0;
    FixLengths();
    return S_OK;
}

HRESULT CPqFlex::GetScalarArray(int32_t wanted, int32_t bufferBytes, void* buffer, int32_t, int32_t)
{
    if (!attached_ || Code() != FlexArray)
        return E_FAIL;
    const uint8_t* descriptor = DescriptorPtr();
    const int32_t ndims = LoadI16(descriptor + 2);
    const int32_t stored = LoadU16(FlexDescriptorOf(FlexElementEntry(descriptor)));
    if (stored >= 0x700)
        return DISP_E_TYPEMISMATCH;
    const int64_t count = FlexElementCount(DataPtr(), ndims);
    const int32_t storedSize = FlexScalarSize(stored);
    // The room needed depends on the wanted type, not the stored one: ten FlexI16 elements read as
    // FlexF64 need 80 bytes.
    if (bufferBytes < count * FlexScalarSize(wanted))
        return E_FAIL;
    if (count > 0 && !buffer)
        return E_POINTER;
    const uint8_t* elements = DataPtr() + 4 * ndims;
    // Without conversion any scalar element type can be read, including booleans and complex
    // numbers.
    if (wanted == stored) {
        if (count > 0)
            std::memcpy(buffer, elements, static_cast<size_t>(count * storedSize));
        return S_OK;
    }
    if (wanted != FlexI32 && wanted != FlexF32 && wanted != FlexF64)
        return DISP_E_TYPEMISMATCH;
    // All elements share one type: one that does not convert is refused
    // before anything is written.
    if (count > 0 && ReadNumber(stored, elements).kind == Number::None)
        return DISP_E_TYPEMISMATCH;
    for (int64_t i = 0; i < count; ++i) {
        const Number n = ReadNumber(stored, elements + i * storedSize);
        // Results of the converters are not checked per element. A value that does not fit a
        // 32-bit integer is delivered as 0 and the call still succeeds: {1.0, 3e9} gives {1, 0}.
        if (wanted == FlexI32) {
            int32_t v = 0;
            ToI32(n, &v);
            StoreNative(buffer, i, v);
        } else {
            double v = 0;
            ToF64(n, &v);
            if (wanted == FlexF64)
                StoreNative(buffer, i, v);
            else
                StoreNative(buffer, i, NarrowToFloat(v));
        }
    }
    return S_OK;
}

// Writes the descriptor and the dimension sizes only. The caller must have checked total against
// the size limit, and has to write the elements from offset 4 * ndims on and then call FixLengths.
HRESULT CPqFlex::PrepareArray(int32_t elementCode, int32_t ndims, const int32_t* dims, int64_t total)
{
    const HRESULT hr = PrepareValue(10, static_cast<int32_t>(total));
    if (FAILED(hr))
        return hr;
    WriteArrayDescriptor(DescriptorPtr(), ndims, elementCode);
    uint8_t* d = DataPtr();
    for (int32_t i = 0; i < ndims; ++i)
        StoreI32(d + 4 * i, dims[i]);
    return S_OK;
}

HRESULT CPqFlex::SetStringArray(int32_t code, int32_t ndims, const int32_t* dims, const void* strings, int32_t)
{
    if (code != FlexString || ndims < 1 || ndims > kFlexMaxDims || !dims || HostElementCount(ndims, dims) < 0)
        return E_INVALIDARG;
    // Works in two passes over the same pointers: this one adds up the space, and pack below
    // writes the strings. Both must use the same size rule, or the packed strings would not fill
    // the block exactly.
    int64_t measured = 0;
    auto measure = [&](const void* p) {
        const size_t n = p ? std::strlen(static_cast<const char*>(p)) : 0;
        // Each string takes a 4-byte length, its bytes and a pad byte if the length is odd: "ab"
        // needs 6 bytes, "abc" 8. A null pointer counts as an empty string.
        measured += 4 + static_cast<int64_t>(n) + static_cast<int64_t>(n & 1);
        return measured <= INT32_MAX / 2;
    };
    // The walk stops for one of two reasons, and the running total tells them apart: over the
    // limit means too much text, otherwise a level pointer was null.
    if (!VisitNested(strings, 0, ndims, dims, measure))
        return measured > INT32_MAX / 2 ? E_INVALIDARG : E_POINTER;
    const int64_t total = 4 * int64_t{ndims} + measured;
    if (total > INT32_MAX / 2)
        return E_INVALIDARG;
    if (attached_ && dataSeparate_)
        return E_FAIL;
    if (!RoomForNesting(1))
        return E_FAIL;
    const HRESULT hr = PrepareArray(FlexString, ndims, dims, total);
    if (FAILED(hr))
        return hr;
    uint8_t* d = DataPtr();
    uint8_t* at = d + 4 * ndims;
    auto pack = [&](const void* p) {
        const char* s = p ? static_cast<const char*>(p) : "";
        const auto n = static_cast<int32_t>(std::strlen(s));
        // The stored length leaves out the pad byte, so a reader has to skip that byte after an
        // odd length.
        StoreI32(at, n);
        std::memcpy(at + 4, s, static_cast<size_t>(n));
        at += 4 + n;
        if (n & 1)
            *at++ = 0;
        return true;
    };
    // The result can be ignored: the first pass already walked every level, and pack always
    // returns true.
    VisitNested(strings, 0, ndims, dims, pack);
    FixLengths();
    return S_OK;
}

HRESULT CPqFlex::SetFlexArray(int32_t ndims, const int32_t* dims, IFlexData** items, int32_t)
{
    if (ndims < 1 || ndims > kFlexMaxDims || !dims || HostElementCount(ndims, dims) < 0)
        return E_INVALIDARG;
    if (attached_ && dataSeparate_)
        return E_FAIL;
    // Two levels are needed: the element type below the array and the content of each element
    // below that.
    if (!RoomForNesting(2))
        return E_FAIL;
    // Copies first: an item may be a view into this container's own bytes.
    std::vector<std::vector<uint8_t>> entries;
    int64_t measured = 0;
    // Holds the reason when collect stops the walk. If it is still S_OK after a failed walk, a
    // null level pointer was the cause.
    HRESULT refused = S_OK;
    try {
        auto collect = [&](const void* p) {
            CPqFlex* item = AsPqFlex(static_cast<IFlexData*>(const_cast<void*>(p)));
            // The flattened bytes may lie in this local buffer, so they have to be copied into
            // entries before the lambda returns.
            CZkByteVector scratch;
            const uint8_t* bytes = nullptr;
            int32_t size = 0;
            if (!item || !item->FlattenedBytes(&bytes, &size, scratch)) {
                // An attached item that cannot be flattened is reported as lack of memory; an
                // unattached one, or one that AsPqFlex does not accept, as a bad argument.
                refused = item && item->Attached() ? E_OUTOFMEMORY : E_INVALIDARG;
                return false;
            }
            // Each element's entry lies two levels below this entry.
            if (FlexEntryValidateAt(bytes, size, FlexValidateExact | FlexValidateWithData, depth_ + 2) != size) {
                refused = E_FAIL;
                return false;
            }
            measured += size;
            // Tested after each item, so the sum is stopped soon after the limit and no further
            // entries are copied.
            if (measured > INT32_MAX / 2) {
                refused = E_INVALIDARG;
                return false;
            }
            entries.emplace_back(bytes, bytes + size);
            return true;
        };
        // Everything that can refuse an item happens in this walk, before PrepareArray, so a bad
        // item leaves the present value as it was.
        if (!VisitNested(items, 0, ndims, dims, collect))
            return FAILED(refused) ? refused : E_POINTER;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const int64_t total = 4 * int64_t{ndims} + measured;
    const HRESULT hr = PrepareArray(FlexFlexData, ndims, dims, total);
    if (FAILED(hr))
        return hr;
    uint8_t* d = DataPtr();
    uint8_t* at = d + 4 * ndims;
    // Entries are laid end to end in the order visited, with no padding between them; their sizes
    // add up to measured, so they fill the rest of the block exactly.
    for (const auto& e : entries) {
        std::memcpy(at, e.data(), e.size());
        at += e.size();
    }
    FixLengths();
    return S_OK;
}
