#include "platform/mapping.h"

#include "platform/sharedfile.h"
#include "platform/viewregistry.h"
#include "platform/winapi_win32.h"

// The kernel's named section: every process that opens the same name shares
// one, and "created" is what CreateFileMappingA's last error says.
struct FileMapping {
    HANDLE section = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;  // read-only mappings only: the file they keep open
    size_t size = 0;
    bool readOnly = false;
};

namespace {

// Views cover the whole section: a section another holder made may end short
// of the size reported for it (see ExistingSectionSize), never past its view.
void* MapAndRecord(HANDLE section, DWORD access, size_t size)
{
    void* view = MapViewOfFile(section, access, 0, 0, 0);
    if (!view)
        return nullptr;
    RecordView(view, size);
    return view;
}

HANDLE FileHandle(PlatformFile* file)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(SharedFileDescriptor(file)));
}

// The size of a section another holder made: what a view of all of it
// covers (page-rounded), within the file it maps. A file grown since the
// section was made leaves bytes at the end of the last page that the view
// shows as zero.
size_t ExistingSectionSize(HANDLE section, PlatformFile* file)
{
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (!view)
        return 0;
    MEMORY_BASIC_INFORMATION info;
    size_t size = VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
    UnmapViewOfFile(view);
    if (file) {
        const int64_t fileSize = SharedFileSize(file);
        if (fileSize >= 0 && static_cast<uint64_t>(fileSize) < size)
            size = static_cast<size_t>(fileSize);
    }
    return size;
}

} // namespace

FileMapping* CreateNamedMapping(PlatformFile* file, const char* name, uint32_t size, bool* created, int* error)
{
    *created = false;
    const HANDLE source = file ? FileHandle(file) : INVALID_HANDLE_VALUE;
    // A size larger than the file extends it; 0 takes the whole file.
    const HANDLE section = CreateFileMappingA(source, nullptr, PAGE_READWRITE, 0, size, name);
    if (!section) {
        *error = LastErrno();
        return nullptr;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto* mapping = new FileMapping;
    mapping->section = section;
    if (!existed && size != 0) {
        mapping->size = size;
    } else if (!existed) {
        const int64_t fileSize = SharedFileSize(file);
        mapping->size = fileSize > 0 ? static_cast<size_t>(fileSize) : 0;
    } else if (!file && size != 0) {
        // Every opener of a paging-file record asks for its one size.
        mapping->size = size;
    } else {
        mapping->size = ExistingSectionSize(section, file);
    }
    if (mapping->size == 0) {
        *error = EINVAL;
        CloseNamedMapping(mapping);
        return nullptr;
    }
    *created = !existed;
    return mapping;
}

size_t NamedMappingSize(const FileMapping* mapping) { return mapping->size; }

void* MapViewOfMapping(FileMapping* mapping)
{
    if (!mapping || mapping->readOnly)
        return nullptr;
    return MapAndRecord(mapping->section, FILE_MAP_READ | FILE_MAP_WRITE, mapping->size);
}

bool UnmapViewOfMapping(void* view)
{
    size_t length;
    if (!ForgetView(view, &length))
        return false;
    return UnmapViewOfFile(view) != 0;
}

void CloseNamedMapping(FileMapping* mapping)
{
    if (!mapping)
        return;
    if (mapping->section)
        CloseHandle(mapping->section);
    if (mapping->file != INVALID_HANDLE_VALUE)
        CloseHandle(mapping->file);
    delete mapping;
}

FileMapping* OpenReadOnlyFileMapping(const char* path, int* error)
{
    // Held open without FILE_SHARE_DELETE while the mapping lives, so the
    // file counts as in use as one mapped for writing does.
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = LastErrno();
        return nullptr;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > static_cast<LONGLONG>(SIZE_MAX)) {
        *error = EINVAL;
        CloseHandle(file);
        return nullptr;
    }
    const HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!section) {
        *error = LastErrno();
        CloseHandle(file);
        return nullptr;
    }
    auto* mapping = new FileMapping;
    mapping->section = section;
    mapping->file = file;
    mapping->size = static_cast<size_t>(size.QuadPart);
    mapping->readOnly = true;
    return mapping;
}

const void* MapReadOnlyView(FileMapping* mapping)
{
    if (!mapping || !mapping->readOnly)
        return nullptr;
    return MapAndRecord(mapping->section, FILE_MAP_READ, mapping->size);
}
