/*
 * Implements file and folder operations over POSIX and Linux system calls. A File owns one
 * descriptor, with -1 meaning closed, and its transfers loop until the whole count is done, the
 * file ends or an error occurs. Opening and the folder functions turn errno into a FileResult,
 * while transfers return -1 and the writing calls also record whether space ran out. Because errno
 * carries the cause, it must be read or saved before any further system call.
 */
#include "platform/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

FileResult FromErrno(int error)
{
    switch (error) {
    case 0:
        return FileResult::Ok;
    case ENOENT:
    // ENOTDIR means that a path runs through something that is not a folder, so the name cannot
    // exist.
    case ENOTDIR:
        return FileResult::NotFound;
    case EEXIST:
        return FileResult::Exists;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
        return FileResult::AccessDenied;
    case ENOTEMPTY:
        return FileResult::NotEmpty;
    default:
        return FileResult::Failed;
    }
}

// Repeats a call that a signal cut short. Any other failure is returned with errno intact, so the
// caller can read it straight afterwards.
template <class Call>
auto RetryOnInterrupt(Call call)
{
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

} // namespace

File::~File() { close(); }

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which might by then belong to another file.
File::File(File&& other) noexcept : fd_(other.fd_), outOfSpace_(other.outOfSpace_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten, or it would leak. The
        // self-assignment test keeps this from closing the very file being moved.
        close();
        fd_ = other.fd_;
        outOfSpace_ = other.outOfSpace_;
        other.fd_ = -1;
    }
    return *this;
}

// A used-up quota and an exceeded file size limit count as lack of space, like a full disk.
bool IsNoSpaceError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

FileResult File::open(const std::string& path, FileOpenMode mode)
{
    // The previous file is given up first, so a failed open leaves the object closed.
    close();
    int flags = O_CLOEXEC;
    switch (mode) {
    case FileOpenMode::Read:
        flags |= O_RDONLY;
        break;
    case FileOpenMode::ReadWrite:
        flags |= O_RDWR;
        break;
    case FileOpenMode::Create:
        // Neither O_TRUNC nor O_EXCL is set: an existing file is opened with its contents kept.
        flags |= O_RDWR | O_CREAT;
        break;
    }
    const int fd = RetryOnInterrupt([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0)
        return FromErrno(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return FromErrno(error);
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder opens read-only on POSIX but is no file for the engine.
        ::close(fd);
        return FileResult::AccessDenied;
    }
    fd_ = fd;
    return FileResult::Ok;
}

void File::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int64_t File::read(void* buffer, size_t count)
{
    size_t done = 0;
    // A single read may return less than asked. With count 100 and 60 bytes left, one pass may add
    // 60, the next gets 0, and the result is 60: a short count means end of file, not an error.
    while (done < count) {
        const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, static_cast<char*>(buffer) + done, count - done); });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t File::write(const void* buffer, size_t count)
{
    outOfSpace_ = false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n =
            RetryOnInterrupt([&] { return ::write(fd_, static_cast<const char*>(buffer) + done, count - done); });
        if (n <= 0) {
            // errno is meaningful only after a negative result; a return of 0 leaves it stale.
            // Either way the answer is -1, even if earlier passes already wrote some bytes.
            outOfSpace_ = n < 0 && IsNoSpaceError(errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// pread leaves the file position alone, so this can be mixed with read and seek without disturbing
// them.
int64_t File::readAt(uint64_t offset, void* buffer, size_t count)
{
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return -1;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = RetryOnInterrupt([&] {
            return ::pread(fd_, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        });
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t File::writeAt(uint64_t offset, const void* buffer, size_t count)
{
    // Refused before outOfSpace_ is reset, so the flag still describes the previous write or
    // resize.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return -1;
    outOfSpace_ = false;
    size_t done = 0;
    while (done < count) {
        const ssize_t n = RetryOnInterrupt([&] {
            return ::pwrite(fd_, static_cast<const char*>(buffer) + done, count - done,
                            static_cast<off_t>(offset + done));
        });
        if (n <= 0) {
            outOfSpace_ = n < 0 && IsNoSpaceError(errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t File::seek(int64_t offset, SeekFrom from)
{
    const int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t File::size() const
{
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

bool File::resize(uint64_t size)
{
    outOfSpace_ = false;
    if (size > static_cast<uint64_t>(INT64_MAX))
        return false;
    // Growing fills the new range with zero bytes and shrinking drops the tail; the file position
    // does not move in either case.
    if (RetryOnInterrupt([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) == 0)
        return true;
    outOfSpace_ = IsNoSpaceError(errno);
    return false;
}

bool File::sync() { return fd_ >= 0 && RetryOnInterrupt([&] { return ::fsync(fd_); }) == 0; }

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// True for folders too, and false whenever stat fails, for instance when a parent folder may not
// be searched.
bool FileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

FileResult RemoveFile(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return FileResult::Ok;
    // unlink reports a folder as EISDIR (Linux) or EPERM; neither is a file.
    return errno == EISDIR ? FileResult::AccessDenied : FromErrno(errno);
}

FileResult MakeDirectory(const std::string& path)
{
    return ::mkdir(path.c_str(), 0777) == 0 ? FileResult::Ok : FromErrno(errno);
}

FileResult RemoveDirectory(const std::string& path)
{
    if (::rmdir(path.c_str()) == 0)
        return FileResult::Ok;
    // POSIX lets rmdir report a folder with entries as EEXIST or ENOTEMPTY; FromErrno alone would
    // turn the first into Exists.
    return errno == EEXIST ? FileResult::NotEmpty : FromErrno(errno);
}

FileResult RenameNoReplace(const std::string& from, const std::string& to)
{
    // The kernel checks the target and renames in one step, so no other process can create the
    // target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return FileResult::Ok;
    if (errno != EINVAL && errno != ENOSYS)
        return FromErrno(errno);
    // File systems without the flag: a hard link cannot replace its target
    // either. Folders cannot be linked, so they fail here.
    if (::link(from.c_str(), to.c_str()) != 0)
        return FromErrno(errno);
    // Until this succeeds the file has both names. If it fails, the new name is removed again so
    // that only the old one remains, and the first error is the one reported.
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return FromErrno(error);
    }
    return FileResult::Ok;
}

FileResult LinkFile(const std::string& existing, const std::string& to)
{
    return ::link(existing.c_str(), to.c_str()) == 0 ? FileResult::Ok : FromErrno(errno);
}

// Appends the matching entries to out, in the order readdir gives them. They are gathered in a
// local list first, so a listing that fails midway leaves out unchanged.
FileResult ListDirectory(const std::string& directory, const std::string& pattern, std::vector<DirectoryEntry>* out)
{
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return FromErrno(errno);
    const int dirFd = ::dirfd(dir);
    std::vector<DirectoryEntry> found;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) {
                const int error = errno;
                ::closedir(dir);
                return FromErrno(error);
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || !MatchWildcard(pattern.c_str(), name.c_str()))
            continue;
        struct stat st;
        // An entry removed between readdir and fstatat is simply gone.
        if (::fstatat(dirFd, entry->d_name, &st, 0) != 0)
            continue;
        // The flag 0 makes fstatat follow symbolic links, so size and folder mark are those of the
        // link's target.
        found.push_back({name, static_cast<uint64_t>(st.st_size), S_ISDIR(st.st_mode)});
    }
    ::closedir(dir);
    out->insert(out->end(), found.begin(), found.end());
    return FileResult::Ok;
}
