// The uninstaller tool: stops the product, or removes it for the current user
// or for all users, one command word per run.
//
// Its root steps need root rights: it runs as root, or installed set-user-id
// root for "current" and "stop". It refuses with status 1, before it changes
// anything, when it cannot become root; "stop" (every user's protection)
// only runs for a caller who is root or in the administrators' group, and
// "all" only for a caller who is root. Every user's own files are changed
// with that user's ids.
#pragma once

#include <desktoptools/installation.h>
#include <desktoptools/product_service.h>
#include <desktoptools/system.h>
#include <directoryservice/user_directory.h>
#include <loginitems/login_items.h>
#include <platformfirewall/firewall.h>
#include <platformlog/log.h>
#include <quorlix/build_config.h>
#include <usernotification/user_notification.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace desktoptools {

// The text by which "all" recognises a file outside the installation folder
// as the product's own; files without it belong to someone else and stay.
extern const char* const kInstalledMarker;

// The redirector's firewall rule number.
constexpr std::uint16_t kRedirectorRule = 1;

struct UninstallerPaths {
  std::string installFolder = quorlix::build::install_folder;
  // Removed by "all" before the installation folder, each only when it is a
  // regular file carrying kInstalledMarker: the units where the install step
  // puts them (the service and its boot-time refusals), the service's unit in
  // the administrator's folder, where an earlier
  // installation put it and where a copy of it overrides it.
  std::vector<std::string> markedFiles = {quorlix::build::systemd_unit_file, quorlix::build::systemd_refusals_unit_file,
                                          "/etc/systemd/system/quorlix.service",
                                          "/etc/ppp/ip-up", "/etc/ppp/ip-down"};
  // The root daemons' folder in /run (the bootstrap's lock and the root-only
  // copies of the users' redirector settings, redirector keys included):
  // removed by "all" once the daemons are stopped.
  std::string runtimeFolder = "/run/quorlix";
  // The group whose members may stop every user's protection ("stop") as
  // root may; a group that does not exist admits only root.
  std::string adminGroup = quorlix::build::admin_group;
};

// The login items of a user with this home folder (for "all", which cleans
// every user's entries).
using LoginItemsForHome = std::function<std::unique_ptr<loginitems::LoginItemStore>(const std::string& home)>;

// The services are borrowed and must outlive the objects that use them.
struct UninstallerServices {
  System& system;
  platformlog::Log& log;
  loginitems::LoginItemStore& loginItems;  // the caller's
  directoryservice::UserDirectory& directory;
  usernotification::UserNotification& notification;
  std::ostream& out;  // the one line that goes to standard output
  platformfirewall::firewall& firewall;
  ProductService& service;
  LoginItemsForHome loginItemsForHome;
  // The environment the caller started the tool with, when the tool cleared
  // its own for its root phase (started set-user-id): the caller's own
  // deletion run for "current" gets it back (it shows the caller questions
  // on the caller's display). Nothing: children inherit the tool's.
  std::optional<std::vector<std::string>> callerEnvironment = std::nullopt;
};

// The exit status for a command line the tool does not take.
constexpr int kUsageStatus = 2;

class Uninstaller {
 public:
  Uninstaller(UninstallerPaths paths, UninstallerServices services);

  // Each returns the exit status with which the process must end at once
  // (1), or 0 when the tool goes on normally.
  int uninstallCurrentUser();
  // Stops the daemons and removes their rules first and the installation
  // folder (which holds this tool) last, this tool's own program after
  // everything else in it: a run cut short at any step leaves the tool in
  // place, and running it again finishes the job. While a user's folder
  // stayed (the deletion run failed or got no answer) or the rules stay, the
  // installation is kept whole, with the update processor and what its
  // deletion run needs, so that running "all" again can finish; the status
  // is then 1.
  int uninstallAllUsers();
  int stopQuorlix();
  // Not implemented: says so and fails (1).
  int revertToLastVersion();

  // All user record names; nothing when the directory failed (logged).
  std::optional<std::vector<std::string>> createUserList();

  // The login item the launcher registers: the installed launcher.
  const std::string& itemPath() const { return itemPath_; }

 private:
  bool refuseWithoutRoot(const std::string& word);
  // Whether the caller (real ids and groups) is root or a member of the
  // administrators' group.
  bool callerAdministers();
  // How one user's deletion run ended.
  struct Deletion {
    bool failed = false;  // the run failed, got no answer, or left the folder
    bool stayed = false;  // the user folder is still there
  };
  Deletion runUserDeletion(const std::string& userFolder, const Credentials& user, bool currentUserOnly);
  // Logs the users whose user folders stayed ("name (folder)" each).
  void logFoldersLeft(const std::vector<std::string>& users);
  bool removeLoginItems(const Credentials& user, loginitems::LoginItemStore& store);
  // The redirector's rules: every user's, or only `owner`'s.
  bool deleteRedirectorRules(std::optional<uid_t> owner = std::nullopt);
  // Whether the entry at `path` (taken by lstat into `entry`) is there and
  // may be removed; logs why not.
  bool mayRemove(const std::string& path, struct stat& entry);
  void removeMarkedFile(const std::string& path);
  // The steps of "all". One user's login items and user folder (a folder
  // that stayed is added to `foldersLeft`); false when something failed.
  bool removeUserParts(const std::string& name, std::vector<std::string>& foldersLeft);
  // With root's rights: the service, the daemons, their runtime folder and
  // rules, the marked files, and the installation unless a user folder
  // stayed or the rules did; false when the rules stayed.
  bool removeSystemParts(bool foldersStayed);
  void removeInstallation();
  void removeRuntimeFolder();
  // Removes everything below `folder` (links as themselves), one step each,
  // but the file with this device and inode and the folders that hold it;
  // true when that file was found there.
  bool emptyFolderBut(const std::string& folder, dev_t keepDevice, ino_t keepInode);
  bool becomeRoot();
  bool returnToCaller();

  UninstallerPaths paths_;
  UninstallerServices services_;
  std::string itemPath_;
  Credentials caller_;
};

// Writes the usage text to the log.
void stop(platformlog::Log& log);
// Writes the usage text with --help and --version to `out`.
void printUninstallerUsage(std::ostream& out);

// The tool's main: `arguments` without the program name. Returns the exit
// status: --help and --version print to services.out and end with 0; a
// command line other than one known word logs the usage and ends with
// kUsageStatus before anything is changed.
int uninstallerMain(const std::vector<std::string>& arguments, const UninstallerPaths& paths,
                    UninstallerServices services);

// True when the process may delete the entry at `path` itself (not what lies
// below it): it exists, and its folder is writable and searchable, and when
// that folder is sticky we own the entry or the folder.
bool isDeletable(const std::string& path);

}  // namespace desktoptools
