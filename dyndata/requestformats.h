// The registry of the edit service's request formats (their names, columns
// and the conformance rule: quorvel/requestformats.h).
//
// Every edit-service object registers the formats while it exists; several
// may exist at once, so the registry counts registrations and knows the
// formats while the count is above 0. The formats themselves are fixed
// tables of this library.
//
// A table is checked as the variant grid it is kept in (the layout of
// VarTable): a vector of rows, row 0 the header with the table name and then
// the column names as narrow texts, row r + 1 data row r with its label and
// then one cell per column. The table's name is compared with the format's
// name, and column names with the format's, ASCII letters without case. A
// text cell must carry a string object of its kind, or none (the empty
// text).
#pragma once

#include "dyndata/varguts.h"

QUORVEL_DYNDATA_API void VDTRegisterQuorvelFormats();
QUORVEL_DYNDATA_API void VDTUnregisterQuorvelFormats();
// False for an unknown name, a null grid, or while no format is registered.
QUORVEL_DYNDATA_API bool VDTCheckFormat(const char* formatName, const VarCell* grid);
