// The access list the Windows backend gives a database's named mutex.
// Windows only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/namedmutex.h"
#include "platform/random.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>

namespace {

// The fresh name matters here because opening an existing mutex would leave that object's access
// list in place, and the test would then inspect a list it did not create.
std::string UniqueName()
{
    uint8_t bytes[8];
    EXPECT_TRUE(KernelRandomBytes(bytes, sizeof bytes));
    std::string name = "quorvel-test/";
    for (uint8_t b : bytes)
        name += "0123456789abcdef"[b & 15];
    return name + "/Mutex";
}

// Returns the binary form as an owned copy, or an empty vector if the conversion fails. The test
// checks for the empty case before it compares.
std::vector<unsigned char> Sid(const char* text)
{
    PSID sid = nullptr;
    // Well-known identifiers by their string form; the test's own helper.
    using Convert = BOOL(WINAPI*)(LPCSTR, PSID*);
    const auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("advapi32.dll"), "ConvertStringSidToSidA")));
    if (!convert || !convert(text, &sid))
        return {};
    // The system allocated the identifier, so its bytes are copied out before LocalFree releases
    // it.
    std::vector<unsigned char> bytes(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

std::vector<unsigned char> ProcessUser()
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD length = 0;
    // This first call passes no buffer and is expected to fail; it is made only to learn the
    // length that the second call needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<unsigned char> buffer(length);
    const BOOL ok = GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
    CloseHandle(token);
    if (!ok)
        return {};
    // The identifier lies inside the token buffer, which ends with this function, so its bytes are
    // copied and not the pointer.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    return std::vector<unsigned char>(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

TEST(Win32MutexSecurity, UsersWaitAndReleaseSystemAdministratorsAndCreatorControl)
{
    const std::string name = UniqueName();
    int error = 0;
    NamedMutex* mutex = CreateNamedMutex(name.c_str(), 0644, &error);
    ASSERT_NE(mutex, nullptr) << error;

    // READ_CONTROL is the right needed to read the access list, and the handle asks for nothing
    // more.
    const HANDLE reader = OpenMutexA(READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(reader, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null list would mean that there is no restriction at all, which differs from an empty list
    // that grants nothing.
    ASSERT_NE(dacl, nullptr);

    struct Expected {
        std::vector<unsigned char> sid;
        DWORD mask;
    };
    // Entries are compared by position, so this order is part of what is tested. Ordinary users
    // get just enough to wait and release; the other three get full control.
    const Expected expected[] = {
        {Sid("S-1-5-11"), SYNCHRONIZE | MUTEX_MODIFY_STATE},  // authenticated users
        {Sid("S-1-5-18"), MUTEX_ALL_ACCESS},                   // local system
        {Sid("S-1-5-32-544"), MUTEX_ALL_ACCESS},               // administrators
        {ProcessUser(), MUTEX_ALL_ACCESS},                     // the creating account
    };
    // The count is fatal because the loop uses the same index into the expected array, which has 4
    // elements.
    ASSERT_EQ(dacl->AceCount, 4);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &entry));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(ace->Mask, expected[i].mask) << i;
        // The identifier is stored in place at the end of the entry, and SidStart is merely its
        // first part, hence the address and not the value.
        PSID sid = &ace->SidStart;
        ASSERT_FALSE(expected[i].sid.empty()) << i;
        EXPECT_TRUE(EqualSid(sid, const_cast<unsigned char*>(expected[i].sid.data()))) << i;
    }
    // The list points into this descriptor, so the descriptor is freed only after the loop and the
    // list is not freed separately.
    LocalFree(descriptor);
    CloseHandle(reader);
    CloseNamedMutex(mutex);
}

} // namespace
