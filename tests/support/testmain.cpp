// The tests' main: a child started anew (tests/support/childprocess.h) runs
// its function instead of the tests.
#include <gtest/gtest.h>

#include "support/childprocess.h"

int main(int argc, char** argv)
{
    int code = 0;
    if (RunChildIfAsked(argc, argv, &code))
        return code;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
