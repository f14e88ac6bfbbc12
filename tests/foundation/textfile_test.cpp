// The export's output file writes what it is given, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/textfile.h"
#include "support/tempdir.h"
#include "support/textmode.h"

namespace {

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An expanded row may hold a NUL (a channel name from a damaged store): the
// row is written whole, its line end included (the platform's).
TEST(TextFileTest, WritesTheWholeTextNulsIncluded)
{
    TempDir dir;
    const std::string path = dir.file("rows.txt");
    const std::string row("a\0b\tc\n", 6);
    {
        TextFile file(path.c_str(), "w+t");
        ASSERT_TRUE(file.ok);
        EXPECT_TRUE(file.write(row.data(), row.size()));
        EXPECT_TRUE(file.write(nullptr, 0));
        EXPECT_FALSE(file.write(nullptr, 1));
        EXPECT_TRUE(file.write("next\n"));
    }
    EXPECT_EQ(FileBytes(path), TextModeBytes(row + "next\n"));

    TextFile closed(dir.file("no/such/dir.txt").c_str(), "w+t");
    EXPECT_FALSE(closed.write(row.data(), row.size()));
}

} // namespace
