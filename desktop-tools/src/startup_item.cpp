// The login-item helper shared by the launcher and the uninstaller. The
// caller goes on whatever the store does; a removal says whether it was
// written.
#include <desktoptools/startup_item.h>

namespace desktoptools {

using loginitems::LoginItem;

// The store and log are held by reference, so both must outlive this helper.
StartupItem::StartupItem(loginitems::LoginItemStore& store, platformlog::Log& log)
    : store_(store), log_(log) {}

// Scans the list in order and stops at the first entry whose path matches, so with duplicates the
// index written is the earliest one. The index is written only on a match and only when a pointer
// is given. Each call logs found or not found.
bool StartupItem::exists(const std::string& path, const std::vector<LoginItem>& items,
                         std::size_t* index) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].path() == path) {
      log_.write("quorlix-launcher found in StartupItems");
      if (index != nullptr) *index = i;
      return true;
    }
  }
  log_.write("quorlix-launcher not found in StartupItems");
  return false;
}

void StartupItem::addItem(const std::string& path) {
  // A store that yields no list is treated as an empty one, so the first add writes a list holding
  // only this entry.
  std::vector<LoginItem> items = store_.copyList().value_or(std::vector<LoginItem>{});
  if (exists(path, items)) {
    log_.write("quorlix-launcher not added to StartupItems");
    return;
  }
  log_.write("Adding " + path + " to StartupItems");
  LoginItem item;
  item.fields[loginitems::kPathKey] = path;
  item.fields[loginitems::kHideKey] = false;
  items.push_back(std::move(item));
  // The whole list is written back, and the result of synchronize is not looked at here, unlike in
  // removeItem.
  store_.setList(items);
  store_.synchronize();
}

bool StartupItem::removeItem(const std::string& path) {
  std::vector<LoginItem> items = store_.copyList().value_or(std::vector<LoginItem>{});
  std::size_t index = 0;
  // An entry that is not there counts as removed, so a repeated removal still returns true.
  if (!exists(path, items, &index)) return true;
  log_.write("Removing entry from StartupItems at location: " + std::to_string(index));
  // Only the first match is erased; a second entry with the same path stays in the list.
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  store_.setList(items);
  // The result follows synchronize alone: setList's own outcome is not checked.
  if (!store_.synchronize()) {
    log_.write("StartupItem for Quorlix-Mail could not be removed");
    return false;
  }
  log_.write("StartupItem for Quorlix-Mail removed");
  return true;
}

}  // namespace desktoptools
