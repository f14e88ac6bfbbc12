#include "zkcom/zkstr.h"

#include <cctype>
#include <cstring>
#include <new>

CZkStr::CZkStr(const char* text)
{
    if (text)
        assign(text);
}

CZkStr::CZkStr(const IZkStr* other) { Assign(other); }

void CZkStr::Assign(const IZkStr* other)
{
    if (!other || other->Size() <= 0) {
        clear();
        return;
    }
    assign(other->Data(), static_cast<size_t>(other->Size()));
}

HRESULT CZkStr::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IZkStr) {
        *object = static_cast<IZkStr*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOTIMPL;
}

ULONG CZkStr::AddRef() { return static_cast<uint32_t>(count_.fetch_add(1) + 1); }

ULONG CZkStr::Release() { return static_cast<uint32_t>(count_.fetch_sub(1) - 1); }

HRESULT CZkStr::SetSize(int32_t n, int32_t)
{
    if (n < 0)
        return E_INVALIDARG;
    try {
        // Growth pads with zero bytes, and an exception becomes an HRESULT instead of reaching the
        // caller.
        resize(static_cast<size_t>(n), '\0');
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return size() == static_cast<size_t>(n) ? S_OK : E_OUTOFMEMORY;
}

int32_t CZkStr::CompareNoCase(const char* a, const char* b, int32_t n)
{
    // Compares at most n characters: "abc" and "ABD" give 0 for n = 2 and -1 for n = 3.
    for (int32_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            break;
    }
    return 0;
}

// The text is not copied, so it must outlive this object.
CZkCStr::CZkCStr(const char* text)
    : text_(text ? text : ""), length_(static_cast<int32_t>(std::strlen(text_))), capacity_(length_ + 1)
{
}

HRESULT CZkCStr::SetSize(int32_t n, int32_t)
{
    // The terminator needs a slot too: with capacity_ 4, n may be at most 3.
    if (!writable_ || n < 0 || n >= capacity_)
        return E_FAIL;
    length_ = n;
    writable_[n] = '\0';
    return S_OK;
}
