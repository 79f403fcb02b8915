// The uninstaller tool: stops the product, or removes it for the current user
// or for all users, one command word per run.
//
// Its root steps need root rights: it runs as root, or installed set-user-id
// root for "current" and "stop". It refuses with status 1, before it changes
// anything, when it cannot become root, and "all" only runs for a caller who
// is root. Every user's own files are changed with that user's ids.
#pragma once

#include <desktoptools/installation.h>
#include <desktoptools/product_service.h>
#include <desktoptools/system.h>
#include <directoryservice/user_directory.h>
#include <loginitems/login_items.h>
#include <platformfirewall/firewall.h>
#include <platformlog/log.h>
#include <usernotification/user_notification.h>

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
  std::string installFolder = "/usr/local/quorlix";
  // Removed by "all" after the installation folder, each only when it is a
  // regular file carrying kInstalledMarker.
  std::vector<std::string> markedFiles = {"/etc/systemd/system/quorlix.service", "/etc/ppp/ip-up",
                                          "/etc/ppp/ip-down"};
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
};

class Uninstaller {
 public:
  Uninstaller(UninstallerPaths paths, UninstallerServices services);

  // Each returns the exit status with which the process must end at once
  // (1), or 0 when the tool goes on normally.
  int uninstallCurrentUser();
  int uninstallAllUsers();
  int stopQuorlix();
  int revertToLastVersion();

  // All user record names; nothing when the directory failed (logged).
  std::optional<std::vector<std::string>> createUserList();

  // The login item the launcher registers: the installed launcher.
  const std::string& itemPath() const { return itemPath_; }

 private:
  bool refuseWithoutRoot(const std::string& word);
  void runUserDeletion(const std::string& userFolder, const Credentials& user, bool currentUserOnly);
  bool removeLoginItems(const Credentials& user, loginitems::LoginItemStore& store);
  // The redirector's rules: every user's, or only `owner`'s.
  bool deleteRedirectorRules(std::optional<uid_t> owner = std::nullopt);
  void removeMarkedFile(const std::string& path);
  bool becomeRoot();
  bool returnToCaller();

  UninstallerPaths paths_;
  UninstallerServices services_;
  std::string itemPath_;
  Credentials caller_;
};

// Writes the usage text to the log.
void stop(platformlog::Log& log);

// The tool's main: `arguments` without the program name. Returns the exit
// status.
int uninstallerMain(const std::vector<std::string>& arguments, const UninstallerPaths& paths,
                    UninstallerServices services);

// True when the process may delete the entry at `path` itself (not what lies
// below it): it exists, and its folder is writable and searchable, and when
// that folder is sticky we own the entry or the folder.
bool isDeletable(const std::string& path);

}  // namespace desktoptools
