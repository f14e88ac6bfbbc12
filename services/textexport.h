// TextExport: the edit service's export of one DAQ subtrace to a text file.
// The request's header, row and footer templates (VariableMap) decide the
// whole layout; the export supplies the variables: channel names, units and
// delays, one row per scan of the range with the values of the subtrace and
// of its math companion, the states of the matching event channels, and the
// date and time of each scan. Nothing is written between the templates.
//
// The request, a table "Export", row 0:
//   "Destination"    the file, an absolute path ("/..."), created or truncated
//   "Trace", "Subtrace"                          u64 ids
//   "Delimiter"      the text of the variable delimiter
//   "T0Seconds", "T0Fraction", "T1Seconds", "T1Fraction"   the range; all 0
//                    for the whole subtrace; clipped to its first and last scan
//   "HeaderFormat", "RowFormat", "FooterFormat"  the templates
// Texts are taken in the C locale's multibyte form; one that has none, or a
// range number that is not finite, refuses the request with E_INVALIDARG.
// The file is touched only once the trace, the subtrace (a DAQ stream, else
// QUORVEL_E_BADSTREAMTYPE) and the readers are open: a request refused
// before leaves an existing file as it was.
//
// Variables. Header and footer: creationDate, creationTime, deltaT,
// numRegChannels, numCalcChannels, numChannels, delimiter, rows (the
// estimate), startDate, startTime, endDate, endTime, and per channel (the
// subtrace's, then the math companion's) name[i], units[i], delay[i]. Rows add
// value[i], event[k] ("1" or "0"; "0" without event companion), date, time,
// row (from 0) and timeOffset (row x deltaT). Numbers are written as "%G";
// the math values of a row past the math companion's last scan are empty.
//
// The edit service runs it from its exportToFile slot, as its ExportHost:
//
//   HRESULT QuorvelEditHS::exportToFile(VarTable* request)
//   {
//       return TextExport(this).exportToFile(request);
//   }
//
// A TextExport serves one export: the readers and the file it opens are its
// own and go with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/astring.h"
#include "foundation/bitvector.h"
#include "foundation/textfile.h"
#include "foundation/variablemap.h"
#include "foundation/vartable.h"
#include "quorvel/events.h"
#include "quorvel/quorvel.h"
#include "quorvel/vqtreader.h"
#include "streams/daqattributes.h"
#include "zkcom/zkcomptr.h"

// What the export needs of the edit service that runs it.
class ExportHost {
public:
    // The database the service holds.
    virtual IQuorvelDatabase* exportDatabase() = 0;
    // True when the request table conforms to the registered format of that
    // name (the dynamic-data library's format check).
    virtual bool checkRequestFormat(const char* formatName, VarTable* request) = 0;
    // The subtrace id of *trace through the service's subtrace cache; *out
    // gets a reference of the caller's own. Only *trace's own subtrace is
    // found: another trace's of that id is QUORVEL_E_NOTFOUND, cached or not.
    virtual HRESULT openSubtrace(uint64_t id, ITrace** trace, ISubtrace** out) = 0;
    // description null keeps the previous report's text.
    virtual void reportProgress(int32_t complete, int32_t total, const WCHAR16* description, int32_t status) = 0;
    // The abort flag that cancel sets; read and cleared atomically.
    virtual bool exportAborted() = 0;
    virtual void clearExportAbort() = 0;

protected:
    ~ExportHost() = default;
};

// 0 when t and e lie at most precision seconds apart, else 1 when e is
// earlier than t and -1 when it is later.
int32_t CompareEventTime(QorTime t, QorTime e, double precision);

class TextExport {
public:
    explicit TextExport(ExportHost* host);
    ~TextExport();
    TextExport(const TextExport&) = delete;
    TextExport& operator=(const TextExport&) = delete;

    // The "Export" request: S_OK, also after a cancel (the footer is still
    // written). A failure returns its code (a template error E_INVALIDARG, a
    // write the file refused STG_E_MEDIUMFULL); the file keeps what was
    // written before it.
    HRESULT exportToFile(VarTable* request);

    // The indexes in the event stream of names, appended to indexes; a name
    // the event stream lacks raises E_INVALIDARG.
    static void getEventChannelIndexes(const std::vector<AString>& names, const DAQAttributes& events,
                                       std::vector<int32_t>* indexes);
    // event[k] := "1" when bit indexes[k] of bits is set, else "0"; a bit the
    // vector does not have reads 0.
    static void setEventVariables(VariableMap* rowVariables, const Quorvel::BitVector& bits,
                                  const std::vector<int32_t>& indexes);

private:
    using EventReadable = ILoggableReadable<Quorvel::BitVector>;

    // Each step raises Exception.
    void prepareExport(VarTable* request);
    int32_t setExportVariables(VarTable* request, VariableMap* header);
    void writeTemplate(const std::string& format, const VariableMap& variables);
    void writeRows(VarTable* request, const VariableMap& header, int32_t rows);
    // The range of the request, clipped to the subtrace's first and last scan.
    void exportRange(VarTable* request, QorTime* start, QorTime* end) const;
    void write(const AString& text);
    // What was written must reach the file: the stream's buffer is flushed.
    void finishFile();

    ExportHost* host_;
    InterfacePtr<ITrace> trace_;
    InterfacePtr<IVqtReadable> main_;
    InterfacePtr<IVqtReadable> math_;
    InterfacePtr<EventReadable> events_;
    std::unique_ptr<TextFile> file_;
    // The request's texts in their narrow form.
    std::string delimiter_, headerFormat_, rowFormat_, footerFormat_;
};
