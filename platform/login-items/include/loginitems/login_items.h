// The current user's login items: the ordered list of applications opened
// when the user logs in. Callers read the whole list, change a copy and hand
// the whole list back; the store then writes it out on synchronize().
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace loginitems {

// Keys every caller relies on: "Path" holds the application's full path as a
// string, "Hide" a boolean. Entries made by others may carry further keys.
extern const char* const kPathKey;
extern const char* const kHideKey;

using Value = std::variant<bool, std::string>;

struct LoginItem {
  std::map<std::string, Value> fields;
  // Where the store keeps the entry (an opaque name); empty for an entry the
  // caller made. Callers copy it along and never compare it.
  std::string origin;

  // The "Path" string, or nothing when the entry has no string "Path".
  std::optional<std::string> path() const;
};

class LoginItemStore {
 public:
  virtual ~LoginItemStore() = default;
  // The list as it stands, pending changes included; nothing when the user
  // has no list at all. An unreadable list counts as none.
  virtual std::optional<std::vector<LoginItem>> copyList() = 0;
  // Replaces the whole list. Nothing is written before synchronize().
  virtual void setList(const std::vector<LoginItem>& items) = 0;
  // Writes a pending list out. False when any of it could not be written
  // (an entry not written or not removed, a folder not made): what could
  // not be written stays as the store keeps it. True with nothing pending.
  virtual bool synchronize() = 0;
};

// Login items as XDG autostart entries: one "<name>.desktop" file per item in
// `folder`, ordered by file name. "Path" is the entry's Exec command (one
// quoted argument when we write it), "Hide" the key "X-Quorlix-Hide"; the keys
// Type, Name and Version belong to the file format and are not shown as
// fields; every other key of the [Desktop Entry] group is a string field.
// Entries that are unchanged are left untouched, removed entries are deleted,
// new or changed ones are written anew. Files that are not readable desktop
// entries are never listed and never touched.
class AutostartLoginItems : public LoginItemStore {
 public:
  explicit AutostartLoginItems(std::string folder);
  std::optional<std::vector<LoginItem>> copyList() override;
  void setList(const std::vector<LoginItem>& items) override;
  bool synchronize() override;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::optional<std::vector<LoginItem>> pending_;
};

// The current user's autostart folder: $XDG_CONFIG_HOME/autostart, or
// $HOME/.config/autostart when XDG_CONFIG_HOME is unset or empty.
std::string userAutostartFolder();

// Simulated store for tests: keeps the list in memory and counts the calls.
class MemoryLoginItems : public LoginItemStore {
 public:
  MemoryLoginItems() = default;
  explicit MemoryLoginItems(std::vector<LoginItem> items) : stored_(std::move(items)) {}

  std::optional<std::vector<LoginItem>> copyList() override;
  void setList(const std::vector<LoginItem>& items) override;
  bool synchronize() override;

  // When set, synchronize writes nothing and fails, as a store the user may
  // not write does.
  bool refuseWrites = false;

  // What a fresh reader would see: the list written by the last synchronize().
  const std::optional<std::vector<LoginItem>>& stored() const { return stored_; }
  std::size_t setCount() const { return setCount_; }
  std::size_t synchronizeCount() const { return synchronizeCount_; }

 private:
  std::optional<std::vector<LoginItem>> stored_;
  std::optional<std::vector<LoginItem>> pending_;
  std::size_t setCount_ = 0;
  std::size_t synchronizeCount_ = 0;
};

}  // namespace loginitems
