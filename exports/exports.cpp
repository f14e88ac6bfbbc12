// The factories a host calls; each is the body of its Part of the engine.
// The module hooks ZkGetModuleInfo and ZkSetQmClassCreator come from zkcom.
#include "database/session.h"
#include "quorvel/quorvel.h"

QUORVEL_API HRESULT OpenQuorvel(IUnknown* owner, IQuorvel** out) { return QuorvelSession::open(owner, out); }
