#include "platform/namedobjects.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

struct SharedObject {
    std::string folder;
    std::string path;
    KernelObjectKind kind;
    int fd = -1;
    void* address = nullptr;
    size_t size = 0;
    int handles = 0;
    bool inherited = false;  // copied into a child by fork: no longer this process's object
};

namespace {

// File names here stay below NAME_MAX with room for the folder marker.
constexpr size_t kComponentLength = 240;
constexpr int kOpenAttempts = 1000;

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::string, SharedObject*> table;

void LockTable() { pthread_mutex_lock(&tableLock); }
void UnlockTable() { pthread_mutex_unlock(&tableLock); }

// A child made by fork shares its parent's open file descriptions and with
// them the parent's flocks: were it to keep them, its closing would count the
// parent as gone. It drops them and opens its own objects afresh.
void ForgetObjectsInChild()
{
    for (auto& entry : table) {
        close(entry.second->fd);
        entry.second->fd = -1;
        entry.second->inherited = true;
    }
    table.clear();
    UnlockTable();
}

[[maybe_unused]] const int atforkRegistered = pthread_atfork(LockTable, UnlockTable, ForgetObjectsInChild);

std::map<std::string, SharedObject*>& Table() { return table; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder must be ours and writable by nobody else, or protected by the
// sticky bit (then each file is checked for its owner).
bool TrustedFolder(const std::string& folder, int* error)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        *error = errno;
        return false;
    }
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && !(st.st_mode & S_ISVTX)) ||
        (othersWrite && !(st.st_mode & S_ISVTX))) {
        *error = EACCES;
        return false;
    }
    return true;
}

