// The registry of the edit service's request formats.
//
// Every edit-service object registers the formats while it exists; several
// may exist at once, so the registry counts registrations and knows the
// formats while the count is above 0. The formats themselves are fixed
// tables of this library.
//
// A table is checked as the variant grid it is kept in (the layout of the
// program's variant table): a vector of rows, row 0 the header with the table
// name and then the column names as narrow texts, row r + 1 data row r with
// its label and then one cell per column. A table conforms to a format when
//   - the grid is a vector and its header row is a vector of narrow texts
//     (an empty text counts as a name that matches no column);
//   - its name equals the format's name, ASCII letters compared without case;
//   - every column the format names is in the header, once (names compared
//     as the table's own column map compares them, without case);
//   - it has at least the format's minimum number of data rows;
//   - in every data row the format checks (all of them, or row 0 only), each
//     column's cell has the column's kind. A row that was never written, or a
//     missing cell, reads as VD_NULL and so fails. Other columns, row labels
//     and rows beyond the checked ones are not looked at.
//
// Formats (column: kind):
//   "DeleteTracesByID"       all rows, none needed: "Traces": u64, "Subtraces": u64
//   "DeleteTracesByName"     all rows, none needed: "Traces": wide text, "Subtraces": u64
//   "TraceStatisticsRequest" all rows, none needed: "Traces": wide text
//   "Export"                 row 0, needed: "Destination", "Delimiter", "HeaderFormat",
//                            "RowFormat", "FooterFormat": wide text; "Trace",
//                            "Subtrace": u64; "T0Seconds", "T0Fraction",
//                            "T1Seconds", "T1Fraction": number (double or u64)
// A text cell must carry a string object of its kind, or none (the empty
// text).
#pragma once

#include "dyndata/varguts.h"

void VDTRegisterQuorvelFormats();
void VDTUnregisterQuorvelFormats();
// False for an unknown name, a null grid, or while no format is registered.
bool VDTCheckFormat(const char* formatName, const VarCell* grid);
