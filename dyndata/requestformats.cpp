/*
 * Decides whether a table kept as nested vector cells has the shape that a named request needs.
 * VDTCheckFormat picks an entry of kFormats by name and hands it to Conforms, which maps each
 * wanted column to its place in the header row and then tests the kinds of the data cells.
 * Elements come out of the vectors as cells that own a reference, so OwnedCell and VectorRef give
 * those references back on every early return. The registration count is the only state that
 * changes here, and while it is 0 a check fails whatever the grid holds.
 */
#include "dyndata/requestformats.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "quorvel/requestformats.h"
#include "quorvel/vartable.h"

namespace {

// Number accepts a double or a 64-bit integer, U64 the integer alone; HasKind holds the rule.
enum class Kind { U64, WideText, Number };

struct Column {
    const char* name;
    Kind kind;
};

// columnCount must be the length of columns. With minimumRows 0 a table that has a header and no
// data rows conforms.
struct Format {
    const char* name;
    const Column* columns;
    size_t columnCount;
    uint32_t minimumRows;
    bool allRows; // false: row 0 only
};

namespace T = QuorvelTables;

// Both delete formats use the same two column names; only the kind of the Traces column tells a
// request by id from one by name.
constexpr Column kDeleteById[] = {{T::Traces, Kind::U64}, {T::Subtraces, Kind::U64}};
constexpr Column kDeleteByName[] = {{T::Traces, Kind::WideText}, {T::Subtraces, Kind::U64}};
constexpr Column kStatistics[] = {{T::Traces, Kind::WideText}};
constexpr Column kExport[] = {
    {T::Destination, Kind::WideText}, {T::Trace, Kind::U64},         {T::Subtrace, Kind::U64},
    {T::Delimiter, Kind::WideText},   {T::T0Seconds, Kind::Number},  {T::T0Fraction, Kind::Number},
    {T::T1Seconds, Kind::Number},     {T::T1Fraction, Kind::Number}, {T::HeaderFormat, Kind::WideText},
    {T::RowFormat, Kind::WideText},   {T::FooterFormat, Kind::WideText},
};

// Conforms keeps one position per column in an array of kMaxColumns entries, so a new format with
// more columns than kExport must raise that constant too.
constexpr Format kFormats[] = {
    {T::DeleteTracesByID, kDeleteById, std::size(kDeleteById), 0, true},
    {T::DeleteTracesByName, kDeleteByName, std::size(kDeleteByName), 0, true},
    {T::TraceStatisticsRequest, kStatistics, std::size(kStatistics), 0, true},
    {T::Export, kExport, std::size(kExport), 1, false},
};

// The widest format; the column positions of a check live on the stack.
constexpr size_t kMaxColumns = std::size(kExport);

std::atomic<int32_t> registrations{0};

// A cell read out of a vector: it owns one reference to its object.
struct OwnedCell {
    VarCell cell;
    OwnedCell() = default;
    OwnedCell(const OwnedCell&) = delete;
    OwnedCell& operator=(const OwnedCell&) = delete;
    ~OwnedCell() { VarCellClear(&cell); }
};

// The vector interface of a cell, with a reference; null for anything else.
IVectorGuts* VectorOf(const VarCell& cell)
{
    IVarGuts* guts = cell.guts();
    if (cell.type != VD_VECTOR || !guts)
        return nullptr;
    // The reference taken by QueryInterface passes to the caller, here VectorRef, whose destructor
    // releases it.
    IVectorGuts* v = nullptr;
    if (FAILED(guts->QueryInterface(IID_IVectorGuts, reinterpret_cast<void**>(&v))))
        return nullptr;
    return v;
}

class VectorRef {
public:
    explicit VectorRef(const VarCell& cell) : v_(VectorOf(cell)) {}
    VectorRef(const VectorRef&) = delete;
    VectorRef& operator=(const VectorRef&) = delete;
    ~VectorRef()
    {
        if (v_)
            v_->Release();
    }
    IVectorGuts* get() const { return v_; }
    uint32_t count() const { return v_ ? v_->Count() : 0; }
    // VD_NULL past the end or without a vector.
    void element(uint32_t index, OwnedCell* out) const
    {
        // Clearing first gives up what the cell held and leaves it empty when there is no vector.
        // The index test keeps the cast below from turning a large index negative.
        VarCellClear(&out->cell);
        if (v_ && index <= static_cast<uint32_t>(INT32_MAX))
            v_->GetElement(&out->cell, static_cast<int32_t>(index));
    }

private:
    IVectorGuts* v_;
};

// The narrow text of a VD_ANSISTRING cell ("" without object); null for any
// other cell.
const char* NarrowText(const VarCell& cell)
{
    if (cell.type != VD_ANSISTRING)
        return nullptr;
    IVarGuts* guts = cell.guts();
    if (!guts)
        return "";
    IAnsiStringGuts* s = nullptr;
    if (FAILED(guts->QueryInterface(IID_IAnsiStringGuts, reinterpret_cast<void**>(&s))))
        return nullptr;
    // The cell keeps the object alive while the text is used.
    const char* text = s->Text();
    s->Release();
    return text;
}

bool IsWideText(const VarCell& cell)
{
    if (cell.type != VD_UNICODESTRING)
        return false;
    IVarGuts* guts = cell.guts();
    if (!guts)
        return true;
    IUnicodeStringGuts* s = nullptr;
    if (FAILED(guts->QueryInterface(IID_IUnicodeStringGuts, reinterpret_cast<void**>(&s))))
        return false;
    const bool ok = s->Text() != nullptr;
    s->Release();
    return ok;
}

bool HasKind(const VarCell& cell, Kind kind)
{
    switch (kind) {
    case Kind::U64:
        return cell.type == VD_U64;
    case Kind::WideText:
        return IsWideText(cell);
    case Kind::Number:
        return cell.type == VD_DOUBLE || cell.type == VD_U64;
    }
    return false;
}

const Format* FindFormat(const char* name)
{
    // The match is exact, unlike the comparison of the header's table name in Conforms, which
    // ignores ASCII case.
    for (const Format& f : kFormats)
        if (std::strcmp(f.name, name) == 0)
            return &f;
    return nullptr;
}

// Columns may stand in any order, and extra ones are ignored as long as their names are narrow
// texts. A missing or repeated column of the format fails the check.
bool Conforms(const Format& format, const VarCell& gridCell)
{
    const VectorRef grid(gridCell);
    if (!grid.get() || grid.count() == 0)
        return false;
    OwnedCell headerCell;
    grid.element(0, &headerCell);
    const VectorRef header(headerCell.cell);
    const uint32_t headerCount = header.count();
    if (!header.get() || headerCount == 0)
        return false;

    // Header position (1 + column index) of each column of the format.
    uint32_t position[kMaxColumns] = {};
    // Element 0 is the table name, so no column can have position 0 and the zero-filled array
    // marks columns not yet found. For the export format, a header of table name, Trace,
    // Destination gives Destination position 2 and Trace position 1.
    for (uint32_t i = 0; i < headerCount; ++i) {
        OwnedCell nameCell;
        header.element(i, &nameCell);
        const char* name = NarrowText(nameCell.cell);
        if (!name)
            return false;
        if (i == 0) {
            if (!VarName::SameName(name, format.name))
                return false;
            continue;
        }
        for (size_t c = 0; c < format.columnCount; ++c) {
            if (!VarName::SameName(name, format.columns[c].name))
                continue;
            if (position[c] != 0)
                return false; // the column map would name only one of them
            position[c] = i;
        }
    }
    for (size_t c = 0; c < format.columnCount; ++c)
        if (position[c] == 0)
            return false;

    // The grid has at least its header row here, so the subtraction cannot wrap.
    const uint32_t rows = grid.count() - 1;
    if (rows < format.minimumRows)
        return false;
    // Without allRows at most one row is checked: 0 rows give 0, 5 rows give 1.
    const uint32_t checked = format.allRows ? rows : (rows < 1 ? rows : 1);
    for (uint32_t r = 0; r < checked; ++r) {
        OwnedCell rowCell;
        // A row that is no vector, or is shorter than the header, yields VD_NULL cells; these
        // match no kind, so the table fails.
        grid.element(r + 1, &rowCell);
        const VectorRef row(rowCell.cell);
        for (size_t c = 0; c < format.columnCount; ++c) {
            OwnedCell cell;
            row.element(position[c], &cell);
            if (!HasKind(cell.cell, format.columns[c].kind))
                return false;
        }
    }
    return true;
}

} // namespace

void VDTRegisterQuorvelFormats() { registrations.fetch_add(1, std::memory_order_acq_rel); }

void VDTUnregisterQuorvelFormats()
{
    // A plain decrement could take the count below 0 after an unmatched call, and the next
    // registration would then not count. A failed exchange reloads n, so the test for a positive
    // count is made again on the current value.
    int32_t n = registrations.load(std::memory_order_acquire);
    while (n > 0 && !registrations.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

bool VDTCheckFormat(const char* formatName, const VarCell* grid)
{
    if (!formatName || !grid || registrations.load(std::memory_order_acquire) <= 0)
        return false;
    const Format* format = FindFormat(formatName);
    return format && Conforms(*format, *grid);
}
