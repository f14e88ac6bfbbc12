#include "platform/fileops.h"

#include "platform/winapi_win32.h"

namespace {

// The handle lives in the int of the interface: Win32 handles are 32 bits.
HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

// Chosen to agree with the POSIX mapping where callers care: a malformed name or a path that is no
// folder counts as NotFound, and a file held by someone else as AccessDenied.
FileResult FromWin32(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return FileResult::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return FileResult::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return FileResult::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_USER_MAPPED_FILE:
        return FileResult::AccessDenied;
    case ERROR_DIR_NOT_EMPTY:
        return FileResult::NotEmpty;
    default:
        return FileResult::Failed;
    }
}

// Call it directly after the failed call, while the thread's last error still belongs to that
// call.
FileResult LastResult() { return FromWin32(GetLastError()); }

// Synchronous handles: one call moves at most a DWORD of bytes.
constexpr size_t kMaxChunk = 1u << 30;

// Moves the file position and, if out is given, reports where it ended up. Offset 0 with
// FILE_CURRENT moves nothing and so just reads the position. On failure out is not written.
bool Position(HANDLE h, int64_t offset, DWORD method, int64_t* out)
{
    LARGE_INTEGER to;
    LARGE_INTEGER now;
    to.QuadPart = offset;
    if (!SetFilePointerEx(h, to, &now, method))
        return false;
    if (out)
        *out = now.QuadPart;
    return true;
}

} // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_), outOfSpace_(other.outOfSpace_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        outOfSpace_ = other.outOfSpace_;
        other.fd_ = -1;
    }
    return *this;
}

bool IsNoSpaceError(int error) { return error == ENOSPC || error == EFBIG; }

FileResult File::open(const std::string& path, FileOpenMode mode)
{
    // Closing first means that a failed open leaves the object closed.
    close();
    const DWORD access = mode == FileOpenMode::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // OPEN_ALWAYS creates a missing file but keeps the contents of an existing one. OPEN_EXISTING
    // fails when there is none.
    const DWORD disposition = mode == FileOpenMode::Create ? OPEN_ALWAYS : OPEN_EXISTING;
    // No FILE_SHARE_DELETE: a file open here cannot be deleted elsewhere.
    const HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // CreateFileA refuses a folder with "access denied", as the engine wants.
        return LastResult();
    }
    fd_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
    return FileResult::Ok;
}

void File::close()
{
    if (fd_ >= 0) {
        CloseHandle(AsHandle(fd_));
        fd_ = -1;
    }
}

int64_t File::read(void* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        DWORD n = 0;
        // A request of 2.5 GiB becomes calls of 1, 1 and 0.5 GiB, so the size always fits a DWORD.
        const DWORD want = static_cast<DWORD>(count - done < kMaxChunk ? count - done : kMaxChunk);
        if (!ReadFile(AsHandle(fd_), static_cast<char*>(buffer) + done, want, &n, nullptr))
            return -1;
        // Success with no bytes is how a synchronous read reports the end of the file; the bytes
        // gathered so far are returned.
        if (n == 0)
            break;
        done += n;
    }
    return static_cast<int64_t>(done);
}

int64_t File::write(const void* buffer, size_t count)
{
    outOfSpace_ = false;
    size_t done = 0;
    while (done < count) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(count - done < kMaxChunk ? count - done : kMaxChunk);
        if (!WriteFile(AsHandle(fd_), static_cast<const char*>(buffer) + done, want, &n, nullptr)) {
            outOfSpace_ = IsNoSpaceError(LastErrno());
            return -1;
        }
        if (n == 0)
            return -1;
        done += n;
    }
    return static_cast<int64_t>(done);
}

// ReadFile and WriteFile at an offset move the file position on a
// synchronous handle: put it back, as pread and pwrite leave it.
int64_t File::readAt(uint64_t offset, void* buffer, size_t count)
{
    int64_t saved;
    if (offset > static_cast<uint64_t>(INT64_MAX) || !Position(AsHandle(fd_), 0, FILE_CURRENT, &saved))
        return -1;
    // Stays -1 if the move to the offset fails. The saved position is restored in either case, and
    // the result is that of the read alone.
    int64_t done = -1;
    if (Position(AsHandle(fd_), static_cast<int64_t>(offset), FILE_BEGIN, nullptr))
        done = read(buffer, count);
    Position(AsHandle(fd_), saved, FILE_BEGIN, nullptr);
    return done;
}

