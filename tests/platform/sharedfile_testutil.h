// What the shared-file tests of both platforms open and measure files with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sharedfile.h"

inline PlatformFile* Open(const std::string& path, bool create = true)
{
    bool created;
    int error = 0;
    PlatformFile* f = OpenSharedFile(path.c_str(), create, &created, &error);
    EXPECT_NE(f, nullptr) << path << ": " << std::strerror(error);
    return f;
}

inline uintmax_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }
