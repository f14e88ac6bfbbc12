/*
 * Backs the COM services with the C heap and the kernel's random bytes. The BSTR functions share
 * one block layout (byte count, text, NUL), so they must change together. Strings take their
 * memory from malloc directly, so a replaced task allocator does not affect them.
 */
#include "platform/com.h"

#include <cstring>
#include <cstdlib>
#include <mutex>

#include "platform/random.h"

namespace {

struct MallocTaskAllocator final : ITaskAllocator {
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    void* Alloc(size_t size) override { return std::malloc(size ? size : 1); }
    void* Realloc(void* block, size_t size) override { return std::realloc(block, size ? size : 1); }
    void Free(void* block) override { std::free(block); }
};

MallocTaskAllocator defaultAllocator;
ITaskAllocator* currentAllocator = &defaultAllocator;

std::mutex guidSourceLock;
std::function<HRESULT(GUID*)> guidSource;

HRESULT KernelGuid(GUID* guid)
{
    // Data3 keeps its low 12 bits under version 4, so 0xABCD becomes 0x4BCD; the top two bits of
    // Data4[0] become binary 10, so 0xFF becomes 0xBF.
    uint8_t bytes[16];
    if (!KernelRandomBytes(bytes, sizeof bytes))
        return E_FAIL;
    std::memcpy(guid, bytes, sizeof bytes);
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
    return S_OK;
}

} // namespace

ITaskAllocator* GetTaskAllocator() { return currentAllocator; }

void SetTaskAllocator(ITaskAllocator* allocator) { currentAllocator = allocator ? allocator : &defaultAllocator; }

Com::BSTR Com::SysAllocStringLen(const WCHAR16* text, uint32_t length)
{
    const size_t bytes = static_cast<size_t>(length) * sizeof(WCHAR16);
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(WCHAR16)));
    if (!block)
        return nullptr;
    const uint32_t count = static_cast<uint32_t>(bytes);
    std::memcpy(block, &count, sizeof count);
    auto* chars = reinterpret_cast<WCHAR16*>(block + sizeof(uint32_t));
    if (text)
        std::memcpy(chars, text, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[length] = 0;
    return chars;
}

void Com::SysFreeString(Com::BSTR text)
{
    // The allocation starts at the count, ahead of the pointer callers hold.
    if (text)
        std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

uint32_t Com::SysStringLen(Com::BSTR text)
{
    if (!text)
        return 0;
    uint32_t count;
    std::memcpy(&count, reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t), sizeof count);
    return count / sizeof(WCHAR16);
}

HRESULT Com::CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    std::function<HRESULT(GUID*)> source;
    {
        // The source is copied under the lock and called outside it, so it may itself call
        // SetGuidSource without deadlock.
        std::lock_guard<std::mutex> lock(guidSourceLock);
        source = guidSource;
    }
    return source ? source(guid) : KernelGuid(guid);
}

void SetGuidSource(std::function<HRESULT(GUID*)> source)
{
    std::lock_guard<std::mutex> lock(guidSourceLock);
    guidSource = std::move(source);
}
