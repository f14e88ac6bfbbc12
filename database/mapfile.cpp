/*
 * Creates or opens a mapping, then its view, and turns a failure of either into an exception
 * carrying an HRESULT.
 */
#include "database/mapfile.h"

#include <cerrno>

#include "foundation/exception.h"
#include "platform/fileops.h"
#include "platform/mapping.h"

bool MapFile(PlatformFile* file, const char* name, uint32_t size, FileMapping** mapping, void** view)
{
    bool created = false;
    int error = 0;
    *mapping = CreateNamedMapping(file, name, size, &created, &error);
    // A full disk is tested first, since KernelObjectRefusal would report it as plain E_FAIL.
    if (!*mapping)
        throw Exception("MapFile", IsNoSpaceError(error) ? STG_E_MEDIUMFULL : KernelObjectRefusal(error));
    *view = MapViewOfMapping(*mapping);
    if (!*view)
        throw Exception("MapFile", E_FAIL);
    return created;
}

HRESULT KernelObjectRefusal(int error) { return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL; }
