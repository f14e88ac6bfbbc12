/*
 * Lets a caller step through the elements of an array, the members of a cluster or the attributes
 * of an entry. Each iterator is itself a view on the container's chain and, by moving its offsets,
 * shows the current item through the same interface as other values. Init remembers the container,
 * Reset goes to the first item and Skip moves on from there. Edits elsewhere in the buffer shift
 * the remembered places along with the iterator.
 */
#include "zkcom/pqflexitr.h"

#include <new>

#include "zkcom/flexbytes.h"
#include "zkcom/flexentry.h"

// ---- creation ----

HRESULT CPqFlex::CreateElementIterator(IFlexData** out)
{
    if (!out)
        return E_POINTER;
    auto* it = new (std::nothrow) CPqFlexItr;
    *out = it;
    // The iterator is handed out even when Init fails, as it does for an empty array, so the
    // caller has to release it then too.
    return it ? it->Init(this) : E_OUTOFMEMORY;
}

HRESULT CPqFlex::CreateAttributeIterator(IFlexData** out)
{
    if (!out)
        return E_POINTER;
    auto* it = new (std::nothrow) CPqFlexAttrItr;
    *out = it;
    return it ? it->Init(this) : E_OUTOFMEMORY;
}

// ---- elements and members ----

CPqFlexItr::~CPqFlexItr() { Detach(); }

HRESULT CPqFlexItr::Init(CPqFlex* container)
{
    if (!container->attached_)
        return E_FAIL;
    containerCode_ = container->Code();
    if (containerCode_ != FlexArray && containerCode_ != FlexCluster)
        return E_FAIL;
    itemCount_ = container->GetNumElements();
    index_ = 0;
    const uint8_t* descriptor = container->DescriptorPtr();
    firstEntry_ = container->descriptor_ + 4;
    if (containerCode_ == FlexArray) {
        // An array's data begins with as many 4-byte words as the count at descriptor + 2 says; a
        // count of 2 puts the first element 8 bytes in.
        firstData_ = container->data_ + 4 * LoadI16(descriptor + 2);
        // Elements whose size does not depend on their data are stepped
        // over by multiplication, zero-size ones included.
        variable_ = FlexStaticSize(FlexDescriptorOf(FlexElementEntry(descriptor))) < 0;
    } else {
        firstData_ = container->data_;
        variable_ = 1;
    }
    chainRoot_ = container->root_;
    itemDepth_ = container->depth_ + 1;
    return Reset();
}

// A 1-byte value takes 2 bytes in a cluster but 1 in an array, where such elements are packed.
int32_t CPqFlexItr::ItemLength(int32_t descriptor, int32_t data) const
{
    const uint8_t* b = chainRoot_->buffer_->Bytes();
    const int32_t size = FlexValueSize(b + descriptor, b + data);
    return static_cast<int32_t>(containerCode_ == FlexCluster ? RoundEven(size) : FlexSlotSize(size));
}

HRESULT CPqFlexItr::Reset()
{
    // An empty array or cluster has no first item.
    if (!chainRoot_ || itemCount_ <= 0) {
        Detach();
        // Detach calls this just for a linked iterator, so it is needed here when Init arrives
        // with nothing attached.
        ForgetContainer();
        return E_FAIL;
    }
    const uint8_t* b = chainRoot_->buffer_->Bytes();
    const auto descriptor = static_cast<int32_t>(FlexDescriptorOf(b + firstEntry_) - b);
    const int32_t length = ItemLength(descriptor, firstData_);
    // A second LinkView on an object already in the chain would break the list.
    if (!attached_) {
        root_ = chainRoot_;
        LinkView();
    }
    entry_ = firstEntry_;
    descriptor_ = descriptor;
    data_ = firstData_;
    dataLength_ = length;
    dataSeparate_ = true;
    attached_ = true;
    depth_ = itemDepth_;
    index_ = 0;
    return S_OK;
}

HRESULT CPqFlexItr::Skip(int32_t n)
{
    if (!attached_)
        return E_FAIL;
    const int64_t target = int64_t{index_} + n;
    if (target < 0 || target >= itemCount_)
        return E_FAIL;
    if (FixedStep()) {
        data_ += dataLength_ * n;
        index_ = static_cast<int32_t>(target);
        return S_OK;
    }
    // Variable-size items are measured one by one; a step back walks again
    // from the first item.
    const uint8_t* b = Base();
    int32_t entry = entry_, data = data_, length = dataLength_;
    // From index 5, Skip(-2) has target 3 and takes 3 steps from the first item. Locals carry the
    // walk, and the members change together at its end.
    int64_t steps = n;
    if (n < 0) {
        entry = firstEntry_;
        data = firstData_;
        length = ItemLength(static_cast<int32_t>(FlexDescriptorOf(b + entry) - b), data);
        steps = target;
    }
    int32_t descriptor = static_cast<int32_t>(FlexDescriptorOf(b + entry) - b);
    for (int64_t i = 0; i < steps; ++i) {
        data += length;
        if (containerCode_ == FlexCluster) {
            entry += LoadI32(b + entry);
            descriptor = static_cast<int32_t>(FlexDescriptorOf(b + entry) - b);
        }
        length = ItemLength(descriptor, data);
    }
    entry_ = entry;
    descriptor_ = descriptor;
    data_ = data;
    dataLength_ = length;
    index_ = static_cast<int32_t>(target);
    return S_OK;
}

