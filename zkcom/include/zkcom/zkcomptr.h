// Smart pointers for the library's reference-counted interfaces, and the
// throwing face of the attribute container (IFlexDataPtr) that turns its
// result codes into Exception. Header-only; it raises foundation's Exception,
// so only code above foundation includes it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/astring.h"
#include "foundation/buffer.h"
#include "foundation/exception.h"
#include "foundation/stringlist.h"
#include "quorvel/flexdata.h"
#include "zkcom/zkcom.h"
#include "zkcom/zkstr.h"

// Holds one counted reference to an interface object and adds a layer for attribute containers
// whose calls raise Exception instead of returning failure codes. Copying a pointer adds a
// reference, moving passes it on, and destruction drops it. Container calls go through the checked
// arrow operator, so a null pointer raises before the interface is touched. Bulk reads share one
// path that asks for the element count, sizes a temporary vector and fills it, and only then hands
// the elements to the caller's output.
template <class T>
class InterfacePtr {
public:
    InterfacePtr() = default;
    // Adds a reference of its own, so the caller keeps the one it had. A pointer whose reference
    // should be handed over goes through Attach instead, or one count would be left over.
    InterfacePtr(T* p) : p_(p)
    {
        if (p_)
            p_->AddRef();
    }
    InterfacePtr(const InterfacePtr& other) : InterfacePtr(other.p_) {}
    InterfacePtr(InterfacePtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~InterfacePtr()
    {
        if (p_)
            p_->Release();
    }

    // The new pointer is counted before the old one is released, so assigning
    // the pointer already held keeps the object alive.
    InterfacePtr& operator=(T* p)
    {
        if (p)
            p->AddRef();
        // The member already holds the new pointer when the old object is released, so code run by
        // that release never sees the old pointer here.
        T* old = std::exchange(p_, p);
        if (old)
            old->Release();
        return *this;
    }
    InterfacePtr& operator=(const InterfacePtr& other) { return *this = other.p_; }
    InterfacePtr& operator=(InterfacePtr&& other) noexcept
    {
        if (this != &other) {
            // The source is emptied and its reference moves across without an AddRef; only the
            // reference held here before is released.
            T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            if (old)
                old->Release();
        }
        return *this;
    }

    // The held pointer must not be null: a violation is reported to the
    // assertion hook and raised as E_POINTER.
    T* operator->() const { return Checked(); }
    T& operator*() const { return *Checked(); }

    T* Get() const { return p_; }

    // The caller owns the reference added here. A null pointer is copied out as null with S_OK,
    // and whatever *out held before is overwritten without being released.
    HRESULT CopyTo(T** out) const
    {
        if (!out)
            return E_POINTER;
        *out = p_;
        if (p_)
            p_->AddRef();
        return S_OK;
    }

    // Takes over one reference the caller holds (an interface's out value).
    void Attach(T* p)
    {
        // No AddRef here. Attaching the pointer already held is still balanced: two references
        // were owned, one is released and one stays.
        T* old = std::exchange(p_, p);
        if (old)
            old->Release();
    }

    void Release()
    {
        if (T* old = std::exchange(p_, nullptr))
            old->Release();
    }

private:
    T* Checked() const
    {
        if (!p_) {
            (void)AssertFailed("zkcomptr", __LINE__);
            throw Exception("InterfacePtr::operator->", E_POINTER);
        }
        return p_;
    }

    T* p_ = nullptr;
};

// The methods are const because they change the object pointed to, not the pointer. The using
// declarations bring in the raw-pointer constructor and assignment, which this class would not
// otherwise offer.
class IFlexDataPtr : public InterfacePtr<IFlexData> {
public:
    using InterfacePtr<IFlexData>::InterfacePtr;
    using InterfacePtr<IFlexData>::operator=;

    // The attribute's view; an absent attribute raises QUORVEL_E_NOTFOUND.
    IFlexDataPtr GetAttribute(const char* name) const
    {
        CZkCStr key(name);
        IFlexData* p = nullptr;
        const HRESULT hr = (*this)->GetAttribute(&key, &p);
        IFlexDataPtr found;
        // Attached before the result is tested, so an object handed out along with S_FALSE is
        // released when the throw below unwinds.
        found.Attach(p);
        if (hr == S_OK)
            return found;
        // S_FALSE is a success code that FAILED would let through, so absence has to be mapped to
        // an error by hand.
        throw Exception("IFlexDataPtr::GetAttribute", hr == S_FALSE ? QUORVEL_E_NOTFOUND : hr);
    }

    HRESULT SetAttribute(const IZkStr& name, IFlexData* value) const
    {
        return Check((*this)->SetAttribute(const_cast<IZkStr*>(&name), value), "IFlexDataPtr::SetAttribute");
    }
    HRESULT SetAttribute(const char* name, IFlexData* value) const
    {
        const CZkCStr key(name);
        return SetAttribute(key, value);
    }

