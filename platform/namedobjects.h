// Named kernel objects of the machine (the named mutex and paging-file
// mappings), emulated by files in one runtime folder. Linux only: Windows
// has the objects themselves.
//
// Every object is one file, named by a one-to-one escape of the object name.
// Each process maps it once and shares that mapping among all its handles of
// the name (a process-wide table counted by handle), as Windows hands out
// handles to one object. Liveness across processes is a shared flock held by
// every process that has the object open:
//   - opening takes an OFD write lock on byte 0 (which orders openers and
//     closers of the name) and then tries an exclusive flock: when it gets
//     one, no other process has the object, so the object is "created" anew
//     (zeroed and initialised) whatever the file held before, including what
//     a user that died without closing left there; the lock is then turned
//     into a shared one;
//   - closing the last handle of the process takes the same OFD lock and,
//     when an exclusive flock succeeds, removes the file: nothing stays in
//     the folder once the last user has gone;
//   - an opener whose file was removed between its open and its lock (the
//     path names another inode, or none) starts again.
// Files are created exclusively by their owner and never group- or
// world-writable; a file of another user, a symbolic link, or a file others
// may write is not trusted and not opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// $QUORVEL_RUNTIME_DIR when set, else /dev/shm/quorvel-<uid> (/tmp/quorvel-<uid>
// without /dev/shm). Read at every open, so each test can set its own.
std::string KernelObjectFolder();

// The file of an object name below the folder: bytes other than letters,
// digits, '-' and '_' become %XX; an escaped name longer than one file name
// allows is split into folders whose names end in '~' (which no escaped text
// holds), so different names never share a file.
std::string KernelObjectPath(const std::string& folder, const char* name);

enum class KernelObjectKind { Mutex, Memory };

struct SharedObject;

// Called by the creator with the zeroed mapping of the object.
using SharedObjectInit = void (*)(void* address, size_t size);
// Called by every other opener; false rejects the object.
using SharedObjectCheck = bool (*)(const void* address, size_t size);

// Opens the object of that name, creating it when no process has it.
// `size` is the least size; `mode` the permission of a new file; `created`
// says whether this open made the object new (false when another handle of
// this process or another process has it). Returns null with an errno value
// in *error on failure.
SharedObject* OpenSharedObject(const char* name, KernelObjectKind kind, size_t size, uint32_t mode,
                               SharedObjectInit init, SharedObjectCheck check, bool* created, int* error);
// The process's one mapping of the object (shared by its handles).
void* SharedObjectAddress(const SharedObject* object);
size_t SharedObjectSize(const SharedObject* object);
int SharedObjectDescriptor(const SharedObject* object);
// Gives back one handle; the last handle of the process unmaps the object and
// removes its file when no other process has it.
void CloseSharedObject(SharedObject* object);
