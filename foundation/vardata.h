// VarData, the variant value, is public (quorvel/vardata.h): its code is
// inline there so that the library and its hosts share one definition. Only
// VarData::ChangeType, which needs the library's text conversion and number
// format, is defined here in foundation.
#pragma once

#include "quorvel/vardata.h"
