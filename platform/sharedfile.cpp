#include "platform/sharedfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

struct PlatformFile {
    int fd;
};

namespace {

pthread_mutex_t descriptorLock = PTHREAD_MUTEX_INITIALIZER;
std::set<int*> descriptors;

void LockDescriptors() { pthread_mutex_lock(&descriptorLock); }
void UnlockDescriptors() { pthread_mutex_unlock(&descriptorLock); }

void DropDescriptorsInChild()
{
    for (int* fd : descriptors) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    descriptors.clear();
    UnlockDescriptors();
}

[[maybe_unused]] const int atforkRegistered = pthread_atfork(LockDescriptors, UnlockDescriptors, DropDescriptorsInChild);

bool Flock(int fd, int operation)
{
    for (;;) {
        if (flock(fd, operation) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

void RegisterLockedDescriptor(int* fd)
{
    LockDescriptors();
    descriptors.insert(fd);
    UnlockDescriptors();
}

void UnregisterLockedDescriptor(int* fd)
{
    LockDescriptors();
    descriptors.erase(fd);
    UnlockDescriptors();
}

namespace {

PlatformFile* OpenHolder(const char* path, int access, bool create, bool* created, int* error)
{
    *created = false;
    // A reader leaves the access time alone, which spares an inode update
    // on the first read of each file; only the owner may ask for that.
    bool noAccessTime = access == O_RDONLY;
    // A deleter may remove the file between our open and our lock; then the
    // path names another file, or none, and we start again.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        bool made = false;
        int fd = open(path, access | O_CLOEXEC | (noAccessTime ? O_NOATIME : 0));
        if (fd < 0 && errno == EPERM && noAccessTime) {
            noAccessTime = false;
            fd = open(path, access | O_CLOEXEC);
        }
        if (fd < 0 && errno == ENOENT && create) {
            fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST)
                continue;
            made = fd >= 0;
        }
        if (fd < 0) {
            *error = errno;
            return nullptr;
        }
        struct stat byHandle, byPath;
        if (!Flock(fd, LOCK_SH) || fstat(fd, &byHandle) != 0) {
            *error = errno;
            close(fd);
            return nullptr;
        }
        // A file that was deleted before the lock has no link left. Only
        // compaction renames a database's files, and it has the database to
        // itself: for a reader, which creates nothing, a file still linked
        // is the one at the path, and a second lookup of the path is spared.
        if (byHandle.st_nlink == 0 ||
            (access != O_RDONLY && (stat(path, &byPath) != 0 || !SameFile(byPath, byHandle)))) {
            close(fd);
            continue;
        }
        if (S_ISDIR(byHandle.st_mode)) {
            close(fd);
            *error = EISDIR;
            return nullptr;
        }
        auto* file = new PlatformFile{fd};
        RegisterLockedDescriptor(&file->fd);
        *created = made;
        return file;
    }
    *error = EAGAIN;
    return nullptr;
}

} // namespace

PlatformFile* OpenSharedFile(const char* path, bool create, bool* created, int* error)
{
    return OpenHolder(path, O_RDWR, create, created, error);
}

PlatformFile* OpenSharedFileForReading(const char* path, int* error)
{
    bool created = false;
    return OpenHolder(path, O_RDONLY, false, &created, error);
}

void CloseSharedFile(PlatformFile* file)
{
    if (!file)
        return;
    UnregisterLockedDescriptor(&file->fd);
    if (file->fd >= 0) {
        // Unlocked outright: a mapping that a child made by fork inherited
        // keeps the open file description alive after the close.
        Flock(file->fd, LOCK_UN);
        close(file->fd);
    }
    delete file;
}

int SharedFileDescriptor(const PlatformFile* file) { return file->fd; }

int OpenSecondHolder(const PlatformFile* file)
{
    // A new open file description of the same file, so that its lock is its
    // own and ends with it.
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    const int fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!Flock(fd, LOCK_SH)) {
        close(fd);
        return -1;
    }
    return fd;
}

void CloseSecondHolder(int fd)
{
    if (fd < 0)
        return;
    Flock(fd, LOCK_UN);
    close(fd);
}

int64_t SharedFileSize(const PlatformFile* file)
{
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return -1;
    return st.st_size;
}

bool ExtendSharedFile(PlatformFile* file, uint64_t size, int* error)
{
    const int64_t current = SharedFileSize(file);
    if (current < 0) {
        *error = errno;
        return false;
    }
    if (static_cast<uint64_t>(current) >= size)
        return true;
    // Allocated, not merely sized: a hole would take its blocks at the first
    // store through a mapping, which a full disk answers with SIGBUS (tmpfs
    // does so for every hole). glibc writes zeros where the file system
    // cannot allocate.
    int result;
    while ((result = posix_fallocate(file->fd, current, static_cast<off_t>(size - current))) == EINTR) {
    }
    if (result == 0)
        return true;
    // Whatever was taken goes back; the size is the old one again.
    while (ftruncate(file->fd, current) != 0 && errno == EINTR) {
    }
    *error = result;
    return false;
}

bool ReadSharedFile(PlatformFile* file, uint64_t offset, void* data, uint32_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = pread(file->fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint32_t>(n);
    }
    return true;
}

bool WriteSharedFile(PlatformFile* file, uint64_t offset, const void* data, uint32_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(file->fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint32_t>(n);
    }
    return true;
}

int64_t ReadSharedFileSpans(PlatformFile* file, uint64_t offset, const FileReadSpan* spans, uint32_t count)
{
    constexpr uint32_t kBatch = 64; // well under IOV_MAX, and on the stack
    iovec vec[kBatch];
    int64_t total = 0;
    uint32_t next = 0;     // the first span not yet read whole
    uint32_t skipped = 0;  // bytes of it read already
    while (next < count) {
        uint32_t n = 0;
        for (uint32_t i = next; i < count && n < kBatch; ++i, ++n) {
            const uint32_t from = i == next ? skipped : 0;
            vec[n].iov_base = static_cast<char*>(spans[i].data) + from;
            vec[n].iov_len = spans[i].size - from;
        }
        const ssize_t got = preadv(file->fd, vec, static_cast<int>(n), static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        total += got;
        // Past the spans read whole, into the one the read ended in.
        size_t left = static_cast<size_t>(got);
        while (next < count && left >= spans[next].size - skipped) {
            left -= spans[next].size - skipped;
            skipped = 0;
            ++next;
        }
        skipped += static_cast<uint32_t>(left);
        if (got == 0)
            break;
    }
    return total;
}

bool MakeFileReadWrite(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    return chmod(path, (st.st_mode & 07777) | S_IRUSR | S_IWUSR) == 0;
}

RemoveResult RemoveUnusedFile(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return RemoveResult::Missing;
        // Not readable, so nobody here can hold it open through this layer.
        if (unlink(path) == 0)
            return RemoveResult::Removed;
        return errno == ENOENT ? RemoveResult::Missing : RemoveResult::Failed;
    }
    RemoveResult result;
    if (!Flock(fd, LOCK_EX | LOCK_NB))
        result = errno == EWOULDBLOCK ? RemoveResult::InUse : RemoveResult::Failed;
    else if (unlink(path) == 0)
        result = RemoveResult::Removed;
    else
        result = errno == ENOENT ? RemoveResult::Missing : RemoveResult::Failed;
    close(fd);
    return result;
}

bool ResolveDirectory(const char* path, std::string* canonical)
{
    if (!path || !*path)
        return false;
    // "." and ".." fold by the text, as entering a path as the current
    // directory folds them on the system the library comes from.
    std::string full;
    if (path[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd)
            return false;
        full = cwd;
        std::free(cwd);
        full += '/';
    }
    full += path;
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= full.size()) {
        size_t next = full.find('/', pos);
        if (next == std::string::npos)
            next = full.size();
        const std::string part = full.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string folded;
    for (const std::string& part : parts)
        folded += "/" + part;
    if (folded.empty())
        folded = "/";
    char* resolved = realpath(folded.c_str(), nullptr);
    if (!resolved)
        return false;
    std::string result(resolved);
    std::free(resolved);
    struct stat st;
    if (stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(result.c_str(), X_OK) != 0)
        return false;
    *canonical = result;
    return true;
}
