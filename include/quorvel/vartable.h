// VarTable: the edit service's request, response and progress record. A
// named grid of VarData cells with named columns and labelled rows: grid
// element 0 is the header (table name, then the column names in the order
// they were added), grid element r + 1 is data row r (its label, then its
// cells). The column map belongs to the dynamic-data library and compares
// names without regard to ASCII letter case. Copies share the grid until one
// of them writes. Inline, like VarData, so that the library and its hosts
// share one definition.
//
//   VarTable request("DeleteTracesByName");
//   VarData id;
//   id.SetU64(subtraceId);
//   request.set(0, "Traces", VarData(u"pressure"));
//   request.set(0, "Subtraces", id);
//   edit->deleteTraces(&request);
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "quorvel/exception.h"
#include "quorvel/variant.h"
#include "quorvel/vardata.h"

// A table or column name read back from a table: narrow text whose
// comparisons ignore ASCII letter case, as the column map's do.
class VarName : public AString_Base {
public:
    explicit VarName(const char* text) : text_(text ? text : "") {}
    VarName(const VarName& other) : AString_Base(), text_(other.text_) {}
    VarName& operator=(const VarName& other)
    {
        text_ = other.text_;
        return *this;
    }
    const char* c_str() const override { return text_.c_str(); }

    friend bool operator==(const VarName& a, const char* b) { return SameName(a.c_str(), b ? b : ""); }
    friend bool operator!=(const VarName& a, const char* b) { return !(a == b); }
    friend bool operator==(const VarName& a, const VarName& b) { return SameName(a.c_str(), b.c_str()); }
    friend bool operator!=(const VarName& a, const VarName& b) { return !(a == b); }

    // ASCII letters folded, as the column map compares names.
    static bool SameName(const char* a, const char* b)
    {
        for (;; ++a, ++b) {
            auto x = static_cast<unsigned char>(*a);
            auto y = static_cast<unsigned char>(*b);
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x + 32);
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y + 32);
            if (x != y)
                return false;
            if (x == 0)
                return true;
        }
    }

private:
    std::string text_;
};

class VarTable {
public:
    explicit VarTable(const char* name) : VarTable(TextName(name)) {}
    explicit VarTable(const AString_Base& name) : grid_(Null()), columns_(NewMap(nullptr))
    {
        try {
            setName(name);
        } catch (...) {
            SIMapDestroy(columns_);
            throw;
        }
    }
    VarTable(const VarTable& other) : grid_(other.grid_), columns_(NewMap(other.columns_)) {}
    VarTable& operator=(const VarTable& other)
    {
        if (other.columns_ == columns_)
            return *this;
        // The copy is made before the own map goes, so a failed copy leaves
        // this table whole.
        SIMAP copy = NewMap(other.columns_);
        SIMapDestroy(columns_);
        columns_ = copy;
        grid_ = other.grid_;
        return *this;
    }
    ~VarTable() { SIMapDestroy(columns_); }

    void setName(const char* name) { setName(TextName(name)); }
    void setName(const AString_Base& name) { grid_.SetElement2D(0, 0, VarData(name.c_str())); }
    // "" when the header holds no narrow text there.
    VarName getName() const
    {
        const char* text = nullptr;
        if (!grid_.GetElement2D(0, 0).GetAnsiString(&text))
            return VarName("");
        return VarName(text);
    }

    // Adds the column when it is new.
    int32_t columnIndex(const char* name) { return columnIndex(TextName(name)); }
    int32_t columnIndex(const AString_Base& name)
    {
        const int32_t found = SIMapFind(columns_, &name);
        if (found != -1)
            return found;
        const auto n = static_cast<int32_t>(grid_.GetElement(0).Size());
        grid_.SetElement2D(0, n, VarData(name.c_str()));
        SIMapInsert(columns_, &name, n - 1);
        return n - 1;
    }
    // -1 when there is no such column.
    int32_t findColumn(const char* name) const { return findColumn(TextName(name)); }
    int32_t findColumn(const AString_Base& name) const { return SIMapFind(columns_, &name); }

    void set(int32_t row, const char* column, const VarData& value) { set(row, TextName(column), value); }
    void set(int32_t row, const AString_Base& column, const VarData& value)
    {
        // Before the column is added: a refused write leaves the table as it was.
        RefuseIndex("VarTable::set", row, 0);
        setCell(row, columnIndex(column), value);
    }
    // VD_NULL for a column that does not exist; nothing is added.
    VarData get(int32_t row, const char* column) const { return get(row, TextName(column)); }
    VarData get(int32_t row, const AString_Base& column) const
    {
        const int32_t col = findColumn(column);
        return col == -1 ? Null() : getCell(row, col);
    }
    // Indexes outside the rows and columns are refused by writes and read as
    // VD_NULL.
    void setCell(int32_t row, int32_t col, const VarData& value)
    {
        RefuseIndex("VarTable::setCell", row, col);
        grid_.SetElement2D(row + 1, col + 1, value);
    }
    VarData getCell(int32_t row, int32_t col) const
    {
        return InRange(row) && InRange(col) ? grid_.GetElement2D(row + 1, col + 1) : Null();
    }
    void setRowLabel(int32_t row, const VarData& label)
    {
        RefuseIndex("VarTable::setRowLabel", row, 0);
        grid_.SetElement2D(row + 1, 0, label);
    }
    VarData getRowLabel(int32_t row) const { return InRange(row) ? grid_.GetElement2D(row + 1, 0) : Null(); }
    uint32_t rowCount() const
    {
        const uint32_t elements = grid_.Size();
        return elements == 0 ? 0 : elements - 1;
    }
    // The grid as it stands, for the dynamic-data library's format check.
    const VarData& grid() const { return grid_; }

private:
    // A name passed as plain text, for the column map.
    class TextName : public AString_Base {
    public:
        explicit TextName(const char* text) : text_(text ? text : "") {}
        const char* c_str() const override { return text_; }

    private:
        const char* text_;
    };

    // Row r and column c lie at grid positions r + 1 and c + 1: -1 would reach
    // the header or the label, INT32_MAX would overflow.
    static bool InRange(int32_t index) { return index >= 0 && index < INT32_MAX; }
    static void RefuseIndex(const char* context, int32_t row, int32_t col)
    {
        if (!InRange(row) || !InRange(col))
            throw Exception(context, E_INVALIDARG);
    }
    static VarData Null()
    {
        VarData v;
        v.Clear();
        return v;
    }
    static SIMAP NewMap(SIMAP from)
    {
        SIMAP map = from ? SIMapCopy(from) : SIMapCreate();
        if (!map)
            throw std::bad_alloc();
        return map;
    }

    VarData grid_;
    SIMAP columns_;
};
