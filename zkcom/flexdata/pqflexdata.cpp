#include <algorithm>
#include <cstring>
#include <new>

#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkcom.h"
#include "zkcom/zkstr.h"

namespace {

constexpr int32_t kExactData = FlexValidateExact | FlexValidateWithData;
constexpr uint16_t kTagNamed = 0x4000 | FlexAttrNamed;
constexpr uint16_t kTagName = 0x4000 | FlexAttrName;
// Stream entries arrive in pieces of this size, so that a forged length word
// costs at most one piece beyond what the stream really delivers.
constexpr int32_t kReadChunk = 1 << 20;

// Bytes from outside: one whole entry, exactly as Flatten gives it.
bool ValidEntry(const uint8_t* bytes, int32_t size)
{
    // The length word may be read only after the pointer and size tests have passed. Six bytes are
    // the least: 4 for the length word and 2 for a descriptor.
    return bytes && size >= 6 && size % 2 == 0 && LoadI32(bytes) == size &&
           FlexEntryValidate(bytes, size, kExactData) == size;
}

CZkByteVector* CopyBytes(const uint8_t* bytes, int32_t size)
{
    auto* v = new (std::nothrow) CZkByteVector;
    if (!v)
        return nullptr;
    if (FAILED(v->Resize(size))) {
        delete v;
        return nullptr;
    }
    std::memcpy(v->Bytes(), bytes, static_cast<size_t>(size));
    return v;
}

} // namespace

// Returns a borrowed pointer: the reference taken by QueryInterface is given back at once, so the
// caller must keep object alive while using the result.
CPqFlex* AsPqFlex(IFlexData* object)
{
    void* p = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_CPqFlexPrivate, &p)) || !p)
        return nullptr;
    auto* flex = static_cast<CPqFlex*>(p);
    flex->Release();
    return flex;
}

CPqFlex::CPqFlex() = default;

CPqFlex::CPqFlex(int32_t value) { SetI32(value); }

CPqFlex::CPqFlex(IZkStr* value) { SetString(value); }

// Copies no bytes. The new object becomes a view on the same root, even when other is the root
// itself, so it goes empty when that root gives up its value.
CPqFlex::CPqFlex(const CPqFlex& other) : IFlexDataItr(), IZkBlob()
{
    if (other.attached_)
        AttachView(other.root_, other.entry_, other.dataSeparate_ ? other.data_ : -1, other.dataLength_, other.depth_);
}

CPqFlex& CPqFlex::operator=(const CPqFlex& other)
{
    if (this == &other)
        return *this;
    Detach();
    FreeBuffer();
    // other may have been a view of this object and hold nothing now.
    if (other.attached_)
        AttachView(other.root_, other.entry_, other.dataSeparate_ ? other.data_ : -1, other.dataLength_, other.depth_);
    return *this;
}

CPqFlex::~CPqFlex()
{
    // Virtual calls no longer reach a derived class here, so the iterators call Detach in
    // destructors of their own, while their ForgetContainer can still run.
    Detach();
    FreeBuffer();
}

