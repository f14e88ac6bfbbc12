// CRC-32, the name key of traces, 64-bit ids, kernel-object names and the
// access settings of a database's named mutex.
#pragma once

#include <cstdint>

#include "foundation/astring.h"
#include "platform/osfacts.h"

// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320).
uint32_t Crc32(const void* data, uint32_t length, uint32_t seed);
// Over the text's UTF-16 code units, little-endian, without the terminator.
uint32_t Crc32OfWideString(const WCHAR16* text);
uint32_t ComputeNameCrc(const WCHAR16* name);

// A new trace or subtrace id folded from a GUID; 0 when no GUID can be made.
uint64_t NewUniqueId();
// The folding itself, for a given GUID.
uint64_t UniqueIdFromGuid(const GUID& guid);

// Whether kernel-object names need the terminal-services prefix, decided from
// the platform facts alone.
bool DecideTerminalServices(const OsFacts& facts);
// Decided once per process.
bool IsTerminalServices();
AString MakeKernelObjectName(const char* name);

// What the named mutex's descriptor comes to here: its lock file may be read
// (so waited on) by every local user, written and removed only by its owner.
struct OpenSecurityDescriptor {
    bool hasAccessList;   // false where the platform has no object security
    uint32_t lockFileMode;
};

OpenSecurityDescriptor BuildOpenSecurityDescriptor(const OsFacts& facts);
// Built once per process under securityDescriptorLock.
const OpenSecurityDescriptor* GetOpenSecurityDescriptor();