// Moves the start offsets that Reset goes back to. If either was removed, the result false makes
// InsertBytes drop the iterator's value.
bool CPqFlexItr::OnRelocate(int32_t position, int32_t n, int32_t end)
{
    bool kept = true;
    for (int32_t* p : {&firstEntry_, &firstData_}) {
        if (*p < 0 || *p < position)
            continue;
        if (*p >= end)
            *p += n;
        else
            kept = false;
    }
    return kept;
}

void CPqFlexItr::ForgetContainer()
{
    chainRoot_ = nullptr;
    firstEntry_ = firstData_ = -1;
    itemCount_ = 0;
}

HRESULT CPqFlexItr::GetAttribute(IZkStr* name, IFlexData** out)
{
    // An item of type FlexFlexData holds a whole entry as its data. Its attributes are those of
    // the inner entry, so the search starts at DataPtr() and they lie two levels down.
    if (!attached_ || Code() != FlexFlexData)
        return CPqFlex::GetAttribute(name, out);
    if (!out)
        return E_POINTER;
    const uint8_t* found = name ? FlexFindAttribute(DataPtr() + 4, name) : nullptr;
    return NewView(found ? static_cast<int32_t>(found - Base()) : -1, depth_ + 2, out);
}

HRESULT CPqFlexItr::GetAttributeById(int32_t id, IFlexData** out)
{
    if (!attached_ || Code() != FlexFlexData)
        return CPqFlex::GetAttributeById(id, out);
    if (!out)
        return E_POINTER;
    const uint8_t* found = FlexFindItemEntry(DataPtr() + 4, id);
    return NewView(found ? static_cast<int32_t>(found - Base()) : -1, depth_ + 2, out);
}

// ---- header items ----

CPqFlexAttrItr::~CPqFlexAttrItr() { Detach(); }

HRESULT CPqFlexAttrItr::Init(CPqFlex* container)
{
    dataSeparate_ = false;
    index_ = 0;
    // This assignment makes container_ a view on the same entry, not a copy of it, so edits
    // relocate it as well.
    container_ = *container;
    return Reset();
}

int32_t CPqFlexAttrItr::NextItemEntry(int32_t item) const
{
    const uint8_t* b = container_.Base();
    // A tag below 0x2000 belongs to the descriptor and ends the header.
    for (uint16_t tag = LoadU16(b + item); tag >= 0x2000; tag = LoadU16(b + item)) {
        // Items of this form carry an entry 2 bytes behind the tag. The name item has the form
        // too, but it names the container and is passed over.
        if ((tag & 0xE000) == 0x4000 && tag != (0x4000 | FlexAttrName))
            return item + 2;
        item += FlexItemSize(b + item);
    }
    return -1;
}

void CPqFlexAttrItr::Show(int32_t entry)
{
    if (!attached_) {
        root_ = container_.root_;
        LinkView();
    }
    const uint8_t* b = Base();
    entry_ = entry;
    descriptor_ = static_cast<int32_t>(FlexDescriptorOf(b + entry) - b);
    data_ = static_cast<int32_t>(FlexDataOf(b + entry) - b);
    dataLength_ = entry + LoadI32(b + entry) - data_;
    dataSeparate_ = false;
    attached_ = true;
    depth_ = container_.depth_ + 1;
}

HRESULT CPqFlexAttrItr::Reset()
{
    const int32_t first = container_.Attached() ? NextItemEntry(container_.entry_ + 4) : -1;
    if (first < 0) {
        Detach();
        return E_FAIL;
    }
    Show(first);
    index_ = 0;
    return S_OK;
}

HRESULT CPqFlexAttrItr::Skip(int32_t n)
{
    // Items can be measured forwards only, so going back takes a Reset. The walk uses a local, so
    // running off the end leaves the current item shown.
    if (!attached_ || n < 0)
        return E_FAIL;
    int32_t entry = entry_;
    for (int32_t i = 0; i < n; ++i) {
        // The next item starts where this item's entry ends.
        entry = NextItemEntry(entry + LoadI32(Base() + entry));
        if (entry < 0)
            return E_FAIL;
    }
    Show(entry);
    index_ += n;
    return S_OK;
}
