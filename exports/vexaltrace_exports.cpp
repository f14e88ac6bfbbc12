// The trace service's factory.
#include "quorvel/vexaltrace.h"
#include "services/vexaltracehs.h"

// The first argument is unnamed and ignored; the others reach create in the same order.
QUORVEL_API HRESULT NewVexalTraceHS(uint32_t, const WCHAR16* url, const WCHAR16* host, const WCHAR16* databasePath,
                                    IVexalTrace** out)
{
    return VexalTraceHS::create(url, host, databasePath, out);
}