HRESULT CPqFlex::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IFlexData) {
        *object = static_cast<IFlexData*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == IID_CPqFlexPrivate) {
        *object = this;
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CPqFlex::AddRef() { return static_cast<uint32_t>(count_.fetch_add(1) + 1); }

ULONG CPqFlex::Release()
{
    const int32_t n = count_.fetch_sub(1) - 1;
    if (n == 0)
        delete this;
    return static_cast<uint32_t>(n);
}

// ---- roots, views and the chain ----

int32_t CPqFlex::Code() const { return LoadU16(DescriptorPtr()); }

void CPqFlex::ClearValue()
{
    entry_ = descriptor_ = data_ = -1;
    dataLength_ = 0;
    dataSeparate_ = dirty_ = attached_ = false;
    depth_ = 0;
}

void CPqFlex::FreeBuffer()
{
    delete buffer_;
    buffer_ = nullptr;
}

// A root empties each view on its chain; a view merely unlinks itself. Either way buffer_ stays,
// until FreeBuffer deletes it or PrepareValue uses it again.
void CPqFlex::Detach()
{
    if (root_ == this) {
        for (CPqFlex* v = next_; v;) {
            CPqFlex* following = v->next_;
            v->previous_ = v->next_ = nullptr;
            v->root_ = nullptr;
            v->ClearValue();
            v->ForgetContainer();
            v = following;
        }
        next_ = nullptr;
    } else if (root_) {
        previous_->next_ = next_;
        if (next_)
            next_->previous_ = previous_;
        previous_ = next_ = nullptr;
        ForgetContainer();
    }
    root_ = nullptr;
    ClearValue();
}

void CPqFlex::LinkView()
{
    previous_ = root_;
    next_ = root_->next_;
    if (next_)
        next_->previous_ = this;
    root_->next_ = this;
}

// Needs one complete entry with correct lengths in buffer_, as dirty_ is cleared without a check.
// For the ten-byte error entry in Read, the descriptor is at 4, the data at 6 and dataLength_ is
// 10 - 6 = 4.
void CPqFlex::AttachRoot()
{
    const uint8_t* b = buffer_->Bytes();
    root_ = this;
    entry_ = 0;
    descriptor_ = static_cast<int32_t>(FlexDescriptorOf(b) - b);
    data_ = static_cast<int32_t>(FlexDataOf(b) - b);
    dataLength_ = buffer_->Size() - data_;
    dataSeparate_ = false;
    dirty_ = false;
    attached_ = true;
    depth_ = 0;
}

// A negative data means that the data lies inside the entry, behind its descriptor; otherwise data
// and dataLength say where it is. The object must not be on a chain yet, since LinkView overwrites
// its links.
void CPqFlex::AttachView(CPqFlex* root, int32_t entry, int32_t data, int32_t dataLength, int32_t depth)
{
    const uint8_t* b = root->buffer_->Bytes();
    root_ = root;
    entry_ = entry;
    descriptor_ = static_cast<int32_t>(FlexDescriptorOf(b + entry) - b);
    if (data < 0) {
        data_ = static_cast<int32_t>(FlexDataOf(b + entry) - b);
        dataLength_ = entry + LoadI32(b + entry) - data_;
        dataSeparate_ = false;
    } else {
        data_ = data;
        dataLength_ = dataLength;
        dataSeparate_ = true;
    }
    dirty_ = false;
    attached_ = true;
    depth_ = depth;
    LinkView();
}

void CPqFlex::AdoptBuffer(CZkByteVector* buffer)
{
    Detach();
    FreeBuffer();
    buffer_ = buffer;
    AttachRoot();
}

// A plain view has no offsets besides the three that InsertBytes moves itself. An override returns
// false when an offset of its own fell into a removed range.
bool CPqFlex::OnRelocate(int32_t, int32_t, int32_t) { return true; }

void CPqFlex::LoseValue() { Detach(); }

void CPqFlex::ForgetContainer() {}

// ---- editing ----

int32_t CPqFlex::InsertBytes(int32_t position, int32_t n)
{
    // A positive n opens a zeroed gap at position; a negative one removes -n bytes from there on.
    // Pointers into the buffer must be fetched again afterwards, because Resize may move it.
    // Length words are left stale, so FixLengths has to follow unless the caller sets them itself.
    // The result is -1 when the buffer cannot grow.
    CPqFlex* root = root_;
    CZkByteVector* v = root->buffer_;
    const int32_t size = v->Size();
    if (n == 0)
        return position;
    if (n > 0) {
        if (int64_t{size} + n > INT32_MAX || FAILED(v->Resize(size + n)))
            return -1;
        uint8_t* b = v->Bytes();
        std::memmove(b + position + n, b + position, static_cast<size_t>(size - position));
        std::memset(b + position, 0, static_cast<size_t>(n));
    } else {
        uint8_t* b = v->Bytes();
        // n is negative here. With 30 bytes, position 10 and n = -4, the 30 - 14 = 16 bytes from
        // 14 on move down to 10, and 26 remain.
        std::memmove(b + position, b + position - n, static_cast<size_t>(size - (position - n)));
        v->Resize(size + n);
    }
    root->dirty_ = true;

    const int32_t end = n > 0 ? position : position - n;
    // When 4 bytes are removed at 10, offset 9 stays, 14 becomes 10, and 12 becomes -1 and reports
    // the loss.
    auto move = [&](int32_t& p) {
        if (p < position)
            return true;
        if (p >= end) {
            p += n;
            return true;
        }
        p = -1;
        return false;
    };
    for (CPqFlex* o = root; o;) {
        CPqFlex* following = o->next_;
        bool kept = o->OnRelocate(position, n, end);
        if (o->attached_) {
            const int64_t dataEnd = int64_t{o->data_} + o->dataLength_;
            // An insertion at the very end of a data range grows it; a removal
            // that starts there belongs to whatever follows.
            const bool inside = o->data_ < position && (n > 0 ? position <= dataEnd : end <= dataEnd && position < dataEnd);
            // move stands left of && so that it runs for each offset even after an earlier one was
            // lost.
            kept = move(o->entry_) && kept;
            kept = move(o->descriptor_) && kept;
            kept = move(o->data_) && kept;
            if (kept && inside)
                o->dataLength_ += n;
        }
        if (!kept) {
            ZK_CHECK(o != root, "pqflexdata");
            if (o != root)
                o->LoseValue();
        }
        o = following;
    }
    return position;
}

// Lets an edit reserve its growth before it changes anything, so that a lack of memory shows up
// while the value and its views are still whole.
HRESULT CPqFlex::ReserveExtra(int32_t n)
{
    CZkByteVector* v = root_->buffer_;
    const int64_t wanted = int64_t{v->Size()} + std::max(n, 0);
    if (wanted > INT32_MAX)
        return E_OUTOFMEMORY;
    return v->Reserve(static_cast<int32_t>(wanted));
}

// Adds or cuts bytes at the region's tail, so start keeps its place; the caller then writes the
// region anew. Returns -1 if the reserve fails, before a view is touched.
int32_t CPqFlex::ResizeRegion(int32_t start, int32_t oldLength, int32_t newLength)
{
    if (newLength > oldLength && FAILED(ReserveExtra(newLength - oldLength)))
        return -1;
    // The region's bytes are replaced, also when its length stays: views into
    // them lose their value.
    if (oldLength > 0) {
        for (CPqFlex* o = root_->next_; o;) {
            CPqFlex* following = o->next_;
            if (o->attached_ && o != this && o->entry_ >= start && o->entry_ < start + oldLength)
                o->LoseValue();
            o = following;
        }
    }
    // For a region at 20 that is 10 long, a new length of 14 inserts 4 bytes at 30, and one of 6
    // removes 4 bytes at 26.
    if (newLength > oldLength)
        InsertBytes(start + oldLength, newLength - oldLength);
    else if (newLength < oldLength)
        InsertBytes(start + newLength, newLength - oldLength);
    return start;
}

HRESULT CPqFlex::SetDescriptorSize(int32_t n)
{
    // The change happens just in front of data_, so the relocation shifts data_ along: with the
    // descriptor at 4, data at 6 and n = 4, 2 bytes go in at 6 and the data moves to 8.
    return ResizeRegion(descriptor_, data_ - descriptor_, n) < 0 ? E_OUTOFMEMORY : S_OK;
}

HRESULT CPqFlex::SetDataSize(int32_t n)
{
    // A one-byte value takes 1 byte in a packed array slot but 2 as inline data; three bytes take
    // 4 in both.
    const int32_t length = static_cast<int32_t>(dataSeparate_ ? FlexSlotSize(n) : RoundEven(n));
    const int32_t start = data_;
    const int32_t descriptor = descriptor_;
    if (ResizeRegion(start, dataLength_, length) < 0)
        return E_OUTOFMEMORY;
    // An empty data region sat exactly where the bytes went in, so the
    // relocation moved it behind them; every inline view of this value keeps
    // its data at the region's start.
    if (!dataSeparate_) {
        for (CPqFlex* o = root_; o; o = o->next_) {
            if (o->attached_ && !o->dataSeparate_ && o->descriptor_ == descriptor) {
                o->data_ = start;
                o->dataLength_ = length;
            }
        }
    }
    data_ = start;
    dataLength_ = length;
    return S_OK;
}

// Makes room for a value of the given sizes, by building a fresh root or by resizing the two
// regions of an attached one, whose attributes survive. The caller still has to fill in the
// descriptor and data.
HRESULT CPqFlex::PrepareValue(int32_t descriptorBytes, int32_t dataBytes)
{
    if (!attached_) {
        if (iterator_)
            return E_FAIL;
        // A 2-byte descriptor with 5 data bytes gives 4 + 2 + 5 = 11, rounded to 12, and
        // dataLength_ becomes 6.
        const int64_t total = RoundEven(4 + int64_t{descriptorBytes} + dataBytes);
        if (total > INT32_MAX)
            return E_OUTOFMEMORY;
        Detach();
        CZkByteVector* v = buffer_ ? buffer_ : new (std::nothrow) CZkByteVector;
        if (!v)
            return E_OUTOFMEMORY;
        if (FAILED(v->Resize(static_cast<int32_t>(total)))) {
            if (v != buffer_)
                delete v;
            return E_OUTOFMEMORY;
        }
        buffer_ = v;
        std::memset(v->Bytes(), 0, static_cast<size_t>(total));
        StoreI32(v->Bytes(), static_cast<int32_t>(total));
        root_ = this;
        entry_ = 0;
        descriptor_ = 4;
        data_ = 4 + descriptorBytes;
        dataLength_ = static_cast<int32_t>(RoundEven(dataBytes));
        dataSeparate_ = false;
        attached_ = true;
        // The descriptor and data are still zeros, so the entry counts as unchecked until
        // FixLengths has walked it.
        dirty_ = true;
        depth_ = 0;
        return S_OK;
    }
    if (dataSeparate_)
        return E_FAIL;
    // Shrinking of one region is not set against growth of the other, so the reserve also covers
    // the size reached between the two steps below.
    const int64_t growth = std::max<int64_t>(0, descriptorBytes - (data_ - descriptor_)) +
                           std::max<int64_t>(0, RoundEven(dataBytes) - dataLength_);
    if (growth > INT32_MAX || FAILED(ReserveExtra(static_cast<int32_t>(growth))))
        return E_OUTOFMEMORY;
    // Descriptor first: that step moves data_, and SetDataSize starts from the new place.
    if (FAILED(SetDescriptorSize(descriptorBytes)) || FAILED(SetDataSize(dataBytes)))
        return E_OUTOFMEMORY;
    return S_OK;
}

// Walks from the root, not from the edited entry, because a change in a nested entry alters the
// length of those around it. The walk both checks the entry and writes its length words; a root
// that is not dirty skips it.
void CPqFlex::FixLengths()
{
    CPqFlex* root = root_;
    if (!root || !root->dirty_)
        return;
    const int32_t size = root->buffer_->Size();
    const int32_t length =
        FlexEntryValidate(root->buffer_->Bytes(), size, kExactData | FlexValidateWriteLengths);
    ZK_CHECK(length == size, "pqflexdata");
    root->dirty_ = false;
}

HRESULT CPqFlex::AllocateRoot(int32_t n)
{
    if (attached_ || root_ || iterator_)
        return E_FAIL;
    // Nothing shorter holds a length word and a descriptor.
    if (n < 6)
        return E_INVALIDARG;
    if (!buffer_)
        buffer_ = new (std::nothrow) CZkByteVector;
    if (!buffer_)
        return E_OUTOFMEMORY;
    const HRESULT hr = buffer_->Resize(n);
    if (FAILED(hr))
        return hr;
    StoreI32(buffer_->Bytes(), n);
    return S_OK;
}

// ---- the IZkBlob face ----

const unsigned char* CPqFlex::Data() const
{
    if (buffer_ && buffer_->Size() > 0)
        return buffer_->Bytes();
    if (attached_ && !dataSeparate_)
        return EntryPtr();
    // An item whose data lies apart from its type entry has no single run of bytes to show;
    // FlattenedBytes builds one.
    return nullptr;
}

int32_t CPqFlex::Size() const
{
    if (buffer_ && buffer_->Size() > 0)
        return buffer_->Size();
    if (attached_ && !dataSeparate_)
        return LoadI32(EntryPtr());
    return 0;
}

unsigned char* CPqFlex::WritableData() { return buffer_ ? buffer_->Bytes() : nullptr; }

// ---- copying entries ----

bool CPqFlex::FlattenedBytes(const uint8_t** bytes, int32_t* size, CZkByteVector& scratch) const
{
    // For inline data the result points into the live buffer and holds until the next edit;
    // otherwise it points into scratch, which must outlive its use.
    if (!attached_)
        return false;
    if (!dataSeparate_) {
        *bytes = EntryPtr();
        *size = LoadI32(EntryPtr());
        return true;
    }
    // An element: its type entry, then its data, padded to an even length.
    const int32_t entryLength = LoadI32(EntryPtr());
    const int64_t total = RoundEven(int64_t{entryLength} + dataLength_);
    if (total > INT32_MAX || FAILED(scratch.Resize(static_cast<int32_t>(total))))
        return false;
    uint8_t* out = scratch.Bytes();
    std::memcpy(out, EntryPtr(), static_cast<size_t>(entryLength));
    std::memcpy(out + entryLength, DataPtr(), static_cast<size_t>(dataLength_));
    if (total > entryLength + dataLength_)
        out[total - 1] = 0;
    // The copied length word covered the type entry alone.
    StoreI32(out, static_cast<int32_t>(total));
    *bytes = out;
    *size = static_cast<int32_t>(total);
    return true;
}

HRESULT CPqFlex::Flatten(IZkBlob* dst)
{
    if (!dst)
        return E_POINTER;
    CZkByteVector scratch;
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!FlattenedBytes(&bytes, &size, scratch))
        return attached_ ? E_OUTOFMEMORY : E_FAIL;
    const HRESULT hr = dst->SetSize(size, 1);
    if (FAILED(hr))
        return hr;
    unsigned char* out = dst->WritableData();
    if (!out || dst->Size() < size)
        return E_FAIL;
    std::memmove(out, bytes, static_cast<size_t>(size));
    return hr;
}

