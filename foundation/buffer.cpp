/*
 * Keeps bytes in a block from the task allocator and shares it among copies by a reference count.
 * Copying a buffer only raises the count; append first takes a private representation when the
 * count is above 1, then grows the block if it must, then adds the bytes. The last owner to let go
 * frees the block and its representation.
 */
#include "foundation/buffer.h"

#include <cstring>

#include "foundation/exception.h"
#include "foundation/refcount.h"
#include "platform/com.h"

namespace {

[[noreturn]] void OutOfMemory() { throw Exception("Buffer::append", E_OUTOFMEMORY); }

} // namespace

Buffer::Buffer(const Buffer& other) : rep_(other.rep_)
{
    if (rep_)
        LockedIncrement(&rep_->count);
}

Buffer& Buffer::operator=(const Buffer& other)
{
    // Two buffers on one representation, self-assignment included, need no work. Otherwise the new
    // one is counted before the old one is released.
    if (other.rep_ != rep_) {
        if (other.rep_)
            LockedIncrement(&other.rep_->count);
        releaseRepresentation(rep_);
        rep_ = other.rep_;
    }
    return *this;
}

Buffer::~Buffer() { releaseRepresentation(rep_); }

void Buffer::releaseRepresentation(Representation* rep)
{
    if (!rep || LockedDecrement(&rep->count) != 0)
        return;
    ITaskAllocator* allocator = GetTaskAllocator();
    if (rep->start)
        allocator->Free(rep->start);
    allocator->Free(rep);
}

const uint8_t* Buffer::data() const { return rep_ ? rep_->start : nullptr; }

uint32_t Buffer::size() const { return rep_ ? static_cast<uint32_t>(rep_->end - rep_->start) : 0; }

uint32_t Buffer::capacity() const { return rep_ ? rep_->capacity : 0; }

void Buffer::makePrivate()
{
    ITaskAllocator* allocator = GetTaskAllocator();
    const uint32_t used = size();
    auto* copy = static_cast<Representation*>(allocator->Alloc(sizeof(Representation)));
    if (!copy)
        OutOfMemory();
    copy->count = 1;
    copy->start = nullptr;
    copy->capacity = 0;
    copy->end = nullptr;
    if (used > 0) {
        copy->start = static_cast<uint8_t*>(allocator->Alloc(used));
        if (!copy->start) {
            allocator->Free(copy);
            OutOfMemory();
        }
        std::memcpy(copy->start, rep_->start, used);
        copy->capacity = used;
        copy->end = copy->start + used;
    }
    // The shared representation is given up after the copy is complete, so a failed allocation
    // above leaves the buffer unchanged.
    releaseRepresentation(rep_);
    rep_ = copy;
}

void Buffer::append(const void* src, uint32_t len)
{
    if (len == 0)
        return;
    ITaskAllocator* allocator = GetTaskAllocator();
    if (!rep_) {
        auto* rep = static_cast<Representation*>(allocator->Alloc(sizeof(Representation)));
        if (!rep)
            OutOfMemory();
        rep->count = 1;
        rep->start = nullptr;
        rep->capacity = 0;
        rep->end = nullptr;
        rep_ = rep;
    } else {
        int32_t count;
        {
            CriticalSectionLock lock(&refCountLock);
            count = rep_->count;
        }
        if (count > 1)
            makePrivate();
    }

    const uint32_t used = size();
    // Summed in 64 bits, since two 32-bit lengths can pass UINT32_MAX. makePrivate leaves capacity
    // equal to size, so a buffer that was shared grows here.
    if (static_cast<uint64_t>(used) + len > rep_->capacity) {
        const uint64_t newUsed = static_cast<uint64_t>(used) + len;
        if (newUsed > UINT32_MAX)
            OutOfMemory();
        // The spare room is a tenth of the new size but at least 128 bytes: 100 bytes reserve 228,
        // and 2000 reserve 2200.
        uint64_t capacity = newUsed + (newUsed / 10 > 128 ? newUsed / 10 : 128);
        if (capacity > UINT32_MAX)
            capacity = UINT32_MAX;
        // realloc leaves the old block in place when it fails.
        auto* start = static_cast<uint8_t*>(allocator->Realloc(rep_->start, static_cast<size_t>(capacity)));
        if (!start)
            OutOfMemory();
        // Realloc may have moved the block, so end is rebuilt from the new start.
        rep_->start = start;
        rep_->capacity = static_cast<uint32_t>(capacity);
        rep_->end = start + used;
    }
    std::memcpy(rep_->end, src, len);
    rep_->end += len;
}
