/*
 * Covers a template expander that replaces {name[index]} with stored values and runs
 * {repeat(counter,from,to,body)}, plus the text file class that writes output. Arguments are
 * expanded before the repeat runs, while quoted text is held back and expanded after the counter
 * has been put in. Errors surface as an Exception whose text names the failing step, which the
 * tables compare against. Further tests hold nesting, iterations and output size to fixed limits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/exception.h"
#include "foundation/textfile.h"
#include "foundation/variablemap.h"
#include "support/tempdir.h"
#include "support/textmode.h"

namespace {

class VariableMapTest : public ::testing::Test {
protected:
    // chan holds "a", "b" and "c" at 0 to 2, and one holds "1" so that it can serve as an index.
    void SetUp() override
    {
        for (int32_t i = 0; i < 3; ++i)
            vars.setVariable("chan", i, AString(std::string(1, static_cast<char>('a' + i)).c_str()));
        vars.setVariable("one", "1");
    }

    std::string expand(const std::string& text)
    {
        AString out;
        vars.expand(&out, text.c_str());
        return out.c_str();
    }

    // The context text of the raised Exception, "" when nothing raised.
    std::string failure(const std::string& text)
    {
        // Prefilled, so that an expansion which wrote part of its result before raising would be
        // noticed.
        AString out("keep");
        try {
            vars.expand(&out, text.c_str());
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), E_INVALIDARG);
            EXPECT_EQ(std::string(out.c_str()), "keep") << "a failed expansion leaves out alone";
            return e.what();
        }
        return "";
    }

    VariableMap vars;
};

TEST_F(VariableMapTest, Expansions)
{
    // A name without index reads element 0, and an index past the end gives nothing. The end of a
    // repeat is excluded, so -2 to 0 runs twice. Beginnings of "repeat", even the empty one, are
    // accepted. Counter names are matched from left to right: with counter aa, "aaa-Aa" becomes
    // "0a-0". Counters print with six significant digits, which turns 1000000 into 1E+6. A
    // carriage return is dropped before a line feed but kept when alone.
    const std::pair<const char*, const char*> cases[] = {
        {"{chan}", "a"},
        {"{chan[2]}", "c"},
        {"{chan[5]}", ""},
        {"{chan[99999999999]}", ""},
        {"{CHAN[1]}", "b"},
        {"{ chan}", "a"},
        {"{chan[1] }", "b"},
        {"x{chan[{one}]}y", "xby"},
        {"{chan[\"2\"]}", "c"},
        {"{repeat(i,0,3,\"{chan[i]};\")}", "a;b;c;"},
        {"{rep(i,0,2,x)}", "xx"},
        {"{(i,0,2,x)}", "xx"},
        {"{repeat( i, 0,  2,x) \t}", "xx"},
        {"{repeat(i,3,1,x)}", ""},
        {"{repeat(i,-2,0,<i>)}", "<-2><-1>"},
        {"{repeat(N,8,11,\"<n>\")}", "<8><9><10>"},
        {"{repeat(aa,0,1,aaa-Aa)}", "0a-0"},
        {"{repeat(i,999999,1000001,\"[i]\")}", "[999999][1E+6]"},
        {"{repeat(,0,2,x)}", "xx"},
        {"{repeat(i,0,2,\"{chan[i]}\"\\,)}", "a,b,"},
        {"\\{", "{"},
        {"\"{x}\\\"\"", "{x}\\"},
        {"\\\"\\\\", "\"\\"},
        {"a\r\nb\rc", "a\nb\rc"},
        {"ab\\", "ab"},
        {"", ""},
    };
    for (auto [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(expand(text), expected);
    }
}

TEST_F(VariableMapTest, TemplateErrorsNameTheirStep)
{
    // Blanks are accepted before a name or after a closed index, but not after a bare name or
    // inside the brackets. A repeat takes exactly four arguments, so a comma in the body needs
    // quotes or a backslash. An error inside a quoted body is reported from the second scan under
    // its own step, here getVariable.
    const std::pair<std::string, const char*> cases[] = {
        {"{chan }", "VariableMap::parseExpression"},
        {"{chan", "VariableMap::parseExpression"},
        {"{", "VariableMap::parseExpression"},
        {"{nope}", "VariableMap::getVariable"},
        {"{chan[ 1]}", "VariableMap::getVariable"},
        {"{chan[x]}", "VariableMap::getVariable"},
        {"{chan[]}", "VariableMap::getVariable"},
        {"{chan[1", "VariableMap::getVariable"},
        {"{chan[1]x}", "VariableMap::getVariable"},
        {"{repeat(i,0,a,x)}", "VariableMap::doFunction"},
        {"{repeat(i,0,3)}", "VariableMap::doFunction"},
        {"{repeat(i,0,3,x,y)}", "VariableMap::doFunction"},
        {"{repeat(i,0,3,x)", "VariableMap::doFunction"},
        {"{repeats(i,0,1,x)}", "VariableMap::doFunction"},
        {"{rop(i,0,1,x)}", "VariableMap::doFunction"},
        {"{repeat(i,0,3,x", "VariableMap::readArg"},
        {"{repeat(i,0,2,\"{nope}\")}", "VariableMap::getVariable"},
    };
    for (const auto& [text, context] : cases)
        EXPECT_EQ(failure(text), context) << text;
}

TEST_F(VariableMapTest, NestingIsBounded)
{
    // A value that holds its own repeat would expand forever; a long run of
    // open indexes would nest as deep as the text is long.
    const std::string self = "{repeat(i,0,1,{self})}";
    vars.setVariable("self", self.c_str());
    EXPECT_EQ(failure(self), "VariableMap::parseExpression");

    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "{chan[";
    EXPECT_EQ(failure(deep), "VariableMap::parseExpression");

    // Twenty levels stay within the limit; the error comes from x, which is no valid index.
    std::string nested = "x";
    for (int i = 0; i < 20; ++i)
        nested = "{chan[" + nested + "]}";
    EXPECT_EQ(failure(nested), "VariableMap::getVariable") << "ordinary nesting reaches the innermost error";
}

// A template is refused before it costs more than the documented limits:
// each of these once ran for minutes or wrote hundreds of megabytes.
TEST_F(VariableMapTest, ExpansionCostIsBounded)
{
    const std::string huge = std::to_string(VariableMap::kMaxRepeatIterations + 1);
    // Several bodies are empty, so the output limit would not catch them and the iterations
    // themselves must be counted. From INT32_MIN to INT32_MAX is 2^32 - 1 steps, more than a
    // 32-bit count of either sign-limited half can hold, and it must still be refused.
    const std::pair<std::string, const char*> cases[] = {
        {"{repeat(i,0,2147483647,x)}", "VariableMap::doFunction"},
        {"{repeat(i,-2147483648,2147483647,)}", "VariableMap::doFunction"},
        {"{repeat(i,0," + huge + ",)}", "VariableMap::doFunction"},
        // Inner repeats in the second scan count every time they run.
        {"{repeat(k,0,1000,\"{repeat(j,0,1000,x)}\")}", "VariableMap::doFunction"},
        // Arguments are expanded first: the outer text alone is a megabyte.
        {"{repeat(k,0,1000,{repeat(j,0,1000,{repeat(m,0,100,xxxxxxxxxx)})})}", "VariableMap::expand"},
        {"{repeat(k,0,400000,{repeat(j,0,9,{chan}{chan}{chan}{chan})})}", "VariableMap::expand"},
    };
    for (const auto& [text, context] : cases)
        EXPECT_EQ(failure(text), context) << text;

    // Up to the limits the expansion is whole.
    EXPECT_EQ(expand("{repeat(i,0," + std::to_string(VariableMap::kMaxRepeatIterations) + ",)}"), "");
    // Unquoted, the inner repeat runs once and its text is reused: 2000 iterations for a million
    // characters. Quoted, as in the next line, it runs for each k: 999 + 999 * 1000 = 999999
    // iterations, while 1000 outer rounds are refused above.
    EXPECT_EQ(expand("{repeat(k,0,1000,{repeat(j,0,1000,x)})}").size(), 1000000u);
    EXPECT_EQ(expand("{repeat(k,0,999,\"{repeat(j,0,1000,x)}\")}").size(), 999000u);
    // Every place of a long counter name is found, letter case ignored.
    const std::string name(300, 'n');
    std::string upper(300, 'N');
    EXPECT_EQ(expand("{repeat(" + name + ",7,8," + upper + "a" + upper + upper + ")}"), "7a77");
}

TEST_F(VariableMapTest, SetVariable)
{
    // Writing index 3 first leaves 0 to 2 present but empty. The write to "V" then reaches the
    // same variable and keeps index 3.
    vars.setVariable("v", 3, "x");
    EXPECT_EQ(expand("{v}|{v[1]}|{v[2]}|{v[3]}|{v[4]}"), "|||x|");
    vars.setVariable("V", 1, "y");
    EXPECT_EQ(expand("{v[1]}{v[3]}"), "yx");

    // Braces delimit expressions, so a name containing one is refused.
    for (const char* bad : {"a{", "}b"}) {
        try {
            vars.setVariable(bad, "z");
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "VariableMap::setVariable");
            EXPECT_EQ(e.code(), E_INVALIDARG);
        }
    }
    // InterfaceCall turns the Exception into its HRESULT, which allows a plain comparison.
    EXPECT_EQ(InterfaceCall([&] {
                  vars.setVariable("v", -1, "z");
                  return S_OK;
              }),
              E_INVALIDARG);
}

// Read in binary mode, so line ends appear as stored; the expected text goes through TextModeBytes
// to match the platform.
std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TextFileTest, OpenWriteAndModes)
{
    TempDir dir;
    const std::string path = dir.file("out.txt");
    {
        // The inner block closes the file, so the written text has reached it before Contents
        // reads it.
        TextFile file(path.c_str(), "w+t");
        ASSERT_TRUE(file.ok);
        EXPECT_TRUE(file.write("head\nrow"));
        EXPECT_TRUE(file.write(""));
    }
    EXPECT_EQ(Contents(path), TextModeBytes("head\nrow"));
    {
        // No mode: an existing file is opened in place, not truncated.
        TextFile file(path.c_str(), nullptr);
        ASSERT_TRUE(file.ok);
        // One character replaces the "h" and the rest survives, which shows that writing starts at
        // the beginning of the file.
        EXPECT_TRUE(file.write("H"));
    }
    EXPECT_EQ(Contents(path), TextModeBytes("Head\nrow"));
    {
        TextFile file(dir.file("new.txt").c_str(), nullptr);
        EXPECT_TRUE(file.ok) << "a missing file is created";
    }
    TextFile missing(dir.file("no/such/dir.txt").c_str(), "w+t");
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.write("x"));
}

} // namespace
