#include "platform/namedmutex.h"

#include <mutex>
#include <vector>

#include "platform/winapi_win32.h"

// The kernel's named mutex: re-entrant per thread, shared by every handle of
// the name, and WAIT_ABANDONED when its owner died holding it.
struct NamedMutex {
    HANDLE handle;
};

namespace {

// The database mutex's descriptor: every authenticated user may wait on it
// and release it; the local system, the administrators and the creating
// account have full control. Built once per process and kept until unload.
struct MutexSecurity {
    SECURITY_DESCRIPTOR descriptor;
    std::vector<unsigned char> acl;
    bool built = false;
};

bool TokenUserSid(std::vector<unsigned char>* sid)
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<unsigned char> buffer(length);
    const bool ok = length != 0 && GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
    CloseHandle(token);
    if (!ok)
        return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid->assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + GetLengthSid(user));
    return true;
}

bool WellKnownSid(DWORD count, DWORD first, DWORD second, std::vector<unsigned char>* sid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID made = nullptr;
    if (!AllocateAndInitializeSid(&nt, static_cast<BYTE>(count), first, second, 0, 0, 0, 0, 0, 0, &made))
        return false;
    sid->assign(static_cast<unsigned char*>(made), static_cast<unsigned char*>(made) + GetLengthSid(made));
    FreeSid(made);
    return true;
}

bool Build(MutexSecurity* security)
{
    std::vector<unsigned char> users, system, admins, creator;
    if (!WellKnownSid(1, SECURITY_AUTHENTICATED_USER_RID, 0, &users) ||
        !WellKnownSid(1, SECURITY_LOCAL_SYSTEM_RID, 0, &system) ||
        !WellKnownSid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, &admins) || !TokenUserSid(&creator))
        return false;
    const std::vector<unsigned char>* sids[] = {&users, &system, &admins, &creator};
    DWORD size = sizeof(ACL);
    for (const auto* sid : sids)
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
    security->acl.assign(size, 0);
    auto* acl = reinterpret_cast<PACL>(security->acl.data());
    if (!InitializeAcl(acl, size, ACL_REVISION))
        return false;
    if (!AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE | MUTEX_MODIFY_STATE, users.data()))
        return false;
    for (const auto* sid : {&system, &admins, &creator})
        if (!AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, const_cast<unsigned char*>(sid->data())))
            return false;
    return InitializeSecurityDescriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&security->descriptor, TRUE, acl, FALSE);
}

// Null where the system has no object security (or the descriptor cannot be
// made): the mutex then gets the default security.
SECURITY_DESCRIPTOR* Descriptor()
{
    static MutexSecurity security;
    static std::once_flag once;
    std::call_once(once, [] { security.built = Build(&security); });
    return security.built ? &security.descriptor : nullptr;
}

} // namespace

// `fileMode` 0 asks for the default security; any other value for the
// descriptor above (the mode itself is the Linux emulation's).
NamedMutex* CreateNamedMutex(const char* name, uint32_t fileMode, int* error)
{
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), fileMode ? Descriptor() : nullptr, FALSE};
    HANDLE h = CreateMutexA(attributes.lpSecurityDescriptor ? &attributes : nullptr, FALSE, name);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) {
        // Made by another account, which leaves this one wait and release.
        h = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    }
    if (!h) {
        *error = LastErrno();
        return nullptr;
    }
    return new NamedMutex{h};
}

bool WaitNamedMutex(NamedMutex* mutex)
{
    const DWORD result = WaitForSingleObject(mutex->handle, INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

bool ReleaseNamedMutex(NamedMutex* mutex) { return ReleaseMutex(mutex->handle) != 0; }

void CloseNamedMutex(NamedMutex* mutex)
{
    if (!mutex)
        return;
    CloseHandle(mutex->handle);
    delete mutex;
}
