// The tests' child processes (tests/support/childprocess.h): a fork on Linux,
// the test program started anew on Windows.
#include "support/childprocess.h"

#include <gtest/gtest.h>

namespace {

CHILD_MAIN(EchoArguments)
{
    for (const std::string& arg : args)
        for (char c : arg)
            self.tell(c);
    self.tell('.');
    return self.hear() == 'q' ? static_cast<int>(args.size()) : 1;
}

CHILD_MAIN(WaitForever)
{
    self.tell();
    self.hear();
    for (;;) {
    }
}

TEST(ChildProcessTest, RunsItsFunctionWithItsArgumentsAndTalksBothWays)
{
    // Spaces, quotes and backslashes, also before a quote and at the end,
    // reach the child as they were.
    const ChildArgs args{"C:\\a b\\", "say \"hi\\\"", "", "x"};
    ChildProcess child(EchoArguments, args);
    std::string heard;
    for (char c = child.listen(); c != '.' && c != 0; c = child.listen())
        heard += c;
    EXPECT_EQ(heard, args[0] + args[1] + args[2] + args[3]);
    EXPECT_FALSE(child.saysWithin(20));
    child.say('q');
    EXPECT_EQ(child.wait(), 4);
    EXPECT_NE(child.pid(), 0u);
}

TEST(ChildProcessTest, AKilledChildEndsAtOnce)
{
    ChildProcess child(WaitForever);
    ASSERT_EQ(child.listen(), 'x');
    child.say();
    child.kill9();
    EXPECT_EQ(child.wait(), 128 + 9);
}

} // namespace
