// The account-list reply parser: valid replies and every format error, with
// the entries that stay in the list after an error.
#include <guiaccounts/accountlist.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct ParseCase {
    const char* reply;
    AccountList expected;  // what the list holds afterwards
    const char* error;     // exception text, or null
};

const ParseCase kCases[] = {
    {"", {}, nullptr},
    {"CK:ann$b$c,T1:joe$d", {{"ann.b.c", "CK"}, {"joe.d", "T1"}}, nullptr},
    {"CK:x:y", {{"x:y", "CK"}}, nullptr},
    {":x", {{"x", ""}}, nullptr},
    {"CK:", {{"", "CK"}}, nullptr},
    {"ZZ:a", {{"a", "ZZ"}}, nullptr},
    {"CK:a,", {{"a", "CK"}}, "Account list has wrong format...."},
    {",CK:a", {}, "Account list has wrong format...."},
    {"CK:a,,T1:b", {{"a", "CK"}}, "Account list has wrong format...."},
    {"CKa", {}, "Account list has wrong format (missing ':')..."},
    {"CK:a,T1b,RK:c", {{"a", "CK"}}, "Account list has wrong format (missing ':')..."},
};

TEST(AccountListTest, ParsesRepliesAndKeepsEntriesBeforeAnError)
{
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.reply);
        AccountList list{{"old", "CK"}};  // old entries are always dropped
        if (c.error) {
            try {
                parseAccountList(list, c.reply);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_NO_THROW(parseAccountList(list, c.reply));
        }
        EXPECT_EQ(list, c.expected);
    }
}

TEST(AccountListTest, NullTextIsAFormatErrorNotACrash)
{
    AccountList list{{"old", "CK"}};
    EXPECT_THROW(parseAccountList(list, nullptr), std::runtime_error);
    EXPECT_TRUE(list.empty());
}

TEST(AccountListTest, PendingOnlyForExactC0OrT0)
{
    EXPECT_FALSE(keyCreationPending({}));
    EXPECT_FALSE(keyCreationPending({{"a", "CK"}, {"b", "C1"}, {"c", "C0 "}, {"d", "t0"}}));
    EXPECT_TRUE(keyCreationPending({{"a", "CK"}, {"b", "RK"}, {"c", "C0"}}));
    EXPECT_TRUE(keyCreationPending({{"a", "T0"}}));
}

}  // namespace
