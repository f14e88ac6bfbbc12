/*
 * Keeps a whole table in one two-dimensional VarData grid: the table name at (0, 0), column names
 * along row 0, row labels down column 0 and the cells from (1, 1) on. A separate map takes column
 * names to zero-based indexes and must stay in step with row 0. Writes add unknown columns and
 * raise on bad indexes, while reads answer both with a null value.
 */
#include "foundation/vartable.h"

#include <cstdint>
#include <new>

#include "foundation/exception.h"

namespace {

VarData Null()
{
    VarData v;
    v.Clear();
    return v;
}

// Row r and column c lie at grid positions r + 1 and c + 1: -1 would reach
// the header or the label, INT32_MAX would overflow.
bool InRange(int32_t index) { return index >= 0 && index < INT32_MAX; }

void RefuseIndex(const char* context, int32_t row, int32_t col)
{
    if (!InRange(row) || !InRange(col))
        throw Exception(context, E_INVALIDARG);
}

// The caller owns the returned map and has to destroy it; without a source the map is empty.
SIMAP NewMap(SIMAP from)
{
    SIMAP map = from ? SIMapCopy(from) : SIMapCreate();
    if (!map)
        throw std::bad_alloc();
    return map;
}

} // namespace

VarTable::VarTable(const AString& name) : grid_(Null()), columns_(NewMap(nullptr))
{
    try {
        setName(name);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the map has to be released by
        // hand.
        SIMapDestroy(columns_);
        throw;
    }
}

VarTable::VarTable(const VarTable& other) : grid_(other.grid_), columns_(NewMap(other.columns_)) {}

VarTable& VarTable::operator=(const VarTable& other)
{
    // Each table has a map of its own, so equal handles mean self-assignment.
    if (other.columns_ == columns_)
        return *this;
    // The copy is made before the own map goes, so a failed copy leaves this
    // table whole.
    SIMAP copy = NewMap(other.columns_);
    SIMapDestroy(columns_);
    columns_ = copy;
    grid_ = other.grid_;
    return *this;
}

VarTable::~VarTable() { SIMapDestroy(columns_); }

void VarTable::setName(const AString& name) { grid_.SetElement2D(0, 0, VarData(name.c_str())); }

AString VarTable::getName() const
{
    const char* text = nullptr;
    if (!grid_.GetElement2D(0, 0).GetAnsiString(&text))
        return AString("");
    return AString(text);
}

int32_t VarTable::columnIndex(const AString& name)
{
    const int32_t found = SIMapFind(columns_, &name);
    if (found != -1)
        return found;
    // Row 0 also holds the table name, so its size is one more than the number of columns. With
    // two columns n is 3: the new name goes to grid position 3 and gets index 2.
    const auto n = static_cast<int32_t>(grid_.GetElement(0).Size());
    grid_.SetElement2D(0, n, VarData(name.c_str()));
    SIMapInsert(columns_, &name, n - 1);
    return n - 1;
}

int32_t VarTable::findColumn(const AString& name) const { return SIMapFind(columns_, &name); }

void VarTable::set(int32_t row, const AString& column, const VarData& value)
{
    // Before the column is added: a refused write leaves the table as it was.
    RefuseIndex("VarTable::set", row, 0);
    setCell(row, columnIndex(column), value);
}

VarData VarTable::get(int32_t row, const AString& column) const
{
    // Looks the column up without adding it, so reading never changes the table.
    const int32_t col = findColumn(column);
    return col == -1 ? Null() : getCell(row, col);
}

void VarTable::setCell(int32_t row, int32_t col, const VarData& value)
{
    RefuseIndex("VarTable::setCell", row, col);
    grid_.SetElement2D(row + 1, col + 1, value);
}

VarData VarTable::getCell(int32_t row, int32_t col) const
{
    return InRange(row) && InRange(col) ? grid_.GetElement2D(row + 1, col + 1) : Null();
}

void VarTable::setRowLabel(int32_t row, const VarData& label)
{
    RefuseIndex("VarTable::setRowLabel", row, 0);
    grid_.SetElement2D(row + 1, 0, label);
}

VarData VarTable::getRowLabel(int32_t row) const { return InRange(row) ? grid_.GetElement2D(row + 1, 0) : Null(); }

uint32_t VarTable::rowCount() const
{
    const uint32_t elements = grid_.Size();
    // The header row is not counted, and the test for 0 keeps the unsigned subtraction from
    // wrapping.
    return elements == 0 ? 0 : elements - 1;
}
