// Files and folders: the low-level calls of the engine as a small portable
// API. Paths are narrow bytes passed to the system as they are; nothing is
// folded to one case here (Linux's file systems are case-sensitive,
// Windows' are not). On Windows files are opened by CreateFileA without
// FILE_SHARE_DELETE, so an open file cannot be deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/com.h"

// On Windows quorvel/com.h brings <windows.h>, which names the system's folder
// call RemoveDirectory as a macro; this header's means its own function.
#undef RemoveDirectory

// Why a path operation failed, as far as callers tell the cases apart.
enum class FileResult {
    Ok,
    NotFound,
    Exists,
    AccessDenied,
    NotEmpty,
    Failed,
};

enum class FileOpenMode {
    Read,       // existing file, read only
    ReadWrite,  // existing file, read and write
    Create,     // read and write; made empty-sized when missing, kept when present
};

enum class SeekFrom { Begin, Current, End };

// An open file; closed by its destructor. Offsets and sizes are 64-bit.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    FileResult open(const std::string& path, FileOpenMode mode);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Sequential transfer at the file position; the count moved, -1 on
    // failure. A read returns fewer bytes only at the end of the file.
    int64_t read(void* buffer, size_t count);
    int64_t write(const void* buffer, size_t count);
    // Transfer at an offset without moving the file position.
    int64_t readAt(uint64_t offset, void* buffer, size_t count);
    int64_t writeAt(uint64_t offset, const void* buffer, size_t count);
    // New position, -1 on failure.
    int64_t seek(int64_t offset, SeekFrom from);
    // -1 on failure.
    int64_t size() const;
    // Truncates or extends (with zero bytes) to size.
    bool resize(uint64_t size);
    // Whether the last write, writeAt or resize failed for want of room
    // (IsNoSpaceError).
    bool outOfSpace() const { return outOfSpace_; }
    // Puts what was written on the disk itself; false on failure.
    bool sync();

private:
    int fd_ = -1;
    bool outOfSpace_ = false;
};

struct DirectoryEntry {
    std::string name;
    uint64_t size;
    bool isDirectory;
};

// Whether an errno value of a failed write or extension means that there is
// no room: a full disk, and on Linux also a used-up quota or the process's
// limit of a file's size (RLIMIT_FSIZE, with SIGXFSZ ignored).
bool IsNoSpaceError(int error);

bool FileExists(const std::string& path);
// Whether path is absolute in the system's own form: from the root ("/...")
// here, a drive path ("C:...") or a network path ("\\host...") on Windows.
bool IsAbsolutePath(const std::string& path);
// -1 when the file cannot be examined.
int64_t FileSize(const std::string& path);
FileResult RemoveFile(const std::string& path);
FileResult MakeDirectory(const std::string& path);
// Only an empty folder is removed.
FileResult RemoveDirectory(const std::string& path);
// Fails with Exists when to is present: never replaces a file.
FileResult RenameNoReplace(const std::string& from, const std::string& to);
// Gives the file at existing a second name, to, in the same file system:
// Exists when to is present, NotFound when existing is missing, another
// failure where the file system has no such names.
FileResult LinkFile(const std::string& existing, const std::string& to);

// The entries of a folder whose names match pattern ('*' any run of
// characters, '?' one character, letter case significant), without "." and
// "..", in no particular order. Fails when the folder cannot be read.
FileResult ListDirectory(const std::string& directory, const std::string& pattern, std::vector<DirectoryEntry>* out);
bool MatchWildcard(const char* pattern, const char* name);
