/*
 * Tests a table with named columns and row labels, stored in one VarData grid next to a map from
 * column name to index. Writes through set create missing columns and rows, while reads and
 * findColumn leave the table unchanged. The table name, column names and row labels share the grid
 * with the cells, so indexes must be checked before use. Copies must share neither later cell
 * writes nor later columns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/exception.h"
#include "foundation/vartable.h"

namespace {

VarData Number(double d)
{
    VarData v;
    v.SetDouble(d);
    return v;
}

bool IsNull(const VarData& v) { return v.Type() == VD_NULL; }

// Gives -1 for anything but a double, so a missing cell fails the comparison; stored test values
// must therefore not be -1.
double ToNumber(const VarData& v) { return v.Type() == VD_DOUBLE ? v.ToDouble() : -1; }

TEST(VarTableTest, NewTableHasNameAndNoRowOrColumn)
{
    VarTable table("DeleteTracesByID");
    EXPECT_EQ(std::string(table.getName().c_str()), "DeleteTracesByID");
    EXPECT_EQ(table.rowCount(), 0u);
    EXPECT_EQ(table.findColumn("TraceName"), -1);
    EXPECT_TRUE(IsNull(table.get(0, "TraceName")));
    EXPECT_EQ(table.findColumn("TraceName"), -1) << "get adds no column";

    table.setName("Progress");
    EXPECT_EQ(std::string(table.getName().c_str()), "Progress");
}

TEST(VarTableTest, ColumnsAndRowsGrowAsWritten)
{
    VarTable table("t");
    // One call adds the column, the row and the cell. The row label stays VD_NULL until
    // setRowLabel is called.
    table.set(0, "TraceName", Number(7));
    EXPECT_EQ(table.findColumn("TraceName"), 0);
    EXPECT_EQ(table.rowCount(), 1u);
    EXPECT_EQ(ToNumber(table.getCell(0, 0)), 7);
    EXPECT_TRUE(IsNull(table.getRowLabel(0)));

    // Unlike findColumn, columnIndex adds a name it does not know, here as column 1.
    EXPECT_EQ(table.columnIndex("Count"), 1);
    EXPECT_EQ(table.columnIndex("tracename"), 0) << "the name map ignores letter case";
    // Writing row 4 extends the table to five rows, and rows 1 to 3 hold nothing.
    table.set(4, "Count", Number(3));
    table.setRowLabel(4, Number(99));
    EXPECT_EQ(table.rowCount(), 5u);
    EXPECT_EQ(ToNumber(table.get(4, "COUNT")), 3);
    EXPECT_EQ(ToNumber(table.getRowLabel(4)), 99);
    // Column -1 stands for the row label in this loop alone, since getCell refuses it. Column 2
    // was never created and must read as VD_NULL too.
    for (int32_t row = 1; row < 4; ++row)
        for (int32_t col = -1; col < 3; ++col)
            EXPECT_TRUE(IsNull(col < 0 ? table.getRowLabel(row) : table.getCell(row, col))) << row << " " << col;
    EXPECT_TRUE(IsNull(table.getCell(0, 1))) << "a short row reads VD_NULL past its end";
    EXPECT_TRUE(IsNull(table.getCell(9, 0)));
    EXPECT_EQ(std::string(table.getName().c_str()), "t") << "columns leave the name in place";
}

TEST(VarTableTest, CopiesKeepTheirOwnCellsAndColumns)
{
    VarTable first("t");
    first.set(0, "a", Number(1));

    VarTable copied(first);
    VarTable assigned("other");
    // Gives the target its own column and three rows, so that leftovers of the old content would
    // show after the assignment.
    assigned.set(2, "z", Number(5));
    assigned = first;
    assigned = assigned;
    EXPECT_EQ(assigned.findColumn("z"), -1) << "assignment replaces the column map";
    EXPECT_EQ(assigned.rowCount(), 1u);

    // Both copies are changed and extended before the source is checked, so a shared grid or
    // column map would show up in first.
    for (VarTable* copy : {&copied, &assigned}) {
        copy->set(0, "a", Number(2));
        copy->set(1, "b", Number(3));
        EXPECT_EQ(ToNumber(copy->get(0, "a")), 2);
        EXPECT_EQ(copy->findColumn("b"), 1);
    }
    EXPECT_EQ(ToNumber(first.get(0, "a")), 1);
    EXPECT_EQ(first.findColumn("b"), -1);
    EXPECT_EQ(first.rowCount(), 1u);
}

// Row -1 and column -1 would reach the header and the row labels, INT32_MAX
// would overflow: writes are refused and change nothing, reads find nothing.
TEST(VarTableTest, IndexesOutsideTheRowsAndColumnsAreRefused)
{
    VarTable table("t");
    table.set(0, "a", Number(1));
    table.setRowLabel(0, Number(10));
    // A copy of the grid taken before the refused writes. A later write to the table clones shared
    // data, so this keeps the old content for the comparison.
    const VarData before = table.grid();

    struct Case {
        const char* what;
        // The lambdas capture nothing, which lets them convert to plain function pointers.
        void (*write)(VarTable&);
    } cases[] = {
        {"cell in row -1", [](VarTable& t) { t.setCell(-1, 0, Number(2)); }},
        {"cell in row -2", [](VarTable& t) { t.setCell(-2, 0, Number(2)); }},
        {"cell in column -1", [](VarTable& t) { t.setCell(0, -1, Number(2)); }},
        {"cell in row INT32_MAX", [](VarTable& t) { t.setCell(INT32_MAX, 0, Number(2)); }},
        {"cell in column INT32_MAX", [](VarTable& t) { t.setCell(0, INT32_MAX, Number(2)); }},
        {"label of row -1", [](VarTable& t) { t.setRowLabel(-1, Number(2)); }},
        {"label of row INT32_MAX", [](VarTable& t) { t.setRowLabel(INT32_MAX, Number(2)); }},
        {"named cell in row -1", [](VarTable& t) { t.set(-1, "b", Number(2)); }},
    };
    for (const Case& c : cases) {
        // Turning the Exception into an HRESULT lets the loop go on, so each bad index is tried
        // against the same table.
        const HRESULT hr = InterfaceCall([&] {
            c.write(table);
            return S_OK;
        });
        EXPECT_EQ(hr, E_INVALIDARG) << c.what;
    }
    // Compares the whole grid, so a write that reached the header or a label is caught along with
    // changed cells.
    EXPECT_EQ(table.grid().Compare(before), 0);
    EXPECT_EQ(std::string(table.getName().c_str()), "t");
    // set has to refuse the row before it looks up the column, because the lookup for a write
    // would already have added "b".
    EXPECT_EQ(table.findColumn("b"), -1) << "a refused write adds no column";
    EXPECT_EQ(table.rowCount(), 1u);

    EXPECT_TRUE(IsNull(table.getCell(-1, 0))) << "no column name read as data";
    EXPECT_TRUE(IsNull(table.getRowLabel(-1))) << "no table name read as a label";
    EXPECT_TRUE(IsNull(table.getCell(0, -1))) << "no row label read as a cell";
    EXPECT_TRUE(IsNull(table.getCell(-5, 0)));
    // Reads at INT32_MAX must be turned away before an offset is added to the index, which would
    // overflow.
    EXPECT_TRUE(IsNull(table.getCell(INT32_MAX, 0)));
    EXPECT_TRUE(IsNull(table.getRowLabel(INT32_MAX)));
    EXPECT_TRUE(IsNull(table.get(-1, "a")));
}

} // namespace
