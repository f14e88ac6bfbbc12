// MapFile: the one routine that makes or opens the named mapping of a pool
// file, a data file or (file null) the paging file, and maps all of it for
// writing.
#pragma once

#include <cstdint>

struct FileMapping;
struct PlatformFile;

// Stores the mapping in *mapping and the view in *view; size 0 maps the whole
// file, a larger size extends it, its new bytes taken on the disk first.
// Returns whether the mapping was new (see platform/mapping.h). Raises
// "MapFile": STG_E_MEDIUMFULL when the disk has no room for the extension,
// E_FAIL when no mapping or no view can be had otherwise; a mapping already
// stored is the caller's to close.
bool MapFile(PlatformFile* file, const char* name, uint32_t size, FileMapping** mapping, void** view);
