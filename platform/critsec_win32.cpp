/*
 * Implements the lock over a Win32 CRITICAL_SECTION built inside the object's own bytes; it is
 * unusable before the constructor and after the destructor has run.
 */
#include "platform/critsec.h"

#include "platform/winapi_win32.h"

// Stops the build if the system's structure outgrows the reserved storage.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection));

namespace {
CRITICAL_SECTION* Section(void* storage) { return static_cast<CRITICAL_SECTION*>(storage); }
} // namespace

CriticalSection::CriticalSection() { InitializeCriticalSection(Section(storage_)); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(Section(storage_)); }
void CriticalSection::enter() { EnterCriticalSection(Section(storage_)); }
void CriticalSection::leave() { LeaveCriticalSection(Section(storage_)); }
