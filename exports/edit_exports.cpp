// The edit service's factory.
#include "quorvel/edit.h"
#include "services/quorveledit.h"

// Returns the result of create unchanged; database and sink are not examined here.
QUORVEL_API HRESULT NewQuorvelEditHS(IQuorvelDatabase* database, IProgressSink* sink, IQuorvelEdit** out)
{
    return QuorvelEditHS::create(database, sink, out);
}
