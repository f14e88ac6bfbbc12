// The facts of the operating system that decide the kernel-object name prefix
// and the mutex's access settings. The decisions are pure functions of these
// facts; tests replace the provider. Windows reports its own (GetVersionExA,
// the registry's "ProductSuite" below version 5, VerifyVersionInfoA's suite
// test at version x.0); Linux is of neither Windows family.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorvel/com.h"

// Windows' headers, which quorvel/com.h brings there, define the platform ids
// with these values.
#ifndef VER_PLATFORM_WIN32_NT
inline constexpr uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;
#endif
// This platform: neither Windows family.
inline constexpr uint32_t kPlatformPosix = 0x100;

struct OsFacts {
    bool versionKnown = true;                // the version query succeeded
    uint32_t platformId = kPlatformPosix;
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    // The registry value "ProductSuite" (first string), when it could be read.
    std::optional<std::string> productSuite;
    // The answer of the suite test (VER_SUITE_TERMINAL), when its functions exist.
    std::optional<bool> terminalSuite;
};

OsFacts CurrentOsFacts();
// An empty function restores this machine's facts.
void SetOsFactsProvider(std::function<OsFacts()> provider);
