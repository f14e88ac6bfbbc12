// The growable byte block of an attribute container root: malloc'ed, grown to
// exactly the size asked, its capacity kept until it is resized to 0.
#pragma once

#include <cstdint>

#include "quorvel/com.h"

class CZkByteVector {
public:
    CZkByteVector() = default;
    ~CZkByteVector() { Free(); }
    CZkByteVector(const CZkByteVector&) = delete;
    CZkByteVector& operator=(const CZkByteVector&) = delete;

    // E_INVALIDARG for n < 0, E_OUTOFMEMORY when growth fails; unchanged then.
    // Bytes beyond the old size are not initialised.
    HRESULT Resize(int32_t n);
    // n not below the size: raises the capacity, keeping the size.
    HRESULT Reserve(int32_t n);
    void Free();

    int32_t Size() const { return size_; }
    int32_t Capacity() const { return capacity_; }
    uint8_t* Bytes() { return bytes_; }
    const uint8_t* Bytes() const { return bytes_; }

private:
    int32_t size_ = 0;
    int32_t capacity_ = 0;
    uint8_t* bytes_ = nullptr;
};
