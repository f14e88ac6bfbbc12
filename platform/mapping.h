// Named read-write mappings: of a file, or of the paging file. On Windows
// these are the kernel's named sections (mapping_win32.cpp): "created" comes
// from CreateFileMappingA's last error, and a name opened while another
// holder has it gives that holder's section. What follows is the Linux
// emulation.
//
// A paging-file mapping is a named shared object (platform/namedobjects.h):
// it exists while any process has it open, and "created" means that no other
// process (and no other handle of this process) had it; its bytes start zero.
//
// A file mapping is mmap(MAP_SHARED) of the file, so every process sees the
// same bytes at once, whatever the name. Each call maps the file anew at its
// size of that moment: a name that comes back (a generation number that
// wrapped) can never hand out an older, smaller mapping, and "created" is
// always true. A size larger than the file extends the file, its new bytes
// taken on the disk first (ExtendSharedFile), so that a full disk fails the
// call rather than a store into the view; size 0 means the whole file, and a
// file of 0 bytes then cannot be mapped. A view stays valid after another
// process grew the file, covering the bytes it had.
#pragma once

#include <cstddef>
#include <cstdint>

struct FileMapping;
struct PlatformFile;

// `file` null: the paging file. Null with an errno value in *error when no
// mapping can be had.
FileMapping* CreateNamedMapping(PlatformFile* file, const char* name, uint32_t size, bool* created, int* error);
size_t NamedMappingSize(const FileMapping* mapping);
// A writable view of the whole mapping; null on failure.
void* MapViewOfMapping(FileMapping* mapping);
// False for an address that is not a view.
bool UnmapViewOfMapping(void* view);
// The length of a view, 0 for an address that is not one.
size_t ViewLength(const void* view);
void CloseNamedMapping(FileMapping* mapping);

// A read-only mapping of the whole of an existing file, for readers: the file
// is opened for reading only (path used as it is) and held with a shared lock
// while the mapping lives, so that it counts as in use as a file mapping made
// above does. Null with an errno value in *error; an empty file cannot be
// mapped.
FileMapping* OpenReadOnlyFileMapping(const char* path, int* error);
// A view of such a mapping; null on failure. Unmapped by UnmapViewOfMapping,
// the mapping closed by CloseNamedMapping.
const void* MapReadOnlyView(FileMapping* mapping);
