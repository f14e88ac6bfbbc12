#include "foundation/vartable.h"

#include <new>

namespace {

VarData Null()
{
    VarData v;
    v.Clear();
    return v;
}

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
        SIMapDestroy(columns_);
        throw;
    }
}

VarTable::VarTable(const VarTable& other) : grid_(other.grid_), columns_(NewMap(other.columns_)) {}

VarTable& VarTable::operator=(const VarTable& other)
{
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
    const auto n = static_cast<int32_t>(grid_.GetElement(0).Size());
    grid_.SetElement2D(0, n, VarData(name.c_str()));
    SIMapInsert(columns_, &name, n - 1);
    return n - 1;
}

int32_t VarTable::findColumn(const AString& name) const { return SIMapFind(columns_, &name); }

void VarTable::set(int32_t row, const AString& column, const VarData& value)
{
    setCell(row, columnIndex(column), value);
}

VarData VarTable::get(int32_t row, const AString& column) const
{
    const int32_t col = findColumn(column);
    return col == -1 ? Null() : getCell(row, col);
}

void VarTable::setCell(int32_t row, int32_t col, const VarData& value) { grid_.SetElement2D(row + 1, col + 1, value); }

VarData VarTable::getCell(int32_t row, int32_t col) const { return grid_.GetElement2D(row + 1, col + 1); }

void VarTable::setRowLabel(int32_t row, const VarData& label) { grid_.SetElement2D(row + 1, 0, label); }

VarData VarTable::getRowLabel(int32_t row) const { return grid_.GetElement2D(row + 1, 0); }

uint32_t VarTable::rowCount() const
{
    const uint32_t elements = grid_.Size();
    return elements == 0 ? 0 : elements - 1;
}
