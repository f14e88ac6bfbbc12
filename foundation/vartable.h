// VarTable: the edit service's request, response and progress record. A
// named grid of VarData cells with named columns and labelled rows: grid
// element 0 is the header (table name, then the column names in the order
// they were added), grid element r + 1 is data row r (its label, then its
// cells). Copies share the grid until one of them writes.
#pragma once

#include <cstdint>

#include "dyndata/rurevuz.h"
#include "foundation/astring.h"
#include "foundation/vardata.h"

class VarTable {
public:
    explicit VarTable(const AString& name);
    VarTable(const VarTable& other);
    VarTable& operator=(const VarTable& other);
    ~VarTable();

    void setName(const AString& name);
    // "" when the header holds no narrow text there.
    AString getName() const;

    // Adds the column when it is new.
    int32_t columnIndex(const AString& name);
    // -1 when there is no such column.
    int32_t findColumn(const AString& name) const;

    void set(int32_t row, const AString& column, const VarData& value);
    // VD_NULL for a column that does not exist; nothing is added.
    VarData get(int32_t row, const AString& column) const;
    void setCell(int32_t row, int32_t col, const VarData& value);
    VarData getCell(int32_t row, int32_t col) const;
    void setRowLabel(int32_t row, const VarData& label);
    VarData getRowLabel(int32_t row) const;
    uint32_t rowCount() const;
    // The grid as it stands, for the dynamic-data library's format check.
    const VarData& grid() const { return grid_; }

private:
    VarData grid_;
    SIMAP columns_;
};
