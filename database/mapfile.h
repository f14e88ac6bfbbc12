// MapFile: the one routine that makes or opens the named mapping of a pool
// file, a data file or (file null) the paging file, and maps all of it for
// writing.
#pragma once

#include <cstdint>

#include "quorvel/com.h"

struct FileMapping;
struct PlatformFile;

// Stores the mapping in *mapping and the view in *view; size 0 maps the whole
// file, a larger size extends it, its new bytes taken on the disk first.
// Returns whether the mapping was new (see platform/mapping.h). Raises
// "MapFile" when no mapping or no view can be had: STG_E_MEDIUMFULL when the
// disk has no room for the extension, E_ACCESSDENIED when the system refused
// the mapping (see KernelObjectRefusal), else E_FAIL; a mapping already
// stored is the caller's to close.
bool MapFile(PlatformFile* file, const char* name, uint32_t size, FileMapping** mapping, void** view);

// The code of a named mapping or mutex the platform could not make or open,
// from its errno value: E_ACCESSDENIED for an access denial (on Windows,
// ERROR_ACCESS_DENIED, as a Global\ mapping meets without the privilege to
// create global objects), else E_FAIL.
HRESULT KernelObjectRefusal(int error);
