/*
 * Answers with the installed provider's facts, or else queries Windows anew on each call.
 * MachineFacts asks for the version first, and that decides which further query runs, if any: the
 * registry value or the suite test. A fact that was not asked for or could not be obtained stays
 * empty.
 */
#include "platform/osfacts.h"

#include <cstring>
#include <mutex>

#include "platform/winapi_win32.h"

namespace {

std::mutex providerLock;
std::function<OsFacts()> provider;

std::optional<std::string> ProductSuite()
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return std::nullopt;
    char value[256] = {};
    // One byte is held back so that the zeroed buffer ends in a null even if the stored value has
    // none. A value over 255 bytes makes the query fail and gives an empty result.
    DWORD size = sizeof value - 1;
    const LONG result = RegQueryValueExA(key, "ProductSuite", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(value);  // the first string of the list
}

std::optional<bool> TerminalSuite()
{
    using SetConditionMask = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
    using VerifyVersion = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORDLONG);
    // Both functions are looked up at run time, so a system without them gives an empty answer
    // instead of failing to load the program.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    if (!ntdll || !kernel)
        return std::nullopt;
    const auto setMask = reinterpret_cast<SetConditionMask>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "VerSetConditionMask")));
    const auto verify =
        reinterpret_cast<VerifyVersion>(reinterpret_cast<void*>(GetProcAddress(kernel, "VerifyVersionInfoA")));
    if (!setMask || !verify)
        return std::nullopt;
    OSVERSIONINFOEXA info;
    static_assert(sizeof info == 156);
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    info.wSuiteMask = VER_SUITE_TERMINAL;
    const ULONGLONG mask = setMask(0, VER_SUITENAME, VER_AND);
    return verify(&info, VER_SUITENAME, mask) != 0;
}

OsFacts MachineFacts()
{
    OsFacts facts;
    OSVERSIONINFOA version;
    static_assert(sizeof version == 148);
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version)) {
        // The other fields keep their defaults, so platformId stays kPlatformPosix.
        facts.versionKnown = false;
        return facts;
    }
    facts.platformId = version.dwPlatformId;
    facts.majorVersion = version.dwMajorVersion;
    facts.minorVersion = version.dwMinorVersion;
    if (facts.platformId == VER_PLATFORM_WIN32_NT) {
        // Version 4.0 reads the registry, 5.0 and 6.0 run the suite test, and 5.1 leaves both
        // facts empty.
        if (facts.majorVersion < 5)
            facts.productSuite = ProductSuite();
        else if (facts.minorVersion == 0)
            facts.terminalSuite = TerminalSuite();
    }
    return facts;
}

} // namespace

OsFacts CurrentOsFacts()
{
    std::function<OsFacts()> p;
    {
        // The lock covers only the copy; the provider or the system queries run after it is
        // released.
        std::lock_guard<std::mutex> lock(providerLock);
        p = provider;
    }
    return p ? p() : MachineFacts();
}

void SetOsFactsProvider(std::function<OsFacts()> p)
{
    std::lock_guard<std::mutex> lock(providerLock);
    provider = std::move(p);
}