int64_t File::writeAt(uint64_t offset, const void* buffer, size_t count)
{
    outOfSpace_ = false;
    int64_t saved;
    if (offset > static_cast<uint64_t>(INT64_MAX) || !Position(AsHandle(fd_), 0, FILE_CURRENT, &saved))
        return -1;
    int64_t done = -1;
    if (Position(AsHandle(fd_), static_cast<int64_t>(offset), FILE_BEGIN, nullptr))
        done = write(buffer, count);
    Position(AsHandle(fd_), saved, FILE_BEGIN, nullptr);
    return done;
}

int64_t File::seek(int64_t offset, SeekFrom from)
{
    const DWORD method = from == SeekFrom::Begin ? FILE_BEGIN : from == SeekFrom::Current ? FILE_CURRENT : FILE_END;
    int64_t at;
    // The closed check comes first, and at is used only after Position has filled it.
    return fd_ >= 0 && Position(AsHandle(fd_), offset, method, &at) ? at : -1;
}

int64_t File::size() const
{
    LARGE_INTEGER n;
    if (fd_ < 0 || !GetFileSizeEx(AsHandle(fd_), &n))
        return -1;
    return n.QuadPart;
}

bool File::resize(uint64_t size)
{
    outOfSpace_ = false;
    int64_t saved;
    if (fd_ < 0 || size > static_cast<uint64_t>(INT64_MAX) || !Position(AsHandle(fd_), 0, FILE_CURRENT, &saved))
        return false;
    const bool done = Position(AsHandle(fd_), static_cast<int64_t>(size), FILE_BEGIN, nullptr) &&
                      SetEndOfFile(AsHandle(fd_));
    if (!done)
        outOfSpace_ = IsNoSpaceError(LastErrno());
    Position(AsHandle(fd_), saved, FILE_BEGIN, nullptr);
    return done;
}

bool File::sync() { return fd_ >= 0 && FlushFileBuffers(AsHandle(fd_)); }

bool IsAbsolutePath(const std::string& path)
{
    // rfind with start 0 tests only the beginning of the path. "C:\data" and "\\host\share" pass;
    // "\data", which has no drive, does not.
    return (path.size() >= 2 && path[1] == ':') || path.rfind("\\\\", 0) == 0;
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int64_t FileSize(const std::string& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // The high half is widened before the shift, which would otherwise lose it: high 1 and low 5
    // give 4294967301.
    return static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
}

FileResult RemoveFile(const std::string& path)
{
    return DeleteFileA(path.c_str()) ? FileResult::Ok : LastResult();
}

FileResult MakeDirectory(const std::string& path)
{
    return CreateDirectoryA(path.c_str(), nullptr) ? FileResult::Ok : LastResult();
}

FileResult RemoveDirectory(const std::string& path)
{
    return RemoveDirectoryA(path.c_str()) ? FileResult::Ok : LastResult();
}

FileResult RenameNoReplace(const std::string& from, const std::string& to)
{
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
    return MoveFileExA(from.c_str(), to.c_str(), 0) ? FileResult::Ok : LastResult();
}

FileResult LinkFile(const std::string& existing, const std::string& to)
{
    return CreateHardLinkA(to.c_str(), existing.c_str(), nullptr) ? FileResult::Ok : LastResult();
}

FileResult ListDirectory(const std::string& directory, const std::string& pattern, std::vector<DirectoryEntry>* out)
{
    // Checked up front so that a missing folder reports its own error and a plain file gives
    // NotFound, before any search begins.
    const DWORD attributes = GetFileAttributesA(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return LastResult();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FileResult::NotFound;
    // Windows matches its own wildcards without regard to case and also
    // against short names: list everything and match here.
    WIN32_FIND_DATAA entry;
    const HANDLE find = FindFirstFileA((directory + "\\*").c_str(), &entry);
    std::vector<DirectoryEntry> found;
    if (find == INVALID_HANDLE_VALUE) {
        // Finding no file at all is an empty listing, not a failure.
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            return LastResult();
    } else {
        // FindFirstFileA has already delivered an entry, so the body runs before the first
        // FindNextFileA. A continue still goes on to that call.
        do {
            const std::string name = entry.cFileName;
            if (name == "." || name == ".." || !MatchWildcard(pattern.c_str(), name.c_str()))
                continue;
            const uint64_t size = static_cast<uint64_t>(entry.nFileSizeHigh) << 32 | entry.nFileSizeLow;
            found.push_back({name, size, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (FindNextFileA(find, &entry));
        // Taken before FindClose can replace it. ERROR_NO_MORE_FILES is the normal end; another
        // code means the listing is incomplete and is discarded.
        const DWORD error = GetLastError();
        FindClose(find);
        if (error != ERROR_NO_MORE_FILES)
            return FromWin32(error);
    }
    // Reached only with a full listing, which is added behind whatever out already contains.
    out->insert(out->end(), found.begin(), found.end());
    return FileResult::Ok;
}
