#include "database/mapfile.h"

#include "foundation/exception.h"
#include "platform/fileops.h"
#include "platform/mapping.h"

bool MapFile(PlatformFile* file, const char* name, uint32_t size, FileMapping** mapping, void** view)
{
    bool created = false;
    int error = 0;
    *mapping = CreateNamedMapping(file, name, size, &created, &error);
    if (!*mapping)
        throw Exception("MapFile", IsNoSpaceError(error) ? STG_E_MEDIUMFULL : E_FAIL);
    *view = MapViewOfMapping(*mapping);
    if (!*view)
        throw Exception("MapFile", E_FAIL);
    return created;
}
