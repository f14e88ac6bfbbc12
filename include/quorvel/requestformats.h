// The tables of the edit service (quorvel/edit.h): the request formats the
// dynamic-data library checks every request against, and the responses and
// progress record the service builds. Names of tables and columns compare
// without regard to ASCII letter case. Cell kinds are VarData type codes:
// u64 VD_U64, wide VD_UNICODESTRING, narrow VD_ANSISTRING, number VD_DOUBLE
// (or VD_U64 where a request takes a number).
//
// A request conforms when its grid is a vector whose header row is a vector
// of narrow texts, its name is the format's, every column of the format is
// in the header once, it has the format's minimum of data rows, and in every
// checked row (all rows, or row 0 only) each column's cell has the column's
// kind; a cell never written reads as VD_NULL and fails. Other columns, row
// labels and rows beyond the checked ones are not looked at. A text cell
// without object (the empty text) counts as text.
#pragma once

namespace QuorvelTables {

// Requests.
//   "DeleteTracesByID"       all rows, none needed: Traces u64, Subtraces u64
//   "DeleteTracesByName"     all rows, none needed: Traces wide, Subtraces u64
//   "TraceStatisticsRequest" all rows, none needed: Traces wide (a trace
//                            address); the row labels are copied to the response
//   "Export"                 row 0, needed: Destination wide (absolute path),
//                            Trace u64, Subtrace u64, Delimiter wide, T0Seconds,
//                            T0Fraction, T1Seconds, T1Fraction numbers (all 0:
//                            the whole subtrace), HeaderFormat, RowFormat,
//                            FooterFormat wide (templates)
inline constexpr const char* DeleteTracesByID = "DeleteTracesByID";
inline constexpr const char* DeleteTracesByName = "DeleteTracesByName";
inline constexpr const char* TraceStatisticsRequest = "TraceStatisticsRequest";
inline constexpr const char* Export = "Export";

inline constexpr const char* Traces = "Traces";
inline constexpr const char* Subtraces = "Subtraces";
inline constexpr const char* Destination = "Destination";
inline constexpr const char* Trace = "Trace";
inline constexpr const char* Subtrace = "Subtrace";
inline constexpr const char* Delimiter = "Delimiter";
inline constexpr const char* T0Seconds = "T0Seconds";
inline constexpr const char* T0Fraction = "T0Fraction";
inline constexpr const char* T1Seconds = "T1Seconds";
inline constexpr const char* T1Fraction = "T1Fraction";
inline constexpr const char* HeaderFormat = "HeaderFormat";
inline constexpr const char* RowFormat = "RowFormat";
inline constexpr const char* FooterFormat = "FooterFormat";

// Responses and the progress record.
//   "TraceNames"              a row per trace: Traces wide
//   "DBStatistics"            row 0: FreePages, PageSize number,
//                             QuorvelVersion wide, NumTraces, Size number
//   "TraceStatisticsResponse" a row per request row: Units narrow, Minimum,
//                             Maximum, "# of Scans" number, Scaled narrow
//                             ("yes" or "no")
//   "ProgressBar"             row 0: Complete, Total number, Description wide
inline constexpr const char* TraceNames = "TraceNames";
inline constexpr const char* DBStatistics = "DBStatistics";
inline constexpr const char* TraceStatisticsResponse = "TraceStatisticsResponse";
inline constexpr const char* ProgressBar = "ProgressBar";

inline constexpr const char* FreePages = "FreePages";
inline constexpr const char* PageSize = "PageSize";
inline constexpr const char* QuorvelVersion = "QuorvelVersion";
inline constexpr const char* NumTraces = "NumTraces";
inline constexpr const char* Size = "Size";
inline constexpr const char* Units = "Units";
inline constexpr const char* Minimum = "Minimum";
inline constexpr const char* Maximum = "Maximum";
inline constexpr const char* NumberOfScans = "# of Scans";
inline constexpr const char* Scaled = "Scaled";
inline constexpr const char* Complete = "Complete";
inline constexpr const char* Total = "Total";
inline constexpr const char* Description = "Description";

} // namespace QuorvelTables
