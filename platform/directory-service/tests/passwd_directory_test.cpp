// The password database agrees with itself and with getpwuid.
#include <directoryservice/user_directory.h>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Assumes the test runs as a user that has a password entry, and that the database holds "root".
TEST(PasswdDirectory, ListsTheCurrentUserAndRootWithTheirHomes) {
  directoryservice::PasswdDirectory directory;
  const auto users = directory.allUsers();
  EXPECT_EQ(users.sources, 1u);

  const passwd* self = ::getpwuid(::getuid());
  ASSERT_NE(self, nullptr);
  const std::string name = self->pw_name;
  EXPECT_EQ(directory.currentUserName(), name);
  EXPECT_NE(std::find(users.names.begin(), users.names.end(), name), users.names.end());
  EXPECT_NE(std::find(users.names.begin(), users.names.end(), "root"), users.names.end());
  EXPECT_EQ(directory.homeFolder(name), std::optional<std::string>(self->pw_dir));
  // A name full of shell characters is only a lookup that finds no one.
  EXPECT_FALSE(directory.homeFolder("no such user; rm -rf /").has_value());
}

// $HOME names whatever the caller likes; the home folder is the database's.
TEST(PasswdDirectory, CurrentHomeFolderIsTheDatabasesWhateverHomeSays) {
  const passwd* self = ::getpwuid(::getuid());
  ASSERT_NE(self, nullptr);
  const std::string expected = self->pw_dir;
  const char* saved = std::getenv("HOME");
  // The value is copied because setenv may replace the string `saved` points to.
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/someone-else", 1);
  // The real user id has an entry, so $HOME is never consulted and the changed value has no
  // effect.
  EXPECT_EQ(directoryservice::PasswdDirectory().currentHomeFolder(), expected);
  if (saved != nullptr) ::setenv("HOME", before.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(PasswdDirectory, UserRecordCarriesIdsAndGroupsOfTheDatabase) {
  directoryservice::PasswdDirectory directory;
  const auto root = directory.user("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  // getgrouplist includes the primary group, so gid 0 is among root's groups.
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
  // Both calls read the same password entry, so the home folders must agree.
  EXPECT_EQ(root->home, directory.homeFolder("root"));
  EXPECT_FALSE(directory.user("no such user").has_value());
}

TEST(PasswdDirectory, GroupIdIsTheGroupDatabasesAndNothingForAnUnknownGroup) {
  directoryservice::PasswdDirectory directory;
  const group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(directory.groupId(own->gr_name), std::optional<gid_t>(::getgid()));
  EXPECT_EQ(directory.groupId("root"), std::optional<gid_t>(0));
  EXPECT_FALSE(directory.groupId("no such group").has_value());
  // An empty group name is a lookup that finds nothing, not an error.
  EXPECT_FALSE(directory.groupId("").has_value());
}

}  // namespace
