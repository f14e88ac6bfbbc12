// CPqFlex: the attribute container. A root owns one flattened entry in a byte
// vector; views (attributes, names, elements, copies) point into the root's
// bytes and are chained behind it, so that edits through any of them change
// the root and every view is moved or detached when bytes move. Views keep
// offsets into the root's vector, which may be reallocated at any edit.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorvel/flexdata.h"
#include "zkcom/flexentry.h"
#include "zkcom/zkbytevector.h"

// Answered only by CPqFlex, so that the container can tell its own objects
// from a host's implementations of IFlexData.
inline constexpr IID IID_CPqFlexPrivate = {0x7C1E5A92, 0x3B4D, 0x4F61, {0x9A, 0x2E, 0x5D, 0x8C, 0x0B, 0x6F, 0x1A, 0x47}};

// A stream entry longer than this is refused before anything is allocated.
inline constexpr int32_t kFlexMaxStreamEntry = 64 << 20;

class CPqFlex : public IFlexDataItr, public IZkBlob {
public:
    CPqFlex();
    explicit CPqFlex(int32_t value);
    explicit CPqFlex(IZkStr* value);
    CPqFlex(const CPqFlex& other);
    CPqFlex& operator=(const CPqFlex& other);

    HRESULT Set(int32_t value) { return SetI32(value); }
    HRESULT Set(double value) { return SetF64(value); }
    HRESULT Set(IZkStr* value) { return SetString(value); }

    // IUnknown, shared by both faces.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;

