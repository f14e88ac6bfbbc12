// The named mutex of the machine. On Windows it is the kernel's own
// (namedmutex_win32.cpp: CreateMutexA with the database mutex's access list;
// an abandoned mutex counts as taken). On Linux it is a process-shared,
// robust, recursive pthread mutex in a small named shared object
// (platform/namedobjects.h), which behaves the same:
//
// - Re-entrant per thread, also through other handles of the same name in the
//   process (they share the process's one mapping of the object, so the
//   kernel's robust list always sees the one address).
// - Other threads and other processes wait.
// - An owner that died while holding it leaves it taken-able: the next taker
//   gets EOWNERDEAD, marks it consistent, and holds it ("abandoned counts as
//   taken").
// - The uncontended acquisition and release are one atomic exchange each in
//   user space (the futex fast path); no system call.
// - The object is initialised by the opener that finds no other process with
//   it, under the object's creation lock, so a racing or dying creator leaves
//   nothing half made.
#pragma once

#include <cstdint>

struct NamedMutex;

// Creates or opens the mutex of that name, not owned. `fileMode` is the
// permission of its file when it is created (from the mutex's security
// descriptor). Null with an errno value in *error on failure.
NamedMutex* CreateNamedMutex(const char* name, uint32_t fileMode, int* error);
// Waits without time limit; false only when the mutex is unusable.
bool WaitNamedMutex(NamedMutex* mutex);
// False when the calling thread does not hold it.
bool ReleaseNamedMutex(NamedMutex* mutex);
void CloseNamedMutex(NamedMutex* mutex);
