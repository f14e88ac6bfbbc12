// Files that several holders keep open, as the pool files are.
//
// Windows refuses to delete a file that another handle holds open, and the
// library relies on that (the pool files of a database still open elsewhere
// must survive a rebuild or a deletion). The Windows backend
// (sharedfile_win32.cpp) opens files without FILE_SHARE_DELETE and has that
// for free; on Linux every holder of a file opened
// through OpenSharedFile keeps a shared flock on it, and RemoveUnusedFile
// first takes an exclusive non-blocking lock: failing that, the file is in
// use. A flock belongs to the open file description, so two holders in one
// process exclude a deletion just as two processes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PlatformFile;

// Opens an existing file for reading and writing; when it is missing and
// `create` is set, creates it (permission 0666 less the umask). *created says
// whether this call made it. Null with an errno value in *error on failure:
// ENOENT means missing (and not created).
PlatformFile* OpenSharedFile(const char* path, bool create, bool* created, int* error);
// Opens an existing file for reading only, a holder as OpenSharedFile's are:
// RemoveUnusedFile leaves it alone until CloseSharedFile. Null with an errno
// value in *error on failure.
PlatformFile* OpenSharedFileForReading(const char* path, int* error);
void CloseSharedFile(PlatformFile* file);
int SharedFileDescriptor(const PlatformFile* file);
// Another holder of the same file with a shared lock of its own (what a
// mapping keeps while it lives); -1 on failure. Closed by CloseSecondHolder.
int OpenSecondHolder(const PlatformFile* file);
void CloseSecondHolder(int fd);
// -1 on failure.
int64_t SharedFileSize(const PlatformFile* file);
// Makes the file at least size bytes long, the new bytes taken on the disk
// now (they read as zero), so that a store through a mapping of them never
// meets a full disk. On failure the file keeps its size and *error holds an
// errno value (see IsNoSpaceError in platform/fileops.h).
bool ExtendSharedFile(PlatformFile* file, uint64_t size, int* error);
bool ReadSharedFile(PlatformFile* file, uint64_t offset, void* data, uint32_t size);
bool WriteSharedFile(PlatformFile* file, uint64_t offset, const void* data, uint32_t size);

struct FileReadSpan {
    void* data;
    uint32_t size;
};
// Reads the bytes from offset on into the spans, one after the other (one
// system call on Linux for up to its limit of spans). The count read, short
// only at the end of the file; -1 on failure.
int64_t ReadSharedFileSpans(PlatformFile* file, uint64_t offset, const FileReadSpan* spans, uint32_t count);

// The twin of _chmod(path, read | write): adds the owner's read and write
// permission; false when that cannot be done (a missing file among others).
bool MakeFileReadWrite(const char* path);

enum class RemoveResult { Removed, Missing, InUse, Failed };
// Deletes the file unless some holder has it open through OpenSharedFile or
// a mapping (platform/mapping.h).
RemoveResult RemoveUnusedFile(const char* path);

// The canonical form of an existing directory, resolved against the current
// directory without changing it: absolute, "." and ".." folded by the text
// (so "missing/.." is fine), then symbolic links
// resolved, no trailing separator, letter case kept. On Windows: the full
// path (GetFullPathNameA) in lower case with "/" for every backslash, so that
// kernel-object names built from it hold no backslash; no trailing separator
// but a drive root's ("c:/"). False when the path does not name a directory
// that can be entered.
bool ResolveDirectory(const char* path, std::string* canonical);

// Descriptors that carry locks are dropped in a child made by fork, which
// would otherwise hold its parent's locks (platform/mapping.cpp registers its
// own). The registered int is set to -1 in the child.
void RegisterLockedDescriptor(int* fd);
void UnregisterLockedDescriptor(int* fd);