HRESULT CPqFlex::Unflatten(IZkBlob* src)
{
    if (!src)
        return E_POINTER;
    const uint8_t* bytes = src->Data();
    const int32_t size = src->Size();
    if (iterator_ || !ValidEntry(bytes, size))
        return E_FAIL;
    // The copy is made before the old value goes, so a failure leaves that value in place, and src
    // may show bytes of this very object.
    CZkByteVector* v = CopyBytes(bytes, size);
    if (!v)
        return E_OUTOFMEMORY;
    AdoptBuffer(v);
    return S_OK;
}

HRESULT CPqFlex::SetFlexData(IFlexData* src)
{
    if (!src)
        return E_POINTER;
    if (iterator_)
        return E_FAIL;
    CPqFlex copy;
    const HRESULT hr = src->Flatten(static_cast<IZkBlob*>(&copy));
    if (FAILED(hr))
        return hr;
    if (!copy.buffer_ || !ValidEntry(copy.buffer_->Bytes(), copy.buffer_->Size()))
        return E_FAIL;
    CZkByteVector* v = copy.buffer_;
    copy.buffer_ = nullptr;
    AdoptBuffer(v);
    return hr;
}

HRESULT CPqFlex::SetCopyOf(const CPqFlex& source)
{
    if (iterator_)
        return E_FAIL;
    CZkByteVector scratch;
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!source.FlattenedBytes(&bytes, &size, scratch))
        return source.attached_ ? E_OUTOFMEMORY : E_FAIL;
    // Copied before AdoptBuffer, because source may be a view of this object, and adopting a
    // buffer empties such views.
    CZkByteVector* v = CopyBytes(bytes, size);
    if (!v)
        return E_OUTOFMEMORY;
    AdoptBuffer(v);
    return S_OK;
}

