// VarTable, the edit service's request, response and progress record, is
// public (quorvel/vartable.h), inline there so that the library and its hosts
// share one definition.
#pragma once

#include "foundation/astring.h"
#include "quorvel/vartable.h"
