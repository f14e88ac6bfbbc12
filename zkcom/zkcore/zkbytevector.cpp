/*
 * Manages a heap byte buffer in which size_ counts the bytes in use and capacity_ the bytes
 * allocated.
 */
#include "zkcom/zkbytevector.h"

#include <cstdlib>

#include "zkcom/zkcom.h"

HRESULT CZkByteVector::Resize(int32_t n)
{
    if (n < 0)
        return E_INVALIDARG;
    if (n == 0) {
        Free();
        return S_OK;
    }
    // Shrinking keeps the block: at capacity 100, Resize(40) changes only size_.
    if (n <= capacity_) {
        size_ = n;
        return S_OK;
    }
    void* grown = std::realloc(bytes_, static_cast<size_t>(n));
    if (!grown)
        return E_OUTOFMEMORY;
    bytes_ = static_cast<uint8_t*>(grown);
    capacity_ = n;
    size_ = n;
    return S_OK;
}

HRESULT CZkByteVector::Reserve(int32_t n)
{
    ZK_CHECK(n >= size_, "zkbytevector");
    if (n <= capacity_)
        return S_OK;
    const int32_t size = size_;
    const HRESULT hr = Resize(n);
    // Resize also moved size_ to n; reserving must leave it unchanged.
    if (SUCCEEDED(hr))
        size_ = size;
    return hr;
}

void CZkByteVector::Free()
{
    std::free(bytes_);
    bytes_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}
