// The attribute container on outside bytes: Unflatten and a stream Read of
// the same entry agree, a refused entry leaves the container as it was, and
// whatever was accepted can be read through every getter and iterator and
// edited, with every edit reading back and the bytes staying one valid entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzzcheck.h"
#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkstr.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An interface on the stack: nothing to count, nothing else to answer.
template <class Interface>
class Unowned : public Interface {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The count never moves, so a reference taken on one of these objects does not keep it alive.
    // The object must outlive every call it is passed to.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

// One class serves both directions. Written collects an object's output with Write, and the entry
// tests fill bytes by hand and let the object Read from position 0.
class Stream : public Unowned<ISequentialStream> {
public:
    Bytes bytes;
    size_t position = 0;
    HRESULT Read(void* data, uint32_t size, uint32_t* read) override
    {
        // position grows only by what was copied, so it never passes bytes.size() and this
        // subtraction cannot wrap.
        const size_t n = std::min<size_t>(size, bytes.size() - position);
        if (n)
            std::memcpy(data, bytes.data() + position, n);
        position += n;
        *read = static_cast<uint32_t>(n);
        // A short read is S_FALSE, which still counts as success under SUCCEEDED. The reader has
        // to look at the code itself or at *read to notice that the stream ended.
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT Write(const void* data, uint32_t size, uint32_t* written) override
    {
        const auto* p = static_cast<const uint8_t*>(data);
        // Writing appends at the end whatever position says, so reading and writing do not disturb
        // each other.
        bytes.insert(bytes.end(), p, p + size);
        *written = size;
        return S_OK;
    }
};

// Hands out exactly the bytes it holds, in a block of their size.
class Blob : public Unowned<IZkBlob> {
public:
    // An empty entry still gets a one-byte block, so Data() is not null while Size() says 0.
    explicit Blob(const Bytes& b) : size_(b.size()), bytes_(new unsigned char[b.size() ? b.size() : 1])
    {
        if (size_)
            std::memcpy(bytes_.get(), b.data(), size_);
    }
    const unsigned char* Data() const override { return bytes_.get(); }
    int32_t Size() const override { return static_cast<int32_t>(size_); }
    unsigned char* WritableData() override { return bytes_.get(); }
    // Resizing is refused, so the block keeps the exact size that makes a read past its end show.
    HRESULT SetSize(int32_t, int32_t) override { return E_FAIL; }

private:
    size_t size_;
    std::unique_ptr<unsigned char[]> bytes_;
};

// A growable buffer of units for the getters that fill one.
template <class T, class Base>
class Units : public Unowned<Base> {
public:
    std::vector<T> units;
    const T* Data() const override { return units.data(); }
    int32_t Size() const override { return static_cast<int32_t>(units.size()); }
    T* WritableData() override { return units.data(); }
    // Growing may move the units, so a pointer from Data() or WritableData() is stale after this
    // call and has to be fetched again. Added units start as zero.
    HRESULT SetSize(int32_t n, int32_t) override
    {
        if (n < 0)
            return E_INVALIDARG;
        units.resize(static_cast<size_t>(n));
        return S_OK;
    }
};
using WideUnits = Units<WCHAR16, IZkWStr>;
using ByteUnits = Units<unsigned char, IZkBlob>;

Bytes Written(IFlexData* f)
{
    Stream s;
    FUZZ_CHECK(f->Write(&s) == S_OK);
    return s.bytes;
}

// A root's bytes are one whole entry after every operation.
void CheckRoot(IFlexData* f)
{
    const Bytes b = Written(f);
    // The vector was appended to and may have spare capacity, where a read past the entry would go
    // unnoticed. A block of exactly b.size() bytes has none.
    auto copy = std::make_unique<uint8_t[]>(b.size());
    std::memcpy(copy.get(), b.data(), b.size());
    const auto n = static_cast<int32_t>(b.size());
    // The validator answers the length it accepted. Comparing it with n also rules out an entry
    // that ends before the bytes do.
    FUZZ_CHECK(FlexEntryValidate(copy.get(), n, FlexValidateExact | FlexValidateWithData) == n);
}

// Owns the one reference that a call stores through &p and gives it back at the end of the scope,
// on early breaks and returns too. Use a fresh one for each call, since storing a second pointer
// would lose the first, and do not copy it, since both copies would release.
struct Released {
    IFlexData* p = nullptr;
    ~Released()
    {
        if (p)
            p->Release();
    }
};

// Every getter on whatever the object holds; nothing may read past it.
void ReadAll(IFlexData* f)
{
    int32_t i = 0;
    uint32_t u = 0;
    int64_t l = 0;
    uint64_t ul = 0;
    double d = 0, re = 0, im = 0;
    float fr = 0, fi = 0;
    // The answers are ignored on purpose: what the object holds may not convert to the type asked
    // for, and a refusal is as good as a value here.
    f->GetBool(&i);
    f->GetI32(&i);
    f->GetUI32(&u);
    f->GetI64(&l);
    f->GetUI64(&ul);
    f->GetF64(&d);
    f->GetComplexF32(&fr, &fi);
    f->GetComplexF64(&re, &im);
    CZkStr s;
    f->GetString(&s);
    WideUnits w;
    f->GetWString(&w);
    ByteUnits b;
    f->GetBlob(&b);
    f->GetType();
    const int32_t ndims = f->GetNumDims();
    for (int32_t k = 0; k < ndims && k < kFlexMaxDims; ++k)
        f->GetDimSize(k);
    const int32_t count = f->GetNumElements();
    FUZZ_CHECK(count >= 0 && count < kFlexMaxElements);
    // Into buffers of exactly the size asked for, so any write past is seen.
    for (const int32_t wanted : {FlexI32, FlexF32, FlexF64, f->GetType() == FlexArray ? FlexU8 : FlexI16}) {
        // The product is taken in 64 bits, so a large count cannot overflow before the limit below
        // is tested.
        const int64_t bytes = int64_t{count} * FlexScalarSize(wanted);
        // Requests over 1 MiB are left out. As doubles, 131072 elements are still read and 131073
        // are not.
        if (bytes > (1 << 20))
            continue;
        std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
        f->GetScalarArray(wanted, static_cast<int32_t>(bytes), buffer.data(), 0, 0);
    }
}

// Declared ahead because Walk and the two iterator walks call each other.
void Walk(IFlexData* f, int depth);

void WalkElements(IFlexData* f, int depth)
{
    Released it;
    const HRESULT created = f->CreateElementIterator(&it.p);
    // An iterator object comes back even when creation fails, so the pointer is checked before the
    // result and released in both cases.
    FUZZ_CHECK(it.p);
    if (FAILED(created))
        return;
    auto* items = static_cast<IFlexDataItr*>(it.p);
    const int32_t count = f->GetNumElements();
    // A new iterator already stands on the first element, so seen starts at 1 and goes up after
    // each successful Skip. With three elements the third Skip fails at seen == 3. With 64 or more
    // the loop ends at 64 after 63 walks, and the last Skip has shown that a 64th element exists.
    int32_t seen = 1;
    for (; seen < 64; ++seen) {
        Walk(items, depth + 1);
        if (FAILED(items->Skip(1)))
            break;
    }
    FUZZ_CHECK(seen <= count);
    if (count > 1) {
        FUZZ_CHECK(items->Reset() == S_OK);
        FUZZ_CHECK(items->Skip(count - 1) == S_OK);
        // With five elements this goes 4 forward to the last one, is refused one more, reads where
        // it stands, and goes 4 back. A refused Skip has to leave the iterator usable.
        FUZZ_CHECK(items->Skip(1) == E_FAIL);
        ReadAll(items);
        FUZZ_CHECK(items->Skip(1 - count) == S_OK);
    }
}

void WalkAttributes(IFlexData* f, int depth)
{
    Released it;
    const HRESULT created = f->CreateAttributeIterator(&it.p);
    FUZZ_CHECK(it.p);
    if (FAILED(created))
        return;
    auto* items = static_cast<IFlexDataItr*>(it.p);
    // At most 16 attributes are walked at each level. Together with the limits on elements and
    // depth this bounds the recursion on entries that nest widely.
    for (int n = 0; n < 16; ++n) {
        Released name;
        if (items->GetAttributeById(FlexAttrName, &name.p) == S_OK)
            ReadAll(name.p);
        Walk(items, depth + 1);
        if (FAILED(items->Skip(1)))
            break;
    }
}

// A copy of whatever the object shows, a view onto separate element data
// included, is one whole entry of its own.
void Copy(IFlexData* f)
{
    CPqFlex copy;
    if (FAILED(f->GetFlexData(&copy)))
        return;
    CheckRoot(&copy);
    // Setting a value from the copy must give the same bytes again, so copying loses nothing and
    // settles at once.
    CPqFlex again;
    FUZZ_CHECK(again.SetFlexData(&copy) == S_OK);
    FUZZ_CHECK(Written(&again) == Written(&copy));
}

void Walk(IFlexData* f, int depth)
{
    ReadAll(f);
    Copy(f);
    // Levels 0 to 4 descend. A value at level 5 is still read and copied, but its elements and
    // attributes are not followed.
    if (depth > 4)
        return;
    WalkElements(f, depth);
    WalkAttributes(f, depth);
    Released byId;
    if (f->GetAttributeById(FlexAttrNamed, &byId.p) == S_OK)
        ReadAll(byId.p);
}

std::string Name(FuzzedDataProvider& in)
{
    static const char* names[] = {"gain", "Gain", "units", "_hidden", "a", ""};
    // Half of the names come from the short list, so that later edits meet attributes set by
    // earlier ones. A free name is cut at its first zero byte, because it is passed on as a C
    // string.
    return in.ConsumeBool() ? names[in.ConsumeIntegralInRange<size_t>(0, 5)] : in.ConsumeRandomLengthString(12).c_str();
}

// One edit chosen by the input, with the promise it makes checked.
void Edit(CPqFlex* root, FuzzedDataProvider& in)
{
    // Number 9 has no case of its own and takes the default, the scalar array.
    switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0: {
        const int32_t v = in.ConsumeIntegral<int32_t>();
        FUZZ_CHECK(root->SetI32(v) == S_OK);
        int32_t back = 0;
        FUZZ_CHECK(root->GetI32(&back) == S_OK && back == v);
        break;
    }
    case 1: {
        const double v = in.ConsumeFloatingPoint<double>();
        FUZZ_CHECK(root->SetF64(v) == S_OK);
        double back = 0;
        // Compared as bytes, since == would let a zero of the other sign pass.
        FUZZ_CHECK(root->GetF64(&back) == S_OK && std::memcmp(&back, &v, sizeof v) == 0);
        break;
    }
    case 2: {
        const std::string text = in.ConsumeRandomLengthString(64).c_str();
        CZkCStr value(text.c_str());
        FUZZ_CHECK(root->SetString(&value) == S_OK);
        CZkStr back;
        FUZZ_CHECK(root->GetString(&back) == S_OK && back == text);
        break;
    }
    case 3: {
        const std::string name = Name(in);
        const int32_t v = in.ConsumeIntegral<int32_t>();
        CPqFlex value(v);
        CZkCStr key(name.c_str());
        FUZZ_CHECK(root->SetAttribute(&key, &value) == S_OK);
        // For an empty name or one with a leading underscore only the S_OK of the set is checked,
        // not whether the attribute can be found afterwards.
        if (name.empty() || name[0] == '_')
            break;
        FUZZ_CHECK(root->HasAttribute(&key) == S_OK);
        Released got;
        FUZZ_CHECK(root->GetAttribute(&key, &got.p) == S_OK);
        int32_t back = 0;
        FUZZ_CHECK(got.p->GetI32(&back) == S_OK && back == v);
        break;
    }
    case 4: {
        const std::string name = Name(in);
        CZkCStr key(name.c_str());
        // The name may well not be present. Removing a missing attribute has to succeed too.
        FUZZ_CHECK(root->RemoveAttribute(&key) == S_OK);
        break;
    }
    case 5:
    {
        FUZZ_CHECK(root->RemoveAllAttributes() == S_OK);
        Released it;
        FUZZ_CHECK(root->CreateAttributeIterator(&it.p) == E_FAIL);
        break;
    }
    case 6: {
        const int32_t code = in.ConsumeIntegralInRange<int32_t>(0, 0xC00);
        // Many codes in the range may be refused, which is no failure. An accepted one must be the
        // type reported afterwards.
        if (SUCCEEDED(root->SetType(code)))
            FUZZ_CHECK(root->GetType() == code);
        break;
    }
    case 7: {
        // Through a view onto an attribute: the container's bytes change.
        const std::string name = Name(in);
        CZkCStr key(name.c_str());
        Released view;
        if (root->GetAttribute(&key, &view.p) != S_OK)
            break;
        const double v = in.ConsumeFloatingPoint<double>();
        if (view.p->SetF64(v) == S_OK) {
            Released again;
            // Looked up afresh, so the new value must have reached the container and not just the
            // first view.
            FUZZ_CHECK(root->GetAttribute(&key, &again.p) == S_OK);
            double back = 0;
            FUZZ_CHECK(again.p->GetF64(&back) == S_OK && std::memcmp(&back, &v, sizeof v) == 0);
        }
        break;
    }
    case 8: {
        // Through an element iterator: set the element at some index.
        Released it;
        if (FAILED(root->CreateElementIterator(&it.p)))
            break;
        auto* items = static_cast<IFlexDataItr*>(it.p);
        const int32_t skip = in.ConsumeIntegralInRange<int32_t>(0, 8);
        if (FAILED(items->Skip(skip)))
            break;
        // The range fits a signed byte and is exact as a float, so a narrow signed or floating
        // element can give the value back unchanged.
        const int32_t v = in.ConsumeIntegralInRange<int32_t>(-100, 100);
        if (items->SetI32(v) == S_OK) {
            int32_t back = 0;
            FUZZ_CHECK(items->GetI32(&back) == S_OK && back == v);
        }
        break;
    }
    case 10: {
        const std::string text = in.ConsumeRandomLengthString(32);
        WideUnits wide;
        // Each byte fills both halves of a unit: 0x41 becomes 0x4141, and 0xD8 becomes 0xD8D8, a
        // lone surrogate. Zero units stay in as well, so the string must be kept by length and
        // without checking its encoding. The cast to unsigned keeps bytes from 0x80 up from
        // turning negative.
        for (const char c : text)
            wide.units.push_back(static_cast<WCHAR16>(static_cast<unsigned char>(c) * 257));
        FUZZ_CHECK(root->SetWString(&wide) == S_OK);
        WideUnits back;
        FUZZ_CHECK(root->GetWString(&back) == S_OK && back.units == wide.units);
        ByteUnits blob;
        blob.units.assign(text.begin(), text.end());
        FUZZ_CHECK(root->SetBlob(&blob) == S_OK);
        ByteUnits bytes;
        FUZZ_CHECK(root->GetBlob(&bytes) == S_OK && bytes.units == blob.units);
        break;
    }
    case 11: {
        // Strings as an array, read back through an element iterator.
        std::vector<std::string> texts;
        const int32_t n = in.ConsumeIntegralInRange<int32_t>(0, 6);
        for (int32_t k = 0; k < n; ++k)
            texts.push_back(in.ConsumeRandomLengthString(9).c_str());
        std::vector<const char*> pointers;
        for (const std::string& t : texts)
            pointers.push_back(t.c_str());
        const int32_t dims[1] = {n};
        FUZZ_CHECK(root->SetStringArray(FlexString, 1, dims, pointers.data(), 0) == S_OK);
        FUZZ_CHECK(root->GetNumElements() == n);
        Released it;
        // An empty array has no element to stand on, so creation must fail for n == 0. The loop
        // below then does not run.
        FUZZ_CHECK(SUCCEEDED(root->CreateElementIterator(&it.p)) == (n > 0));
        for (int32_t k = 0; k < n; ++k) {
            CZkStr back;
            FUZZ_CHECK(it.p->GetString(&back) == S_OK && back == texts[static_cast<size_t>(k)]);
            FUZZ_CHECK(static_cast<IFlexDataItr*>(it.p)->Skip(1) == (k + 1 < n ? S_OK : E_FAIL));
        }
        break;
    }
    case 12: {
        // The container itself and a number as items of an array of entries.
        const Bytes self = Written(root);
        CPqFlex number(in.ConsumeIntegral<int32_t>());
        IFlexData* items[2] = {root, &number};
        const int32_t dims[1] = {2};
        CPqFlex array;
        // Refused only when the container already nests as deep as entries may.
        if (FAILED(array.SetFlexArray(1, dims, items, 0)))
            break;
        CheckRoot(&array);
        Released it;
        FUZZ_CHECK(array.CreateElementIterator(&it.p) == S_OK);
        FUZZ_CHECK(it.p->GetType() == FlexFlexData);
        // The first item is a FlexFlexData value that holds the container.
        CPqFlex first;
        FUZZ_CHECK(it.p->GetFlexData(&first) == S_OK);
        // The expected bytes are a 4-byte length that counts itself, a 2-byte type code, and the
        // container's whole entry. A container of 10 bytes gives a length of 16.
        Bytes expected(6);
        StoreI32(expected.data(), static_cast<int32_t>(6 + self.size()));
        StoreU16(expected.data() + 4, FlexFlexData);
        expected.insert(expected.end(), self.begin(), self.end());
        FUZZ_CHECK(Written(&first) == expected);
        FUZZ_CHECK(static_cast<IFlexDataItr*>(it.p)->Skip(1) == S_OK);
        // Starting at level 3 leaves two levels that descend, enough to enter the container inside
        // the array without repeating the full walk.
        Walk(&array, 3);
        break;
    }
    case 13: {
        // Through the attribute iterator: the current attribute changes in
        // the container, found again under its name.
        Released it;
        if (FAILED(root->CreateAttributeIterator(&it.p)))
            break;
        auto* items = static_cast<IFlexDataItr*>(it.p);
        if (FAILED(items->Skip(in.ConsumeIntegralInRange<int32_t>(0, 4))))
            break;
        Released name;
        CZkStr text;
        if (items->GetAttributeById(FlexAttrName, &name.p) != S_OK || name.p->GetString(&text) != S_OK)
            break;
        const int64_t v = in.ConsumeIntegral<int64_t>();
        if (items->SetI64(v) != S_OK)
            break;
        int64_t back = 0;
        FUZZ_CHECK(items->GetI64(&back) == S_OK && back == v);
        break;
    }
    default: {
        // Two dimensions of at most 8 give at most 64 elements, the size of values and back.
        // Raising this limit means enlarging both arrays.
        const int32_t dims[2] = {in.ConsumeIntegralInRange<int32_t>(0, 8), in.ConsumeIntegralInRange<int32_t>(0, 8)};
        const int32_t ndims = in.ConsumeIntegralInRange<int32_t>(0, 2);
        int16_t values[64] = {};
        for (int16_t k = 0; k < 64; ++k)
            values[k] = static_cast<int16_t>(k * 3 - 50);
        FUZZ_CHECK(root->SetScalarArray(FlexI16, ndims, dims, 0, values, 0, 0) == S_OK);
        // No dimensions means a single value, so the count is 1. Dimensions 3 and 5 give 15
        // elements or 30 bytes, and a dimension of 0 gives an empty array.
        const int32_t count = ndims == 0 ? 1 : ndims == 1 ? dims[0] : dims[0] * dims[1];
        FUZZ_CHECK(root->GetNumElements() == count);
        int16_t back[64] = {};
        FUZZ_CHECK(root->GetScalarArray(FlexI16, count * 2, back, 0, 0) == S_OK);
        FUZZ_CHECK(std::memcmp(back, values, static_cast<size_t>(count) * 2) == 0);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // The provider takes numbers from the end of the input and byte runs from its front, so the
    // entry is a plain prefix of the input. Drawing the size uses up bytes itself, so entry can be
    // shorter than entrySize, and the code below goes by entry alone.
    const size_t entrySize = in.ConsumeIntegralInRange<size_t>(0, in.remaining_bytes());
    const Bytes entry = in.ConsumeBytes<uint8_t>(entrySize);

    // A container that already holds a value keeps it when refused.
    CPqFlex f(42);
    CPqFlex seven(7);
    CZkCStr keep("keep");
    // With both a value and an attribute in place, the comparison after a refusal shows the loss
    // of either.
    FUZZ_CHECK(f.SetAttribute(&keep, &seven) == S_OK);
    const Bytes before = Written(&f);
    Blob blob(entry);
    const HRESULT unflattened = f.Unflatten(&blob);
    if (FAILED(unflattened)) {
        FUZZ_CHECK(Written(&f) == before);
    } else {
        // An accepted entry is written back byte for byte, so nothing is reordered or dropped on
        // the way in.
        FUZZ_CHECK(Written(&f) == entry);
    }

    // A stream Read takes the entry its length word gives and accepts it
    // exactly when Unflatten accepts those bytes; a refused one reads as
    // FlexError.
    CPqFlex r;
    Stream s;
    s.bytes = entry;
    const HRESULT read = r.Read(&s);
    // This holds one way only. With a valid entry of 10 bytes and 3 more behind it, Unflatten
    // refuses all 13, while Read takes the first 10 and succeeds.
    if (SUCCEEDED(unflattened))
        FUZZ_CHECK(SUCCEEDED(read));
    if (FAILED(read)) {
        FUZZ_CHECK(r.GetType() == FlexError);
    } else {
        // Loading the length relies on Read having refused any stream too short to hold the length
        // word.
        const auto length = static_cast<size_t>(LoadI32(entry.data()));
        FUZZ_CHECK(s.position == length);
        const Bytes taken(entry.begin(), entry.begin() + static_cast<long>(length));
        FUZZ_CHECK(Written(&r) == taken);
        Blob exact(taken);
        CPqFlex u;
        FUZZ_CHECK(u.Unflatten(&exact) == S_OK);
    }
    // A stream that ends early gives a refusal, never a value made of less.
    if (SUCCEEDED(read) && s.position > 4) {
        CPqFlex cut;
        Stream shorter;
        // One byte is missing at the end, but the length word is whole, because position was above
        // 4. An entry of 10 bytes becomes 9 that still announce 10.
        shorter.bytes.assign(entry.begin(), entry.begin() + static_cast<long>(s.position - 1));
        FUZZ_CHECK(FAILED(cut.Read(&shorter)) && cut.GetType() == FlexError);
    }
    // After a refusal f holds only the fixed value from above, so there is nothing from the input
    // to walk or edit.
    if (FAILED(unflattened))
        return 0;

    Walk(&f, 0);
    // An edit that runs out of input midway goes on with the lowest value of each range, so it
    // still completes and its promises still hold.
    for (int n = 0; n < 8 && in.remaining_bytes() > 0; ++n) {
        Edit(&f, in);
        CheckRoot(&f);
    }
    // The second walk covers what the edits left behind, including combinations of value and
    // attributes that the entry did not have.
    Walk(&f, 0);
    return 0;
}