HRESULT CPqFlex::GetFlexData(IFlexData* dst)
{
    if (!dst)
        return E_POINTER;
    if (!attached_)
        return E_FAIL;
    if (!dataSeparate_)
        return dst->Unflatten(static_cast<IZkBlob*>(this));
    CPqFlex copy;
    CZkByteVector scratch;
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!FlattenedBytes(&bytes, &size, scratch) || !(copy.buffer_ = CopyBytes(bytes, size)))
        return E_OUTOFMEMORY;
    copy.AttachRoot();
    return dst->Unflatten(static_cast<IZkBlob*>(&copy));
}

HRESULT CPqFlex::Write(ISequentialStream* stream)
{
    if (!stream)
        return E_POINTER;
    CZkByteVector scratch;
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    if (!FlattenedBytes(&bytes, &size, scratch))
        return attached_ ? E_OUTOFMEMORY : E_FAIL;
    ULONG written = 0;
    const HRESULT hr = stream->Write(bytes, static_cast<uint32_t>(size), &written);
    if (FAILED(hr))
        return hr;
    return written == static_cast<uint32_t>(size) ? hr : E_FAIL;
}

HRESULT CPqFlex::Read(ISequentialStream* stream)
{
    if (!stream)
        return E_POINTER;
    if (iterator_)
        return E_FAIL;
    Detach();
    auto fail = [this](HRESULT code) {
        // The value that failed to load: FlexError, four zero bytes.
        static const uint8_t error[10] = {10, 0, 0, 0, 0x05, 0x03, 0, 0, 0, 0};
        if (CZkByteVector* v = CopyBytes(error, sizeof error))
            AdoptBuffer(v);
        return code;
    };
    uint8_t head[4];
    ULONG got = 0;
    HRESULT hr = stream->Read(head, 4, &got);
    if (FAILED(hr))
        return fail(hr);
    if (got != 4)
        return fail(E_FAIL);
    const int32_t length = LoadI32(head);
    if (length <= 4 || length % 2 != 0 || length > kFlexMaxStreamEntry)
        return fail(E_FAIL);

    CZkByteVector* v = new (std::nothrow) CZkByteVector;
    if (!v || FAILED(v->Resize(4))) {
        delete v;
        return fail(E_OUTOFMEMORY);
    }
    std::memcpy(v->Bytes(), head, 4);
    for (int32_t have = 4; have < length;) {
        const int32_t want = std::min(length - have, kReadChunk);
        if (FAILED(v->Resize(have + want))) {
            delete v;
            return fail(E_OUTOFMEMORY);
        }
        got = 0;
        hr = stream->Read(v->Bytes() + have, static_cast<uint32_t>(want), &got);
        if (FAILED(hr) || got != static_cast<uint32_t>(want)) {
            delete v;
            return fail(FAILED(hr) ? hr : E_FAIL);
        }
        have += want;
    }
    if (FlexEntryValidate(v->Bytes(), length, kExactData) != length) {
        delete v;
        return fail(E_FAIL);
    }
    AdoptBuffer(v);
    return hr;
}

