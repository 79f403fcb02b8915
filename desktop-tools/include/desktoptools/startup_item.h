// StartupItem: finds, adds and removes the current user's login item for an
// application path. Keeps no state: every operation reads the list afresh.
#pragma once

#include <loginitems/login_items.h>
#include <platformlog/log.h>

#include <cstddef>
#include <string>
#include <vector>

namespace desktoptools {

class StartupItem {
 public:
  // Both are borrowed and must outlive the object.
  StartupItem(loginitems::LoginItemStore& store, platformlog::Log& log);

  // True when an entry whose "Path" equals `path` exactly is in `items`; the
  // index of the first such entry goes to `index` when given. Logs the
  // outcome.
  bool exists(const std::string& path, const std::vector<loginitems::LoginItem>& items,
              std::size_t* index = nullptr);
  // Appends {"Path": path, "Hide": false} unless an entry for `path` exists.
  void addItem(const std::string& path);
  // Removes the first entry for `path`, when there is one. False when the
  // store could not write the removal (logged).
  bool removeItem(const std::string& path);

 private:
  loginitems::LoginItemStore& store_;
  platformlog::Log& log_;
};

}  // namespace desktoptools
