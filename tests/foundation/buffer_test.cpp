/*
 * Exercises a byte buffer whose copies share one block until one of them appends, and the string
 * lists that are serialized into it and parsed back. Blocks come from a replaceable task
 * allocator, which some tests swap for one that counts reallocations and fails on request.
 * Failures leave the code as exceptions, so the tests run such calls inside InterfaceCall and
 * compare HRESULTs, then check that the old contents survived.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/buffer.h"
#include "foundation/exception.h"
#include "foundation/stringlist.h"
#include "platform/com.h"

namespace {

// malloc-compatible, so blocks may be freed after the default is restored.
struct FailingAllocator final : ITaskAllocator {
    bool failAlloc = false;
    bool failRealloc = false;
    int reallocs = 0;
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested.
    void* Alloc(size_t size) override { return failAlloc ? nullptr : std::malloc(size ? size : 1); }
    void* Realloc(void* block, size_t size) override
    {
        ++reallocs;
        return failRealloc ? nullptr : std::realloc(block, size ? size : 1);
    }
    void Free(void* block) override { std::free(block); }
};

// Replaces the process-wide allocator for one scope and restores the default on exit. The
// allocator must be declared before the scope so that it is still alive while installed.
class AllocatorScope {
public:
    explicit AllocatorScope(ITaskAllocator* a) { SetTaskAllocator(a); }
    ~AllocatorScope() { SetTaskAllocator(nullptr); }
};

std::string Bytes(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

HRESULT AppendFails(Buffer& b, const char* text)
{
    return InterfaceCall([&] {
        b.append(text, static_cast<uint32_t>(std::strlen(text)));
        return S_OK;
    });
}

TEST(Buffer, EmptyHasNoRepresentation)
{
    Buffer b;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    b.append("x", 0);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    Buffer copy(b);
    EXPECT_EQ(copy.data(), nullptr);
}

TEST(Buffer, GrowthRule)
{
    FailingAllocator allocator;
    AllocatorScope scope(&allocator);
    Buffer b;
    b.append("12345", 5);
    // 133 is the 5 bytes plus 128 spare. The next append brings the size to exactly 133 and so
    // needs no reallocation, while growing to 2000 leaves a tenth spare, 2200.
    EXPECT_EQ(b.capacity(), 133u);
    EXPECT_EQ(allocator.reallocs, 1);

    // Fill to capacity without another reallocation, then grow to 2000 bytes.
    std::vector<uint8_t> fill(128, 0xAB);
    b.append(fill.data(), 128);
    EXPECT_EQ(b.capacity(), 133u);
    EXPECT_EQ(allocator.reallocs, 1);
    std::vector<uint8_t> more(2000 - 133, 0xCD);
    b.append(more.data(), static_cast<uint32_t>(more.size()));
    EXPECT_EQ(b.size(), 2000u);
    EXPECT_EQ(b.capacity(), 2200u);
    EXPECT_EQ(allocator.reallocs, 2);
    EXPECT_EQ(std::memcmp(b.data(), "12345", 5), 0);
    EXPECT_EQ(b.data()[132], 0xAB);
    EXPECT_EQ(b.data()[1999], 0xCD);
}

TEST(Buffer, CopiesShareUntilOneAppends)
{
    Buffer a;
    a.append("abc", 3);
    Buffer b(a);
    EXPECT_EQ(b.data(), a.data());
    b.append("de", 2);
    EXPECT_NE(b.data(), a.data());
    EXPECT_EQ(Bytes(a), "abc");
    EXPECT_EQ(Bytes(b), "abcde");

    Buffer c;
    c = a;
    EXPECT_EQ(c.data(), a.data());
    // This time the original appends while c shares its block, so it is the original that has to
    // move to a private copy.
    a.append("X", 1);
    EXPECT_EQ(Bytes(a), "abcX");
    EXPECT_EQ(Bytes(c), "abc");
    // Self-assignment must not drop the block before taking it again.
    c = c;
    EXPECT_EQ(Bytes(c), "abc");
    c = Buffer();
    EXPECT_EQ(c.data(), nullptr);
}

TEST(Buffer, FailedAllocationKeepsOldBytes)
{
    FailingAllocator allocator;
    AllocatorScope scope(&allocator);

    Buffer fresh;
    allocator.failAlloc = true;
    EXPECT_EQ(AppendFails(fresh, "a"), E_OUTOFMEMORY);
    EXPECT_EQ(fresh.size(), 0u);
    allocator.failAlloc = false;

    Buffer b;
    b.append("abc", 3);
    const uint8_t* before = b.data();
    std::vector<uint8_t> big(500, 1);
    // With 3 bytes held and 128 spare, 500 more cannot fit, so the append has to call Realloc. A
    // failed realloc leaves the old block valid, hence the unchanged pointer and contents below.
    allocator.failRealloc = true;
    EXPECT_EQ(InterfaceCall([&] {
                  b.append(big.data(), 500);
                  return S_OK;
              }),
              E_OUTOFMEMORY);
    EXPECT_EQ(b.data(), before);
    EXPECT_EQ(Bytes(b), "abc");
    allocator.failRealloc = false;

    // A shared buffer that cannot make its private copy leaves both intact.
    Buffer copy(b);
    // The block is shared, so this append needs a new block from Alloc rather than a Realloc.
    // After the failure the copy still shares with b, and the same append succeeds once memory is
    // available.
    allocator.failAlloc = true;
    EXPECT_EQ(AppendFails(copy, "d"), E_OUTOFMEMORY);
    allocator.failAlloc = false;
    EXPECT_EQ(copy.data(), b.data());
    EXPECT_EQ(Bytes(b), "abc");
    copy.append("d", 1);
    EXPECT_EQ(Bytes(copy), "abcd");
    EXPECT_EQ(Bytes(b), "abc");
}

TEST(StringList, SerializedBytes)
{
    const char* strings[] = {"ab", "", "c\0hidden"};
    Buffer b;
    SerializeStringList(strings, 2, &b);
    // The count and each length are 32-bit numbers, high byte first, and the strings carry no NUL:
    // 4 + (4 + 2) + (4 + 0) = 14 bytes.
    const std::string expected("\0\0\0\2\0\0\0\2ab\0\0\0\0", 14);
    EXPECT_EQ(Bytes(b), expected);

    Buffer empty;
    SerializeStringList(nullptr, 0, &empty);
    EXPECT_EQ(Bytes(empty), std::string(4, '\0'));

    // Bytes after the first NUL are not part of the string.
    Buffer cut;
    SerializeStringList(strings + 2, 1, &cut);
    EXPECT_EQ(Bytes(cut), std::string("\0\0\0\1\0\0\0\1c", 9));

    // A negative count would be stored as FF FF FF FF with no strings.
    for (const int32_t count : {-1, INT32_MIN}) {
        Buffer refused;
        refused.append("x", 1);
        const HRESULT hr = InterfaceCall([&] {
            SerializeStringList(strings, count, &refused);
            return S_OK;
        });
        EXPECT_EQ(hr, E_INVALIDARG) << count;
        // The count is checked before anything is appended, so what the buffer already held is
        // intact.
        EXPECT_EQ(Bytes(refused), "x");
    }
}

TEST(StringList, RoundTripAppendsToOut)
{
    const char* strings[] = {"Channel 1", "", "\xC3\xA9t\xC3\xA9"};
    Buffer b;
    SerializeStringList(strings, 3, &b);
    std::vector<AString> out{AString("kept")};
    ASSERT_EQ(ParseStringList(b.data(), b.size(), &out), S_OK);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(std::string(out[0].c_str()), "kept");
    EXPECT_EQ(std::string(out[1].c_str()), "Channel 1");
    EXPECT_TRUE(out[2].empty());
    EXPECT_EQ(std::string(out[3].c_str()), "\xC3\xA9t\xC3\xA9");

    std::vector<AString> none;
    ASSERT_EQ(ParseStringList("\0\0\0\0", 4, &none), S_OK);
    EXPECT_TRUE(none.empty());
}

TEST(StringList, InputThatRunsPastItsLengthFails)
{
    const std::string good("\0\0\0\2\0\0\0\2ab\0\0\0\0", 14);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // In the case cut to 12 bytes, "ab" has already been read when the second length turns out to
    // have two of its four bytes; out must still hold just "kept", so strings found before a
    // failure are not handed over. The split literal in "huge length" keeps the letters ab from
    // being read as part of the hex escape.
    const Case cases[] = {
        {"empty", std::string()},
        {"short count", std::string("\0\0\0", 3)},
        {"count without strings", std::string("\0\0\0\1", 4)},
        {"huge count", std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8)},
        {"length past end", std::string("\0\0\0\1\0\0\0\5abcd", 12)},
        {"huge length", std::string("\0\0\0\1\xFF\xFF\xFF\xFF" "ab", 10)},
        {"cut inside a length", good.substr(0, 12)},
        {"cut inside the bytes", good.substr(0, 9)},
    };
    for (const Case& c : cases) {
        std::vector<AString> out{AString("kept")};
        EXPECT_EQ(ParseStringList(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out), E_FAIL) << c.what;
        ASSERT_EQ(out.size(), 1u) << c.what;
    }
}

} // namespace