    int32_t GetBool() const
    {
        int32_t v = 0;
        Check((*this)->GetBool(&v), "IFlexDataPtr::GetBool");
        return v;
    }
    int32_t GetI32() const
    {
        int32_t v = 0;
        Check((*this)->GetI32(&v), "IFlexDataPtr::GetI32");
        return v;
    }
    uint64_t GetUI64() const
    {
        uint64_t v = 0;
        Check((*this)->GetUI64(&v), "IFlexDataPtr::GetUI64");
        return v;
    }
    double GetF64() const
    {
        double v = 0;
        Check((*this)->GetF64(&v), "IFlexDataPtr::GetF64");
        return v;
    }

    HRESULT SetFlexData(IFlexData* src) const { return Check((*this)->SetFlexData(src), "IFlexDataPtr::SetFlexData"); }
    HRESULT GetFlexData(IFlexData* dst) const { return Check((*this)->GetFlexData(dst), "IFlexDataPtr::GetFlexData"); }
    HRESULT Read(ISequentialStream* stream) const { return Check((*this)->Read(stream), "IFlexDataPtr::Read"); }
    HRESULT Write(ISequentialStream* stream) const { return Check((*this)->Write(stream), "IFlexDataPtr::Write"); }

    HRESULT SetScalarArray(int32_t code, int32_t ndims, const int32_t* dims, int32_t count, const void* data) const
    {
        return Check((*this)->SetScalarArray(code, ndims, dims, count, data, 0, 0), "IFlexDataPtr::SetScalarArray");
    }
    HRESULT GetScalarArray(int32_t wanted, int32_t bufferBytes, void* buffer) const
    {
        return Check((*this)->GetScalarArray(wanted, bufferBytes, buffer, 0, 0), "IFlexDataPtr::GetScalarArray");
    }

    // The strings as one StringList in a FlexU8 array.
    HRESULT SetStringArray(char** strings, int32_t count) const
    {
        Buffer list;
        SerializeStringList(const_cast<const char**>(strings), count, &list);
        // The array's length is the byte size of the serialised list, not the number of strings.
        const auto size = static_cast<int32_t>(list.size());
        const int32_t dims[1] = {size};
        try {
            return SetScalarArray(FlexU8, 1, dims, size, list.data());
        } catch (const Exception& e) {
            // Raises the same code again, but names this method as the context instead of
            // SetScalarArray.
            throw Exception("IFlexDataPtr::SetStringArray", e.code());
        }
    }

    // The vector readers append every element of the array (all dimensions),
    // converted to the wanted type; nothing when the read fails.
    void GetUInt32Vector(std::vector<uint32_t>& out) const { AppendElements(out, FlexU32, "IFlexDataPtr::GetUInt32Vector"); }
    void GetFloatVector(std::vector<float>& out) const { AppendElements(out, FlexF32, "IFlexDataPtr::GetFloatVector"); }
    void GetDoubleVector(std::vector<double>& out) const { AppendElements(out, FlexF64, "IFlexDataPtr::GetDoubleVector"); }

    void GetStringVector(std::vector<AString>& out) const
    {
        const std::vector<uint8_t> bytes = ReadElements<uint8_t>(FlexU8, "IFlexDataPtr::GetStringVector");
        const HRESULT hr = ParseStringList(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
        if (FAILED(hr))
            throw Exception("IFlexDataPtr::GetStringVector", hr);
    }

    void GetBuffer(Buffer& out) const
    {
        const std::vector<uint8_t> bytes = ReadElements<uint8_t>(FlexU8, "IFlexDataPtr::GetBuffer");
        // Appends to what the buffer already holds. An empty vector's data pointer may be null, so
        // it is not passed on.
        if (!bytes.empty())
            out.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

private:
    static HRESULT Check(HRESULT hr, const char* context)
    {
        // Only failure codes raise; S_FALSE goes back to the caller as a result.
        if (FAILED(hr))
            throw Exception(context, hr);
        return hr;
    }

    template <class E>
    std::vector<E> ReadElements(int32_t wanted, const char* context) const
    {
        // A zero or negative count gives an empty vector, yet GetScalarArray is still called with
        // a null buffer of 0 bytes, so its result code still decides the outcome.
        const int32_t n = (*this)->GetNumElements();
        std::vector<E> elements(static_cast<size_t>(n > 0 ? n : 0));
        const auto bytes = static_cast<int64_t>(elements.size()) * static_cast<int64_t>(sizeof(E));
        // The interface takes the buffer size as int32_t. For example, 268435456 doubles need
        // 2147483648 bytes, one more than INT32_MAX, and raise here instead of wrapping in the
        // cast below.
        if (bytes > INT32_MAX)
            throw Exception(context, E_OUTOFMEMORY);
        const HRESULT hr =
            (*this)->GetScalarArray(wanted, static_cast<int32_t>(bytes), elements.empty() ? nullptr : elements.data(), 0, 0);
        Check(hr, context);
        return elements;
    }

    template <class E>
    void AppendElements(std::vector<E>& out, int32_t wanted, const char* context) const
    {
        const std::vector<E> elements = ReadElements<E>(wanted, context);
        out.insert(out.end(), elements.begin(), elements.end());
    }
};
