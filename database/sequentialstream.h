// SequentialStream: the stream that carries an attribute set between the
// container (IFlexData::Read / Write) and the blob store. Made on the stack
// and not reference-counted: AddRef and Release count nothing.
#pragma once

#include <cstdint>

#include "foundation/buffer.h"
#include "quorvel/com.h"

class SequentialStream final : public ISequentialStream {
public:
    SequentialStream() = default;
    SequentialStream(const SequentialStream&) = delete;
    SequentialStream& operator=(const SequentialStream&) = delete;

    // Answers no identifier; out is left as it was.
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override { return 0; }
    ULONG QUORVEL_STDCALL Release() override { return 0; }
    // At most size bytes from the read position; S_FALSE, with 0 read, when
    // nothing is left. read may be null.
    HRESULT QUORVEL_STDCALL Read(void* data, ULONG size, ULONG* read) override;
    // Appends; E_OUTOFMEMORY when the buffer cannot grow. written may be null.
    HRESULT QUORVEL_STDCALL Write(const void* data, ULONG size, ULONG* written) override;

    const Buffer& buffer() const { return buffer_; }
    // Bytes not read yet.
    uint32_t remaining() const { return buffer_.size() - position_; }

private:
    Buffer buffer_;
    uint32_t position_ = 0;
};
