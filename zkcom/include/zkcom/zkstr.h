// Narrow strings across the library's interfaces: CZkStr owns its text,
// CZkCStr lends a caller's NUL-terminated text for the length of one call.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "quorvel/flexdata.h"

// Lives on the stack or in static storage only (heap allocation is refused at
// compile time), so its count is bookkeeping: reaching 0 frees nothing.
class CZkStr : public std::string, public IZkStr {
public:
    CZkStr() = default;
    explicit CZkStr(const char* text);
    explicit CZkStr(const IZkStr* other);
    ~CZkStr() = default;
    CZkStr(const CZkStr& other) : std::string(other) {}
    CZkStr& operator=(const CZkStr& other)
    {
        std::string::operator=(other);
        return *this;
    }

    static void* operator new(size_t) = delete;
    static void* operator new[](size_t) = delete;

    void Assign(const IZkStr* other);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;

    const char* QUORVEL_STDCALL Data() const override { return data(); }
    int32_t QUORVEL_STDCALL Size() const override { return static_cast<int32_t>(size()); }
    // std::string owns its characters alone, so writes reach this object only.
    char* QUORVEL_STDCALL WritableData() override { return data(); }
    HRESULT QUORVEL_STDCALL SetSize(int32_t n, int32_t flag) override;

    // At most n characters through tolower, stopping at a NUL in either text;
    // 0 when no difference was found.
    static int32_t CompareNoCase(const char* a, const char* b, int32_t n);

private:
    std::atomic<int32_t> count_{0};
};

// Owns nothing and counts nothing; the text must outlive the wrapper.
class CZkCStr : public IZkStr {
public:
    explicit CZkCStr(const char* text);

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void**) override { return E_FAIL; }
    ULONG QUORVEL_STDCALL AddRef() override { return 0; }
    ULONG QUORVEL_STDCALL Release() override { return 0; }

    const char* QUORVEL_STDCALL Data() const override { return text_; }
    int32_t QUORVEL_STDCALL Size() const override { return length_; }
    char* QUORVEL_STDCALL WritableData() override { return writable_; }
    HRESULT QUORVEL_STDCALL SetSize(int32_t n, int32_t flag) override;

private:
    const char* text_;
    char* writable_ = nullptr;
    int32_t length_;
    int32_t capacity_;
};
