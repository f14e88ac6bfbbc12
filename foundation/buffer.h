// Buffer: the growable byte buffer the library serialises into. Copies share
// one representation until one of them appends.
#pragma once

#include <cstdint>

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer& other);
    Buffer& operator=(const Buffer& other);
    ~Buffer();

    // Null while the buffer has never held a byte.
    const uint8_t* data() const;
    uint32_t size() const;
    uint32_t capacity() const;

    // Raises Exception E_OUTOFMEMORY when the task allocator fails; the
    // buffer then keeps the bytes it had. src never lies inside this buffer.
    void append(const void* src, uint32_t len);

private:
    // Allocated from the task allocator.
    struct Representation {
        int32_t count;
        uint8_t* start;
        uint32_t capacity;
        uint8_t* end;
    };

    static void releaseRepresentation(Representation* rep);
    void makePrivate();

    Representation* rep_ = nullptr;
};