// ---- attributes ----

HRESULT CPqFlex::NewView(int32_t entry, int32_t depth, IFlexData** out)
{
    // A negative entry stands for an attribute that was not found. The caller then still gets an
    // object, a separate integer 0 tied to no other root, and S_FALSE; as that also passes
    // SUCCEEDED, a caller must compare with S_OK to tell.
    auto* p = new (std::nothrow) CPqFlex;
    if (!p || (entry < 0 && FAILED(p->SetI32(0)))) {
        delete p;
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    if (entry >= 0)
        p->AttachView(root_, entry, -1, 0, depth);
    *out = static_cast<IFlexData*>(p);
    return entry >= 0 ? S_OK : S_FALSE;
}

HRESULT CPqFlex::GetAttribute(IZkStr* name, IFlexData** out)
{
    if (!out)
        return E_POINTER;
    // Names that start with an underscore are not looked up: the caller gets an object without a
    // value, unlike the integer 0 for a missing attribute.
    if (name && name->Size() > 0 && name->Data()[0] == '_') {
        auto* p = new (std::nothrow) CPqFlex;
        *out = p;
        return p ? S_FALSE : E_OUTOFMEMORY;
    }
    const uint8_t* found = attached_ && name ? FlexFindAttribute(EntryPtr() + 4, name) : nullptr;
    return NewView(found ? static_cast<int32_t>(found - Base()) : -1, depth_ + 1, out);
}

HRESULT CPqFlex::GetAttributeById(int32_t id, IFlexData** out)
{
    if (!out)
        return E_POINTER;
    const uint8_t* found = attached_ ? FlexFindItemEntry(EntryPtr() + 4, id) : nullptr;
    return NewView(found ? static_cast<int32_t>(found - Base()) : -1, depth_ + 1, out);
}

HRESULT CPqFlex::HasAttribute(IZkStr* name)
{
    if (!attached_ || !name)
        return S_FALSE;
    return FlexFindAttribute(EntryPtr() + 4, name) ? S_OK : S_FALSE;
}

HRESULT CPqFlex::SetAttribute(IZkStr* name, IFlexData* value)
{
    if (!name || !value)
        return E_POINTER;
    if (!attached_)
        return E_FAIL;
    const CZkStr key(name);
    // The value's bytes: read in place from a container of ours, else
    // flattened into a copy. Either way they are checked once, below; they
    // are read only before this entry changes, so a value inside it is safe.
    CPqFlex copy;
    CZkByteVector scratch;
    const uint8_t* e = nullptr;
    int32_t length = 0;
    const CPqFlex* own = AsPqFlex(value);
    if (!own || !own->FlattenedBytes(&e, &length, scratch)) {
        const HRESULT hr = value->Flatten(static_cast<IZkBlob*>(&copy));
        if (FAILED(hr))
            return hr;
        if (!copy.buffer_)
            return E_FAIL;
        e = copy.buffer_->Bytes();
        length = copy.buffer_->Size();
    }
    // The stored attribute sits one level below this entry, its name two.
    if (!e || length < 6 || length % 2 != 0 || !RoomForNesting(2) ||
        FlexEntryValidateAt(e, length, kExactData, depth_ + 1) != length)
        return E_FAIL;

    // The stored attribute: the copy with the name under id 3, replacing a
    // name item the copy carried or put first in its header.
    const int64_t nameLength = static_cast<int64_t>(key.size());
    // A name entry has 4 bytes of length, 2 of type and 4 of character count before the text, so a
    // 3-character name takes 13, rounded to 14.
    const int64_t nameEntry = RoundEven(10 + nameLength);
    const uint8_t* oldName = FlexFindItem(e + 4, FlexAttrName);
    const int32_t at = oldName ? static_cast<int32_t>(oldName - e) : 4;
    const int32_t oldItem = oldName ? FlexItemSize(oldName) : 0;
    // The 2 is the name item's tag. A 10-byte value without a name, given a 3-character one, is
    // stored in 10 - 0 + 2 + 14 = 26 bytes.
    const int64_t stored = int64_t{length} - oldItem + 2 + nameEntry;
    // The margin keeps 2 + stored, the size of the insertion below, within 32 bits.
    if (stored > INT32_MAX / 2)
        return E_OUTOFMEMORY;
    CZkByteVector attribute;
    if (FAILED(attribute.Resize(static_cast<int32_t>(stored))))
        return E_OUTOFMEMORY;
    uint8_t* a = attribute.Bytes();
    std::memcpy(a, e, static_cast<size_t>(at));
    uint8_t* n = a + at;
    StoreU16(n, kTagName);
    StoreI32(n + 2, static_cast<int32_t>(nameEntry));
    StoreU16(n + 6, FlexString);
    StoreI32(n + 8, static_cast<int32_t>(nameLength));
    std::memcpy(n + 12, key.data(), key.size());
    if (nameEntry > 10 + nameLength)
        n[2 + nameEntry - 1] = 0;
    std::memcpy(n + 2 + nameEntry, e + at + oldItem, static_cast<size_t>(length - at - oldItem));
    StoreI32(a, static_cast<int32_t>(stored));

    // A root whose lengths are all in order before the edit needs only its
    // own length word set afterwards: the stored attribute was checked above
    // and its name item is built whole, so walking the set again would only
    // find what it already has (and cost a walk per attribute added).
    const bool onlyRootLength =
        root_ == this && entry_ == 0 && !dirty_ && LoadI32(Base()) == buffer_->Size();
    const uint8_t* found = FlexFindAttribute(EntryPtr() + 4, &key);
    if (found) {
        // Kept as an offset, because ResizeRegion may move the buffer and leave found dangling.
        // found points at the entry behind its tag, so the tag stays as it is.
        const auto start = static_cast<int32_t>(found - Base());
        if (ResizeRegion(start, LoadI32(found), static_cast<int32_t>(stored)) < 0)
            return E_OUTOFMEMORY;
        std::memcpy(Base() + start, a, static_cast<size_t>(stored));
    } else {
        // Newest first: a new attribute becomes the first header item.
        const int32_t start = entry_ + 4;
        if (InsertBytes(start, static_cast<int32_t>(2 + stored)) < 0)
            return E_OUTOFMEMORY;
        StoreU16(Base() + start, kTagNamed);
        std::memcpy(Base() + start + 2, a, static_cast<size_t>(stored));
    }
    if (onlyRootLength) {
        StoreI32(Base(), buffer_->Size());
        // InsertBytes may have set dirty_; left set, it would make the next FixLengths do the walk
        // that this branch saves.
        dirty_ = false;
    } else {
        FixLengths();
    }
    return S_OK;
}

HRESULT CPqFlex::RemoveAttribute(IZkStr* name)
{
    if (!attached_ || !name)
        return S_OK;
    const CZkStr key(name);
    // This finder returns the item from its tag on, so the removal below takes the tag along with
    // the entry.
    const uint8_t* item = FlexFindNamedAttribute(EntryPtr() + 4, key.data(), static_cast<int32_t>(key.size()));
    if (item) {
        InsertBytes(static_cast<int32_t>(item - Base()), -FlexItemSize(item));
        FixLengths();
    }
    return S_OK;
}

HRESULT CPqFlex::RemoveAllAttributes()
{
    if (!attached_)
        return S_OK;
    const int32_t start = entry_ + 4;
    if (descriptor_ > start) {
        // The header is whatever lies between the length word and the descriptor, so a name item
        // goes too. With entry_ 0 and the descriptor at 38, n is 4 - 38 = -34.
        InsertBytes(start, start - descriptor_);
        FixLengths();
    }
    return S_OK;
}
