// Stand-ins a host would supply: a memory stream, byte and wide buffers, and
// a foreign IFlexData whose flattened form is whatever the test says.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flexbuild.h"
#include "zkcom/pqflex.h"
#include "zkcom/zkstr.h"

class MemoryStream : public ISequentialStream {
public:
    Bytes bytes;
    size_t position = 0;
    HRESULT failWith = S_OK;      // every call answers this failure
    size_t writeLimit = SIZE_MAX; // a short write reports success with fewer bytes
    size_t largestRead = 0;

    HRESULT QUORVEL_STDCALL QUORVEL_STDCALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG QUORVEL_STDCALL QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL QUORVEL_STDCALL Release() override { return 1; }
    HRESULT QUORVEL_STDCALL QUORVEL_STDCALL Read(void* data, ULONG size, ULONG* read) override
    {
        largestRead = std::max<size_t>(largestRead, size);
        if (FAILED(failWith))
            return failWith;
        const size_t n = std::min<size_t>(size, bytes.size() - position);
        if (n)
            std::memcpy(data, bytes.data() + position, n);
        position += n;
        *read = static_cast<uint32_t>(n);
        return n == size ? S_OK : S_FALSE;
    }
    HRESULT QUORVEL_STDCALL QUORVEL_STDCALL Write(const void* data, ULONG size, ULONG* written) override
    {
        if (FAILED(failWith))
            return failWith;
        const size_t n = std::min<size_t>(size, writeLimit);
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        *written = static_cast<uint32_t>(n);
        return S_OK;
    }
};

template <class T, class Base>
class VectorBuffer : public Base {
public:
    std::vector<T> units;
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG QUORVEL_STDCALL AddRef() override { return 1; }
    ULONG QUORVEL_STDCALL Release() override { return 1; }
    const T* QUORVEL_STDCALL Data() const override { return units.data(); }
    int32_t QUORVEL_STDCALL Size() const override { return static_cast<int32_t>(units.size()); }
    T* QUORVEL_STDCALL WritableData() override { return units.data(); }
    HRESULT QUORVEL_STDCALL SetSize(int32_t n, int32_t) override
    {
        units.resize(static_cast<size_t>(n));
        return S_OK;
    }
};
using TestBlob = VectorBuffer<unsigned char, IZkBlob>;
using TestWStr = VectorBuffer<WCHAR16, IZkWStr>;

// Not one of the library's containers, and flattens to the bytes it is given.
class ForeignFlex : public CPqFlex {
public:
    Bytes flattened;
    HRESULT QUORVEL_STDCALL QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override
    {
        // Only this id is refused; the others go to CPqFlex, so the object still works as an
        // IFlexData.
        if (iid == IID_CPqFlexPrivate) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        return CPqFlex::QueryInterface(iid, object);
    }
    HRESULT QUORVEL_STDCALL QUORVEL_STDCALL Flatten(IZkBlob* dst) override
    {
        // The destination is sized first because WritableData is only usable for the copy once
        // SetSize has succeeded.
        const HRESULT hr = dst->SetSize(static_cast<int32_t>(flattened.size()), 1);
        if (SUCCEEDED(hr))
            std::memcpy(dst->WritableData(), flattened.data(), flattened.size());
        return hr;
    }
};

// The flattened bytes of a container, through its own Write.
inline Bytes Written(IFlexData* f)
{
    // EXPECT is used since ASSERT cannot return from a function with a value; after a failure the
    // bytes written so far are returned.
    MemoryStream s;
    EXPECT_EQ(f->Write(&s), S_OK);
    return s.bytes;
}

inline std::string StringOf(IFlexData* f)
{
    // The text is copied into the returned std::string before the local string goes away.
    CZkStr s;
    EXPECT_EQ(f->GetString(&s), S_OK);
    return s;
}

// The name an attribute view carries under id 3.
inline std::string NameOf(IFlexData* attribute)
{
    // The name comes back as a separate object with its own reference, released only after its
    // text has been copied.
    IFlexData* name = nullptr;
    EXPECT_EQ(attribute->GetAttributeById(FlexAttrName, &name), S_OK);
    const std::string text = name ? StringOf(name) : "";
    if (name)
        name->Release();
    return text;
}

inline int32_t I32Of(IFlexData* f)
{
    // An unlikely starting value, so a failed read does not pass for a real result.
    int32_t v = -12345;
    EXPECT_EQ(f->GetI32(&v), S_OK);
    return v;
}
