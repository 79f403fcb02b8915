// The autostart store: round trips through desktop files, leaves the entries
// of others alone and writes only on synchronize.
#include <loginitems/login_items.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using loginitems::AutostartLoginItems;
using loginitems::LoginItem;

namespace {

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = (root_ / "autostart").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  static LoginItem ours(const std::string& path) {
    LoginItem item;
    item.fields = {{"Path", path}, {"Hide", false}};
    return item;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(fs::path(folder_) / name) << text;
  }

  fs::path root_;
  std::string folder_;
};

TEST_F(AutostartTest, MissingFolderIsNoListAndNewEntryBecomesDesktopFile) {
  AutostartLoginItems store(folder_);
  EXPECT_FALSE(store.copyList().has_value());

  store.setList({ours("/Applications/quorlix-controller.app")});
  EXPECT_FALSE(fs::exists(folder_)) << "written before synchronize";
  store.synchronize();

  EXPECT_EQ(read(fs::path(folder_) / "quorlix-controller.desktop"),
            "[Desktop Entry]\nType=Application\nName=quorlix-controller.app\n"
            "X-Quorlix-Hide=false\nExec=\"/Applications/quorlix-controller.app\"\n");
  const auto list = AutostartLoginItems(folder_).copyList();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].fields, ours("/Applications/quorlix-controller.app").fields);
}

TEST_F(AutostartTest, AwkwardPathsSurviveTheRoundTrip) {
  const std::vector<std::string> paths = {
      "/Applications/Quorlix Mail.app", "/a/\"quoted\"", "/a/$HOME`x`", "/a\\b",
      "/a/100%", " /leading", "/two\nlines", "/tab\there"};
  std::vector<LoginItem> items;
  for (const auto& path : paths) items.push_back(ours(path));
  AutostartLoginItems writer(folder_);
  writer.setList(items);
  writer.synchronize();

  const auto list = AutostartLoginItems(folder_).copyList();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> readBack;
  for (const auto& item : *list) readBack.push_back(item.path().value_or("<none>"));
  std::sort(readBack.begin(), readBack.end());
  std::vector<std::string> expected = paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(readBack, expected);
}

TEST_F(AutostartTest, EntriesOfOthersStayUntouchedAndNonEntriesAreNeverListed) {
  const std::string other =
      "# made by another program\n[Desktop Entry]\nType=Application\nName=Other\n"
      "Exec=other --start %U\nComment=keeps\\sspaces\n[Desktop Action x]\nExec=ignored\n";
  put("other.desktop", other);
  put("broken.desktop", "no group here\n");
  put("notes.txt", "[Desktop Entry]\nExec=/not/an/entry\n");

  AutostartLoginItems store(folder_);
  auto list = store.copyList();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].path(), std::optional<std::string>("other --start %U"));
  EXPECT_EQ(std::get<std::string>((*list)[0].fields.at("Comment")), "keeps spaces");

  list->push_back(ours("/Applications/quorlix-controller.app"));
  store.setList(*list);
  store.synchronize();
  EXPECT_EQ(read(fs::path(folder_) / "other.desktop"), other);

  list = store.copyList();
  ASSERT_EQ(list->size(), 2u);
  list->erase(list->begin() + ((*list)[0].path() == std::string("other --start %U") ? 1 : 0));
  store.setList(*list);
  store.synchronize();
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "quorlix-controller.desktop"));
  EXPECT_EQ(read(fs::path(folder_) / "other.desktop"), other);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "broken.desktop"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "notes.txt"));
}

TEST_F(AutostartTest, SamePathTwiceGivesTwoEntriesAndRemovingOneKeepsTheOther) {
  AutostartLoginItems store(folder_);
  store.setList({ours("/x/app.app"), ours("/x/app.app")});
  store.synchronize();
  auto list = store.copyList();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "app.desktop"));
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "app-2.desktop"));

  list->erase(list->begin());
  store.setList(*list);
  store.synchronize();
  EXPECT_EQ(store.copyList()->size(), 1u);
}

// A folder the caller may read but not write (another user's, reached
// through XDG_CONFIG_HOME): the removal fails and says so, and the entry
// stays.
TEST_F(AutostartTest, ARemovalTheFolderRefusesIsReportedAndTheEntryStays) {
  AutostartLoginItems writer(folder_);
  writer.setList({ours("/x/app.app")});
  ASSERT_TRUE(writer.synchronize());
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const bool root = ::geteuid() == 0;
  if (!root) ::chmod(folder_.c_str(), 0555);
  const pid_t child = ::fork();
  if (child == 0) {
    // Root reaches into any folder: the removal is tried as nobody.
    if (root && ::setresuid(65534, 65534, 65534) != 0) ::_exit(9);
    AutostartLoginItems store(folder_);
    auto list = store.copyList();
    if (!list || list->size() != 1) ::_exit(8);
    store.setList({});
    ::_exit(store.synchronize() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(folder_.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "app.desktop"));
  EXPECT_TRUE(AutostartLoginItems(folder_).synchronize()) << "nothing pending";
}

}  // namespace
