// The user records of this machine: every user's record name and home
// folder, and the current user's name and home folder.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace directoryservice {

// The step of reading the user records that failed.
enum class Stage {
  FindSearchNode,  // the source of user records could not be found or read
  NodeName,        // the source could not be named
  OpenNode,        // the source could not be opened
};

class DirectoryError : public std::runtime_error {
 public:
  DirectoryError(Stage stage, int status);
  Stage stage() const noexcept { return stage_; }
  int status() const noexcept { return status_; }

 private:
  Stage stage_;
  int status_;
};

// What a user's own processes run as: ids, supplementary groups, home.
struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;        // supplementary groups, the primary included
  std::optional<std::string> home;  // nothing when the user has none
};

struct UserList {
  std::size_t sources = 0;          // record sources searched
  std::vector<std::string> names;   // record names, system accounts included
};

class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // All user record names in the directory's order; may be empty.
  // Raises DirectoryError when the records cannot be read.
  virtual UserList allUsers() = 0;
  // The home folder of `name`; nothing when there is no such user or the
  // user has no home folder.
  virtual std::optional<std::string> homeFolder(const std::string& name) = 0;
  // The ids, groups and home folder of `name`; nothing when there is no
  // such user.
  virtual std::optional<UserRecord> user(const std::string& name) = 0;
  // The id of the group `name`; nothing when there is no such group.
  virtual std::optional<gid_t> groupId(const std::string& name) = 0;
  // The name and home folder of the user the process runs as (real user id).
  virtual std::string currentUserName() = 0;
  virtual std::string currentHomeFolder() = 0;
};

// The system's user database through getpwent/getpwnam_r (files, NSS).
// The current home folder is the password entry's of the real user id; $HOME
// only for an id without an entry, and never with raised rights.
class PasswdDirectory : public UserDirectory {
 public:
  UserList allUsers() override;
  std::optional<std::string> homeFolder(const std::string& name) override;
  std::optional<UserRecord> user(const std::string& name) override;
  std::optional<gid_t> groupId(const std::string& name) override;
  std::string currentUserName() override;
  std::string currentHomeFolder() override;
};

// Simulated directory for tests: fixed users in the given order.
class FixedDirectory : public UserDirectory {
 public:
  struct User {
    User(std::string name, std::optional<std::string> home, uid_t uid = 0, gid_t gid = 0,
         std::vector<gid_t> groups = {})
        : name(std::move(name)), home(std::move(home)), uid(uid), gid(gid), groups(std::move(groups)) {}
    std::string name;
    std::optional<std::string> home;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };
  FixedDirectory(std::vector<User> users, std::string currentName, std::string currentHome);
  // Makes every later allUsers() raise DirectoryError(stage, status).
  void failWith(Stage stage, int status);
  // Adds the group `name` with id `gid` (there are none at first).
  void addGroup(const std::string& name, gid_t gid) { groups_[name] = gid; }

  UserList allUsers() override;
  std::optional<std::string> homeFolder(const std::string& name) override;
  std::optional<UserRecord> user(const std::string& name) override;
  std::optional<gid_t> groupId(const std::string& name) override;
  std::string currentUserName() override { return currentName_; }
  std::string currentHomeFolder() override { return currentHome_; }

 private:
  std::vector<User> users_;
  std::string currentName_;
  std::string currentHome_;
  std::optional<std::pair<Stage, int>> failure_;
  std::map<std::string, gid_t> groups_;
};

}  // namespace directoryservice
