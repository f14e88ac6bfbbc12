#include "database/sequentialstream.h"

#include <algorithm>
#include <cstring>

#include "foundation/exception.h"

HRESULT SequentialStream::QueryInterface(REFIID, void**) { return E_NOINTERFACE; }

HRESULT SequentialStream::Read(void* data, ULONG size, ULONG* read)
{
    const uint32_t n = std::min<uint32_t>(size, remaining());
    if (n == 0) {
        // A caller that loops until the count says nothing came must see 0,
        // not whatever its variable held.
        if (read)
            *read = 0;
        return S_FALSE;
    }
    std::memcpy(data, buffer_.data() + position_, n);
    position_ += n;
    if (read)
        *read = n;
    return S_OK;
}

HRESULT SequentialStream::Write(const void* data, ULONG size, ULONG* written)
{
    return InterfaceCall([&] {
        if (size != 0)
            buffer_.append(data, size);
        if (written)
            *written = size;
        return S_OK;
    });
}