    // IFlexData
    HRESULT QUORVEL_STDCALL Reserved3(void*) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL Reserved4() override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL SetBool(int32_t value) override;
    HRESULT QUORVEL_STDCALL GetBool(int32_t* out) override;
    HRESULT QUORVEL_STDCALL SetI32(int32_t value) override;
    HRESULT QUORVEL_STDCALL GetI32(int32_t* out) override;
    HRESULT QUORVEL_STDCALL SetUI32(uint32_t value) override;
    HRESULT QUORVEL_STDCALL GetUI32(uint32_t* out) override;
    HRESULT QUORVEL_STDCALL SetI64(int64_t value) override;
    HRESULT QUORVEL_STDCALL GetI64(int64_t* out) override;
    HRESULT QUORVEL_STDCALL SetUI64(uint64_t value) override;
    HRESULT QUORVEL_STDCALL GetUI64(uint64_t* out) override;
    HRESULT QUORVEL_STDCALL SetF64(double value) override;
    HRESULT QUORVEL_STDCALL GetF64(double* out) override;
    HRESULT QUORVEL_STDCALL SetComplexF32(float re, float im) override;
    HRESULT QUORVEL_STDCALL GetComplexF32(float* re, float* im) override;
    HRESULT QUORVEL_STDCALL SetComplexF64(double re, double im) override;
    HRESULT QUORVEL_STDCALL GetComplexF64(double* re, double* im) override;
    HRESULT QUORVEL_STDCALL SetString(IZkStr* value) override;
    HRESULT QUORVEL_STDCALL GetString(IZkStr* receiver) override;
    HRESULT QUORVEL_STDCALL SetWString(IZkWStr* value) override;
    HRESULT QUORVEL_STDCALL GetWString(IZkWStr* receiver) override;
    HRESULT QUORVEL_STDCALL SetBlob(IZkBlob* value) override;
    HRESULT QUORVEL_STDCALL GetBlob(IZkBlob* receiver) override;
    HRESULT QUORVEL_STDCALL SetFlexData(IFlexData* src) override;
    HRESULT QUORVEL_STDCALL GetFlexData(IFlexData* dst) override;
    HRESULT QUORVEL_STDCALL Unflatten(IZkBlob* src) override;
    HRESULT QUORVEL_STDCALL Flatten(IZkBlob* dst) override;
    HRESULT QUORVEL_STDCALL Read(ISequentialStream* stream) override;
    HRESULT QUORVEL_STDCALL Write(ISequentialStream* stream) override;
    HRESULT QUORVEL_STDCALL SetType(int32_t code) override;
    int32_t QUORVEL_STDCALL GetType() override;
    HRESULT QUORVEL_STDCALL Reserved35(void*) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL SetScalarArray(int32_t code, int32_t ndims, const int32_t* dims, int32_t count,
                                           const void* data, int32_t, int32_t) override;
    HRESULT QUORVEL_STDCALL GetScalarArray(int32_t wanted, int32_t bufferBytes, void* buffer, int32_t,
                                           int32_t) override;
    HRESULT QUORVEL_STDCALL Reserved38(void*, void*, void*) override { return E_FAIL; }
    int32_t QUORVEL_STDCALL GetNumDims() override;
    int32_t QUORVEL_STDCALL GetNumElements() override;
    int32_t QUORVEL_STDCALL GetDimSize(int32_t dim) override;
    HRESULT QUORVEL_STDCALL Reserved42(void*, void*) override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL CreateElementIterator(IFlexData** out) override;
    HRESULT QUORVEL_STDCALL SetAttribute(IZkStr* name, IFlexData* value) override;
    HRESULT QUORVEL_STDCALL HasAttribute(IZkStr* name) override;
    HRESULT QUORVEL_STDCALL RemoveAttribute(IZkStr* name) override;
    HRESULT QUORVEL_STDCALL RemoveAllAttributes() override;
    HRESULT QUORVEL_STDCALL GetAttribute(IZkStr* name, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL GetAttributeById(int32_t id, IFlexData** out) override;
    HRESULT QUORVEL_STDCALL CreateAttributeIterator(IFlexData** out) override;

    // IFlexDataItr: only the iterators move.
    HRESULT QUORVEL_STDCALL Reset() override { return E_FAIL; }
    HRESULT QUORVEL_STDCALL Skip(int32_t) override { return E_FAIL; }

    virtual HRESULT SetI8(int32_t value);
    virtual HRESULT SetI16(int32_t value);
    virtual HRESULT SetUI8(int32_t value);
    virtual HRESULT SetUI16(int32_t value);
    // strings: for ndims 1 an array of dims[0] NUL-terminated texts, for more
    // dimensions an array of dims[0] such arrays of one dimension less.
    virtual HRESULT SetStringArray(int32_t code, int32_t ndims, const int32_t* dims, const void* strings, int32_t);
    // items: nested like the strings above, CPqFlex objects innermost.
    virtual HRESULT SetFlexArray(int32_t ndims, const int32_t* dims, IFlexData** items, int32_t);
    virtual HRESULT Reserved59(void*, void*) { return E_NOTIMPL; }
    virtual HRESULT Reserved60(void*, void*) { return E_NOTIMPL; }
    virtual HRESULT Reserved61(void*, void*) { return E_NOTIMPL; }
    virtual HRESULT Reserved62(void*, void*) { return E_NOTIMPL; }
    virtual ~CPqFlex();

    // The IZkBlob face, through which containers copy entries to each other.
    const unsigned char* QUORVEL_STDCALL Data() const override;
    int32_t QUORVEL_STDCALL Size() const override;
    unsigned char* QUORVEL_STDCALL WritableData() override;
    HRESULT QUORVEL_STDCALL SetSize(int32_t n, int32_t) override { return AllocateRoot(n); }

    bool Attached() const { return attached_; }
    // This object's own copy of another container's value. Every way into a
    // container checks its bytes, so unlike SetFlexData this does not walk
    // them again. E_FAIL for a source without a value.
    HRESULT SetCopyOf(const CPqFlex& source);

protected:
    // Offsets into the root's vector; -1 when none.
    uint8_t* Base() const { return root_->buffer_->Bytes(); }
    uint8_t* EntryPtr() const { return Base() + entry_; }
    uint8_t* DescriptorPtr() const { return Base() + descriptor_; }
    uint8_t* DataPtr() const { return Base() + data_; }
    int32_t Code() const;

    // Editing primitives; offsets are into the root's vector. -1 when the
    // vector cannot grow (nothing changed then).
    int32_t InsertBytes(int32_t position, int32_t n);
    int32_t ResizeRegion(int32_t start, int32_t oldLength, int32_t newLength);
    HRESULT ReserveExtra(int32_t n);
    HRESULT SetDataSize(int32_t n);
    HRESULT SetDescriptorSize(int32_t n);
    HRESULT PrepareValue(int32_t descriptorBytes, int32_t dataBytes);
    HRESULT SetTypeAndSize(int32_t code, int32_t size);
    void FixLengths();
    HRESULT AllocateRoot(int32_t n);

    // Detaching: a root clears every view of its chain; a view unlinks.
    void Detach();
    void ClearValue();
    void FreeBuffer();
    void AttachRoot();
    // Makes this object a view of root's bytes; data < 0: inline data.
    void AttachView(CPqFlex* root, int32_t entry, int32_t data, int32_t dataLength, int32_t depth);
    // Takes a vector holding one validated entry as this object's own value.
    void AdoptBuffer(CZkByteVector* buffer);

    // The bytes Flatten gives: direct for a root or inline view, else a copy
    // into scratch. False when the object holds no value.
    bool FlattenedBytes(const uint8_t** bytes, int32_t* size, CZkByteVector& scratch) const;
    // Whether entries nested `levels` below this one stay within the limit.
    bool RoomForNesting(int32_t levels) const { return depth_ + levels <= kFlexMaxDepth; }
    // Hands out a new object: a view onto the entry at offset entry (S_OK), or
    // FlexI32 0 of its own when entry < 0 (S_FALSE).
    HRESULT NewView(int32_t entry, int32_t depth, IFlexData** out);
    HRESULT SetScalarBytes(int32_t code, const uint8_t* bytes, int32_t n);
    // SetScalarBytes of value's little-endian bytes (U unsigned).
    template <class U>
    HRESULT SetScalar(int32_t code, U value);
    HRESULT SetCounted(int32_t code, const void* units, int32_t n, int32_t unitBytes);
    // An array value of total data bytes with its descriptor and dimensions
    // written; the elements after the dimensions are the caller's to fill.
    HRESULT PrepareArray(int32_t elementCode, int32_t ndims, const int32_t* dims, int64_t total);
    void LinkView();

    // Iterator hooks. OnRelocate moves the object's own further offsets and
    // answers false when one of them lay in removed bytes; LoseValue drops the
    // current value after its bytes were removed or replaced; ForgetContainer
    // runs on each view when its root is detached.
    virtual bool OnRelocate(int32_t position, int32_t n, int32_t end);
    virtual void LoseValue();
    virtual void ForgetContainer();

    std::atomic<int32_t> count_{1};
    int32_t entry_ = -1;
    int32_t descriptor_ = -1;
    int32_t data_ = -1;
    int32_t dataLength_ = 0;
    bool dataSeparate_ = false;
    bool dirty_ = false;
    bool attached_ = false;
    CPqFlex* previous_ = nullptr;
    CPqFlex* next_ = nullptr;
    CZkByteVector* buffer_ = nullptr;
    // The object whose vector holds the bytes (this object for a root).
    CPqFlex* root_ = nullptr;
    // Iterators stay views: nothing turns them into roots.
    bool iterator_ = false;
    // Nesting level of the entry below the root's outermost entry.
    int32_t depth_ = 0;

    friend class CPqFlexItr;
    friend class CPqFlexAttrItr;
};

// Wraps a foreign or own IFlexData's result as "the object is a CPqFlex".
CPqFlex* AsPqFlex(IFlexData* object);
