// The assertion macro: the whole report on one line of standard error, then
// the abort; a true expression does nothing and is evaluated once.
#include <orvteli/assert.h>

#include <gtest/gtest.h>

TEST(OrvteliAssertDeathTest, ReportsFileLineAndExpressionAsWritten)
{
    int evaluated = 0;
    ORVTELI_ASSERT(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);

    const char* object = nullptr;
    const unsigned line = __LINE__ + 1;
    EXPECT_DEATH(ORVTELI_ASSERT(object != nullptr && "set up first"),
                 std::string("^") + __FILE__ + ":" + std::to_string(line) +
                     ": failed assertion `object != nullptr && \"set up first\"'\n$");
}