// The folders between the runtime folder and the object's file.
std::vector<std::string> IntermediateFolders(const std::string& folder, const std::string& path)
{
    std::vector<std::string> folders;
    for (size_t pos = path.find('/', folder.size() + 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        folders.push_back(path.substr(0, pos));
    return folders;
}

bool TrustedFile(int fd, int* error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = EACCES;
        return false;
    }
    return true;
}

// The OFD lock on byte 0 orders the openers and closers of one object across
// processes; it is per open file description, so it also orders threads.
bool LockCreation(int fd, bool lock)
{
    struct flock l = {};
    l.l_type = lock ? F_WRLCK : F_UNLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    for (;;) {
        if (fcntl(fd, lock ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool Flock(int fd, int operation)
{
    for (;;) {
        if (flock(fd, operation) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Opens the object's file (creating it with its folders), checks it and takes
// the creation lock; -1 on failure, -2 when the caller should start again.
int OpenLockedFile(const std::string& folder, const std::string& path, uint32_t mode, int* error)
{
    for (const std::string& dir : IntermediateFolders(folder, path))
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = errno;
            return -1;
        }
    bool made = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // A closer removed the file or a folder on the way.
        if (errno == ENOENT)
            return -2;
        *error = errno;
        return -1;
    }
    if (made)
        fchmod(fd, mode);
    if (!TrustedFile(fd, error) || !LockCreation(fd, true)) {
        if (*error == 0)
            *error = errno;
        close(fd);
        return -1;
    }
    struct stat byPath, byHandle;
    if (stat(path.c_str(), &byPath) != 0 || fstat(fd, &byHandle) != 0 || !SameFile(byPath, byHandle)) {
        close(fd);
        return -2;
    }
    return fd;
}

void RemoveObjectFile(SharedObject* object)
{
    struct stat byPath, byHandle;
    if (stat(object->path.c_str(), &byPath) == 0 && fstat(object->fd, &byHandle) == 0 && SameFile(byPath, byHandle))
        unlink(object->path.c_str());
    std::vector<std::string> folders = IntermediateFolders(object->folder, object->path);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (rmdir(it->c_str()) != 0)
            break;
}

} // namespace

std::string KernelObjectFolder()
{
    const char* configured = std::getenv("QUORVEL_RUNTIME_DIR");
    if (configured && *configured)
        return configured;
    struct stat st;
    const char* base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    return std::string(base) + "/quorvel-" + std::to_string(geteuid());
}

std::string KernelObjectPath(const std::string& folder, const char* name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
    }
    // An empty name still needs a file name.
    if (escaped.empty())
        escaped = "%";
    std::string path = folder;
    size_t pos = 0;
    while (escaped.size() - pos > kComponentLength) {
        path += '/';
        path.append(escaped, pos, kComponentLength);
        path += '~';
        pos += kComponentLength;
    }
    path += '/';
    path.append(escaped, pos, std::string::npos);
    return path;
}

SharedObject* OpenSharedObject(const char* name, KernelObjectKind kind, size_t size, uint32_t mode,
                               SharedObjectInit init, SharedObjectCheck check, bool* created, int* error)
{
    *created = false;
    *error = 0;
    const std::string folder = KernelObjectFolder();
    const std::string path = KernelObjectPath(folder, name);

    LockTable();
    struct Unlock {
        ~Unlock() { UnlockTable(); }
    } unlock;
    auto found = Table().find(path);
    if (found != Table().end()) {
        if (found->second->kind != kind) {
            *error = EEXIST;
            return nullptr;
        }
        ++found->second->handles;
        return found->second;
    }
    if (!TrustedFolder(folder, error))
        return nullptr;

    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = OpenLockedFile(folder, path, mode, error);
        if (fd == -2)
            continue;
        if (fd < 0)
            return nullptr;
        auto fail = [&](int code) -> SharedObject* {
            *error = code;
            Flock(fd, LOCK_UN);
            LockCreation(fd, false);
            close(fd);
            return nullptr;
        };
        bool fresh;
        if (Flock(fd, LOCK_EX | LOCK_NB))
            fresh = true;
        else if (errno == EWOULDBLOCK)
            fresh = false;
        else
            return fail(errno);
        // Every process that has the object holds this shared lock.
        if (!Flock(fd, LOCK_SH))
            return fail(errno);
        struct stat st;
        if (fstat(fd, &st) != 0)
            return fail(errno);
        size_t length = static_cast<size_t>(st.st_size);
        if (fresh) {
            // Whatever a user that died left in the file is discarded.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
                return fail(errno);
            length = size;
        } else if (length < size) {
            if (ftruncate(fd, static_cast<off_t>(size)) != 0)
                return fail(errno);
            length = size;
        }
        void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (address == MAP_FAILED)
            return fail(errno);
        if (fresh && init) {
            init(address, length);
        } else if (!fresh && check && !check(address, length)) {
            munmap(address, length);
            return fail(EPROTO);
        }
        LockCreation(fd, false);

        auto* object = new SharedObject;
        object->folder = folder;
        object->path = path;
        object->kind = kind;
        object->fd = fd;
        object->address = address;
        object->size = length;
        object->handles = 1;
        Table()[path] = object;
        *created = fresh;
        return object;
    }
    *error = EAGAIN;
    return nullptr;
}

void* SharedObjectAddress(const SharedObject* object) { return object->address; }
size_t SharedObjectSize(const SharedObject* object) { return object->size; }
int SharedObjectDescriptor(const SharedObject* object) { return object->fd; }

void CloseSharedObject(SharedObject* object)
{
    if (!object)
        return;
    LockTable();
    struct Unlock {
        ~Unlock() { UnlockTable(); }
    } unlock;
    if (--object->handles > 0)
        return;
    if (!object->inherited) {
        auto found = Table().find(object->path);
        if (found != Table().end() && found->second == object)
            Table().erase(found);
    }
    if (object->fd >= 0) {
        LockCreation(object->fd, true);
        munmap(object->address, object->size);
        object->address = nullptr;
        if (Flock(object->fd, LOCK_EX | LOCK_NB))
            RemoveObjectFile(object);
        // Unlocked outright: a mapping that a child made by fork inherited
        // keeps the open file description, and with it its locks, alive
        // after the close.
        Flock(object->fd, LOCK_UN);
        LockCreation(object->fd, false);
        close(object->fd);
    } else if (object->address) {
        munmap(object->address, object->size);
    }
    delete object;
}
