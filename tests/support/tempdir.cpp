/*
 * Makes a randomly named folder below the system's temporary directory and removes it with its
 * contents at the end; also counts the entries under a path.
 */
#include "support/tempdir.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "platform/random.h"

TempDir::TempDir()
{
    // A new folder of a random name, made by this call alone (what mkdtemp
    // does, on every platform).
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint8_t bytes[6];
        if (!KernelRandomBytes(bytes, sizeof bytes))
            break;
        std::string name = "quorvel-test-";
        // 256 is a multiple of 32, so each of the 32 characters is equally likely.
        for (uint8_t b : bytes)
            name += "0123456789abcdefghijklmnopqrstuv"[b % 32];
        std::error_code error;
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = (base / name).string();
            return;
        }
        // False without an error means that the name is taken, which is worth another try; a real
        // error is not.
        if (error)
            break;
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir()
{
    // The overload with an error code reports a failed removal without throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

size_t EntriesBelow(const std::string& path)
{
    if (!std::filesystem::exists(path))
        return 0;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(path);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}
