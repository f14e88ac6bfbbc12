// The factories a host calls; each is the body of its Part of the engine.
//
// The component library's module hooks ZkGetModuleInfo and
// ZkSetQmClassCreator leave the library once their declarations in
// zkcom/include/zkcom/zkcom.h carry QUORVEL_API (default visibility); as long
// as they are hidden there, no link step can export them.
#include "database/session.h"
#include "quorvel/quorvel.h"

QUORVEL_API HRESULT OpenQuorvel(IUnknown* owner, IQuorvel** out) { return QuorvelSession::open(owner, out); }
