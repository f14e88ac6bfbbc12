#include "platform/sharedfile.h"

#include <vector>

#include "platform/winapi_win32.h"

// Windows refuses to delete a file that any handle holds open without
// FILE_SHARE_DELETE, and a file with a mapping, so the holders need no locks
// of their own.
struct PlatformFile {
    HANDLE handle;
};

namespace {

int AsInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

bool SeekTo(HANDLE h, uint64_t offset)
{
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// The offset rides in an OVERLAPPED, so threads sharing the handle never
// race over a file position.
OVERLAPPED At(uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

} // namespace

void RegisterLockedDescriptor(int*) {}
void UnregisterLockedDescriptor(int*) {}

PlatformFile* OpenSharedFile(const char* path, bool create, bool* created, int* error)
{
    *created = false;
    const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return nullptr;
    }
    // OPEN_ALWAYS reports a file that was there already.
    *created = create && GetLastError() != ERROR_ALREADY_EXISTS;
    return new PlatformFile{h};
}

PlatformFile* OpenSharedFileForReading(const char* path, int* error)
{
    const HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return nullptr;
    }
    return new PlatformFile{h};
}

void CloseSharedFile(PlatformFile* file)
{
    if (!file)
        return;
    CloseHandle(file->handle);
    delete file;
}

int SharedFileDescriptor(const PlatformFile* file) { return AsInt(file->handle); }

int OpenSecondHolder(const PlatformFile* file)
{
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), file->handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return -1;
    return AsInt(copy);
}

void CloseSecondHolder(int fd)
{
    if (fd >= 0)
        CloseHandle(AsHandle(fd));
}

int64_t SharedFileSize(const PlatformFile* file)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file->handle, &size))
        return -1;
    return size.QuadPart;
}

bool ExtendSharedFile(PlatformFile* file, uint64_t size, int* error)
{
    const int64_t now = SharedFileSize(file);
    if (now < 0) {
        *error = LastErrno();
        return false;
    }
    if (static_cast<uint64_t>(now) >= size)
        return true;
    // The file system allocates the clusters of a file that is not sparse
    // as its end moves, or refuses with ERROR_DISK_FULL.
    if (SeekTo(file->handle, size) && SetEndOfFile(file->handle))
        return true;
    *error = LastErrno();
    return false;
}

bool ReadSharedFile(PlatformFile* file, uint64_t offset, void* data, uint32_t size)
{
    OVERLAPPED at = At(offset);
    DWORD done = 0;
    return ReadFile(file->handle, data, size, &done, &at) && done == size;
}

bool WriteSharedFile(PlatformFile* file, uint64_t offset, const void* data, uint32_t size)
{
    OVERLAPPED at = At(offset);
    DWORD done = 0;
    return WriteFile(file->handle, data, size, &done, &at) && done == size;
}

int64_t ReadSharedFileSpans(PlatformFile* file, uint64_t offset, const FileReadSpan* spans, uint32_t count)
{
    // The cache manager keeps a read at an offset coherent with the views
    // of the same file.
    int64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t done = 0;
        while (done < spans[i].size) {
            OVERLAPPED at = At(offset + static_cast<uint64_t>(total));
            DWORD got = 0;
            if (!ReadFile(file->handle, static_cast<char*>(spans[i].data) + done, spans[i].size - done, &got, &at)) {
                if (GetLastError() == ERROR_HANDLE_EOF)
                    return total;
                return -1;
            }
            if (got == 0)
                return total;
            done += got;
            total += got;
        }
    }
    return total;
}

bool MakeFileReadWrite(const char* path)
{
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

RemoveResult RemoveUnusedFile(const char* path)
{
    if (DeleteFileA(path))
        return RemoveResult::Removed;
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return RemoveResult::Missing;
    case ERROR_SHARING_VIOLATION:
        return RemoveResult::InUse;
    case ERROR_ACCESS_DENIED: {
        // A file whose mapping outlives its handles is refused this way too;
        // a read-only file or a folder is not in use.
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
            return RemoveResult::InUse;
        return RemoveResult::Failed;
    }
    default:
        return RemoveResult::Failed;
    }
}

bool ResolveDirectory(const char* path, std::string* canonical)
{
    if (!path || !*path)
        return false;
    // GetFullPathNameA resolves against the current directory (of the drive)
    // and folds "." and ".." by the text, as entering the folder would.
    char buffer[MAX_PATH];
    char* name = nullptr;
    const DWORD length = GetFullPathNameA(path, sizeof buffer, buffer, &name);
    if (length == 0 || length >= sizeof buffer)
        return false;
    std::string full(buffer, length);
    // No trailing separator, except at a drive's root ("c:\").
    while (full.size() > 3 && (full.back() == '\\' || full.back() == '/'))
        full.pop_back();
    const DWORD attributes = GetFileAttributesA(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    // The file system ignores letter case: one folder has one canonical name,
    // and its kernel-object names (no backslash but the "Global\" prefix's)
    // take the slashes.
    CharLowerBuffA(full.data(), static_cast<DWORD>(full.size()));
    for (char& c : full)
        if (c == '\\')
            c = '/';
    *canonical = full;
    return true;
}
