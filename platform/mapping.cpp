#include "platform/mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sharedfile.h"
#include "platform/namedobjects.h"
#include "platform/viewregistry.h"

// A finished mapping has either object or fd set, not both. The address of fd is registered, so
// the struct must not be copied or moved.
struct FileMapping {
    SharedObject* object = nullptr;  // paging-file mapping
    int fd = -1;                     // file mapping: a holder of its own, which keeps the file in use
    size_t size = 0;
    bool readOnly = false;
};

FileMapping* CreateNamedMapping(PlatformFile* file, const char* name, uint32_t size, bool* created, int* error)
{
    *created = false;
    auto* mapping = new FileMapping;
    if (!file) {
        // Zeroed by the creator through the object's fresh file.
        mapping->object = OpenSharedObject(name, KernelObjectKind::Memory, size, 0600, nullptr, nullptr, created, error);
        if (!mapping->object) {
            delete mapping;
            return nullptr;
        }
        mapping->size = SharedObjectSize(mapping->object);
        return mapping;
    }
    const int64_t current = SharedFileSize(file);
    if (current < 0) {
        *error = errno;
        delete mapping;
        return nullptr;
    }
    uint64_t length = size != 0 ? size : static_cast<uint64_t>(current);
    if (length == 0) {
        *error = EINVAL;
        delete mapping;
        return nullptr;
    }
    if (length > static_cast<uint64_t>(current) && !ExtendSharedFile(file, length, error)) {
        delete mapping;
        return nullptr;
    }
    mapping->fd = OpenSecondHolder(file);
    if (mapping->fd < 0) {
        *error = errno;
        delete mapping;
        return nullptr;
    }
    RegisterLockedDescriptor(&mapping->fd);
    mapping->size = static_cast<size_t>(length);
    *created = true;
    return mapping;
}

FileMapping* OpenReadOnlyFileMapping(const char* path, int* error)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat st;
    int locked = -1;
    // Waits while another holder has an exclusive lock, and starts again when a signal interrupts
    // the wait.
    while ((locked = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    // The size is read only once the lock is held. errno is reported for a failed lock alone; the
    // other refusals give EINVAL.
    if (locked != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        *error = locked != 0 ? errno : EINVAL;
        close(fd);
        return nullptr;
    }
    auto* mapping = new FileMapping;
    mapping->fd = fd;
    mapping->size = static_cast<size_t>(st.st_size);
    mapping->readOnly = true;
    RegisterLockedDescriptor(&mapping->fd);
    return mapping;
}

const void* MapReadOnlyView(FileMapping* mapping)
{
    if (!mapping || !mapping->readOnly || mapping->fd < 0)
        return nullptr;
    void* view = mmap(nullptr, mapping->size, PROT_READ, MAP_SHARED, mapping->fd, 0);
    // mmap reports failure with MAP_FAILED, which is not null, so it is translated for the
    // callers.
    if (view == MAP_FAILED)
        return nullptr;
    RecordView(view, mapping->size);
    return view;
}

size_t NamedMappingSize(const FileMapping* mapping) { return mapping->size; }

void* MapViewOfMapping(FileMapping* mapping)
{
    const int fd = mapping->object ? SharedObjectDescriptor(mapping->object) : mapping->fd;
    if (fd < 0 || mapping->readOnly)
        return nullptr;
    void* view = mmap(nullptr, mapping->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return nullptr;
    RecordView(view, mapping->size);
    return view;
}

bool UnmapViewOfMapping(void* view)
{
    size_t length;
    // The record goes before the memory does: once unmapped, the address may be given to a new
    // view, whose record would then be lost.
    if (!ForgetView(view, &length))
        return false;
    return munmap(view, length) == 0;
}

void CloseNamedMapping(FileMapping* mapping)
{
    if (!mapping)
        return;
    if (mapping->object)
        CloseSharedObject(mapping->object);
    // A paging-file mapping never registered its fd, so it skips this. For files, unregistering
    // comes first because a closed descriptor number can be reused at once.
    if (mapping->fd >= 0 || !mapping->object) {
        UnregisterLockedDescriptor(&mapping->fd);
        CloseSecondHolder(mapping->fd);
    }
    delete mapping;
}
