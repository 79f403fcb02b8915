// StartupItem against an in-memory login list: matching is exact, only the
// first match is removed, and nothing is written when nothing changes.
#include <desktoptools/startup_item.h>

#include "fakes.h"

#include <gtest/gtest.h>

using desktoptools::StartupItem;
using desktoptools::testing::Timeline;
using loginitems::LoginItem;
using loginitems::MemoryLoginItems;

namespace {

// Compared exactly against each entry's Path field; the tests pair it with entries that differ
// only in letter case or folder to show that matching is exact.
const std::string kController = "/Applications/quorlix-controller.app";

// Builds an entry with only the two fields addItem is expected to write, so comparing whole field
// maps catches any extra or missing key; Hide defaults to false, which makes the entry visible.
LoginItem entry(const std::string& path, bool hide = false) {
  LoginItem item;
  item.fields = {{"Path", path}, {"Hide", hide}};
  return item;
}

LoginItem withoutPath() {
  LoginItem item;
  item.fields = {{"Hide", true}, {"Name", "no path"}};
  return item;
}

// Lists each stored entry's path in order. value() throws std::bad_optional_access if the store
// holds no list, so use this only on a store that was written or built with entries.
std::vector<std::string> paths(const MemoryLoginItems& store) {
  std::vector<std::string> out;
  for (const auto& item : store.stored().value()) out.push_back(item.path().value_or("<none>"));
  return out;
}

// A new store holds no list at all. One add must create the list, write it once and synchronize
// once, and log the miss before the add.
TEST(StartupItem, AddToAbsentListCreatesItWithOneVisibleEntry) {
  MemoryLoginItems store;
  Timeline log;
  StartupItem(store, log).addItem(kController);

  ASSERT_TRUE(store.stored().has_value());
  ASSERT_EQ(store.stored()->size(), 1u);
  EXPECT_EQ((*store.stored())[0].fields, entry(kController).fields);
  EXPECT_EQ(store.synchronizeCount(), 1u);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"quorlix-launcher not found in StartupItems",
                                                    "Adding " + kController + " to StartupItems"}));
}

TEST(StartupItem, AddMatchesThePathExactlyAndOnlyOnce) {
  MemoryLoginItems store({withoutPath(), entry("/applications/Quorlix-Controller.app")});
  Timeline log;
  StartupItem item(store, log);
  item.addItem(kController);  // differs in letter case only: a new entry
  item.addItem(kController);  // now present: nothing changes

  EXPECT_EQ(paths(store), (std::vector<std::string>{"<none>", "/applications/Quorlix-Controller.app",
                                                    kController}));
  // There is one write in total, because the second addItem finds the entry and stores nothing.
  EXPECT_EQ(store.setCount(), 1u);
  // The first add logs the miss and the add, and the second logs the find and that nothing was
  // added, which makes four lines.
  const auto events = log.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], "quorlix-launcher found in StartupItems");
  EXPECT_EQ(events[3], "quorlix-launcher not added to StartupItems");
}

TEST(StartupItem, RemoveTakesOnlyTheFirstMatchAndLogsItsIndex) {
  const std::string item = "/usr/local/quorlix/quorlix-controller.app";
  LoginItem extra = entry(item);
  extra.fields["Extra"] = std::string("kept");
  // The first match is at index 2, after the pathless entry and /other.app, and it carries an
  // extra field; the plain copy at index 3 must remain.
  MemoryLoginItems store({withoutPath(), entry("/other.app"), extra, entry(item)});
  Timeline log;
  StartupItem(store, log).removeItem(item);

  EXPECT_EQ(paths(store), (std::vector<std::string>{"<none>", "/other.app", item}));
  // The remaining entry has no Extra field, which shows that the first match was taken, not the
  // last.
  EXPECT_EQ(store.stored()->back().fields, entry(item).fields);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"quorlix-launcher found in StartupItems",
                                                    "Removing entry from StartupItems at location: 2",
                                                    "StartupItem for Quorlix-Mail removed"}));
}

// A store that cannot write the removal (another user's autostart folder)
// is not reported as a removal.
TEST(StartupItem, ARemovalTheStoreCouldNotWriteSaysSo) {
  const std::string item = "/usr/local/quorlix/quorlix-controller.app";
  MemoryLoginItems store({entry(item)});
  // The store rejects the write, so removeItem returns false and the list keeps its one entry.
  store.refuseWrites = true;
  Timeline log;
  EXPECT_FALSE(StartupItem(store, log).removeItem(item));
  EXPECT_EQ(paths(store), std::vector<std::string>{item});
  EXPECT_EQ(log.events(), (std::vector<std::string>{"quorlix-launcher found in StartupItems",
                                                    "Removing entry from StartupItems at location: 0",
                                                    "StartupItem for Quorlix-Mail could not be removed"}));
  store.refuseWrites = false;
  EXPECT_TRUE(StartupItem(store, log).removeItem(item));
  // With the entry gone, a second removal finds no match and still returns true, so having nothing
  // to remove counts as success.
  EXPECT_TRUE(StartupItem(store, log).removeItem(item)) << "nothing left to remove";
}

TEST(StartupItem, RemoveOfAnUnlistedPathWritesNothing) {
  // Each loop variable is a copy, so both stores start at zero writes: one has no list, and one
  // has only entries that do not match.
  for (auto store : {MemoryLoginItems(), MemoryLoginItems({withoutPath(), entry("/other.app")})}) {
    Timeline log;
    StartupItem(store, log).removeItem("/usr/local/quorlix/quorlix-controller.app");
    EXPECT_EQ(store.setCount(), 0u);
    EXPECT_EQ(store.synchronizeCount(), 0u);
    EXPECT_EQ(log.events(), std::vector<std::string>{"quorlix-launcher not found in StartupItems"});
  }
}

TEST(StartupItem, ExistsReportsTheFirstIndex) {
  MemoryLoginItems unused;
  Timeline log;
  StartupItem item(unused, log);
  // "/a" is at indexes 1 and 3, and the lookup must report 1.
  const std::vector<LoginItem> items = {withoutPath(), entry("/a"), entry("/b"), entry("/a")};
  // It starts at 99 to show that a hit writes the index and a miss leaves it untouched.
  std::size_t index = 99;
  EXPECT_TRUE(item.exists("/a", items, &index));
  EXPECT_EQ(index, 1u);
  // The index pointer is optional.
  EXPECT_TRUE(item.exists("/b", items));
  EXPECT_FALSE(item.exists("/c", items, &index));
  EXPECT_EQ(index, 1u);
  // An empty list is always a miss.
  EXPECT_FALSE(item.exists("/a", {}, &index));
}

}  // namespace
