// The uninstaller's commands.
#include <desktoptools/startup_item.h>
#include <desktoptools/uninstaller.h>

#include "file_exists.h"

#include <platformfiles/files.h>

#include <signal.h>
#include <quorlix/build_config.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace desktoptools {

const char* const kInstalledMarker = "Installed by Quorlix Mail; removed by quorlix-uninstaller";

namespace {

// The entry that earlier builds of the launcher registered; it starts
// nothing on Linux and goes with the current one.
const char* const kFormerLoginItem = "/Applications/quorlix-controller.app";

// Whether the regular file at `path` (not a link) carries the marker in its
// first few kilobytes.
bool carriesMarker(const std::string& path) {
  const platformfiles::open_result file = platformfiles::open_path(path, {platformfiles::open_rules::file}, false);
  std::string head;
  return file && platformfiles::read_all(file.fd.get(), head, 4096) &&
         head.find(kInstalledMarker) != std::string::npos;
}

}  // namespace

bool isDeletable(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return false;
  std::string folder = fs::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat parent {};
  if (::stat(folder.c_str(), &parent) != 0) return false;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return false;
  if ((parent.st_mode & S_ISVTX) != 0) {
    const uid_t self = ::geteuid();
    return self == 0 || entry.st_uid == self || parent.st_uid == self;
  }
  return true;
}

Uninstaller::Uninstaller(UninstallerPaths paths, UninstallerServices services)
    : paths_(std::move(paths)),
      services_(std::move(services)),
      itemPath_(installedLauncher(paths_.installFolder)),
      caller_{services_.system.realUserId(), services_.system.realGroupId(), services_.system.callerGroups()} {}

bool Uninstaller::refuseWithoutRoot(const std::string& word) {
  if (services_.system.hasRootRights()) return false;
  services_.log.write("quorlix-uninstaller " + word +
                      " needs root rights: run it as root or install it set-user-id root. Nothing was changed.");
  return true;
}

bool Uninstaller::callerAdministers() {
  if (caller_.uid == 0) return true;
  const std::optional<gid_t> admin = services_.directory.groupId(paths_.adminGroup);
  if (!admin) return false;
  return caller_.gid == *admin ||
         std::find(caller_.groups.begin(), caller_.groups.end(), *admin) != caller_.groups.end();
}

bool Uninstaller::becomeRoot() {
  try {
    services_.system.becomeRoot();
    return true;
  } catch (const PrivilegeError& error) {
    services_.log.write(std::string("Could not become root: ") + error.what());
    return false;
  }
}

bool Uninstaller::returnToCaller() {
  try {
    services_.system.becomeUser(caller_);
    return true;
  } catch (const PrivilegeError& error) {
    services_.log.write(std::string("Could not return to the caller's ids: ") + error.what());
    return false;
  }
}

namespace {

bool somethingAt(const std::string& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0;
}

}  // namespace

Uninstaller::Deletion Uninstaller::runUserDeletion(const std::string& userFolder, const Credentials& user,
                                                   bool currentUserOnly) {
  const bool existed = somethingAt(userFolder);
  // The run works in a tree its user controls: it gets that user's ids,
  // never the tool's root.
  std::vector<std::string> arguments = {
      "--user-folder",   userFolder,
      "--client-folder", paths_.installFolder,
      "--system-folder", paths_.installFolder,
      "--uid",           std::to_string(user.uid),
      "--gid",           std::to_string(user.gid),
      "--user-delete"};
  if (currentUserOnly) arguments.push_back("--user-delete-currentuser");
  ChildOptions options;
  options.as = user;
  // The caller's own run asks the caller on the caller's display.
  if (currentUserOnly) options.environment = services_.callerEnvironment;
  std::string why;
  const int status =
      services_.system.runAndWait(paths_.installFolder + "/quorlix-sup-processor", arguments, options, &why);
  if (status < 0 && !why.empty()) services_.log.write(why);
  // The run's status alone does not tell: "delete nothing" ends with 0 as
  // well. What is left on disk does.
  Deletion outcome;
  outcome.stayed = somethingAt(userFolder);
  if (status != 0) {
    services_.log.write("quorlix-sup-processor failed with key revokation.");
    outcome.failed = existed || outcome.stayed;
  } else if (outcome.stayed) {
    services_.log.write("quorlix-sup-processor ended, but " + userFolder +
                        " is still there: nothing was deleted, or its deletion failed");
    outcome.failed = true;
  } else {
    services_.log.write("quorlix-sup-processor succeeded with key revokation.");
  }
  return outcome;
}

void Uninstaller::logFoldersLeft(const std::vector<std::string>& users) {
  if (users.empty()) return;
  std::string list;
  for (const std::string& user : users) list += (list.empty() ? "" : ", ") + user;
  services_.log.write("User folders left in place: " + list);
}

bool Uninstaller::removeLoginItems(const Credentials& user, loginitems::LoginItemStore& store) {
  // The autostart folder belongs to the user: it is changed with the user's
  // ids, so that links planted there lead nowhere the user could not go.
  return services_.system.runAsUser(user, [&] {
    StartupItem item(store, services_.log);
    const bool current = item.removeItem(itemPath_);
    return item.removeItem(kFormerLoginItem) && current;
  });
}

bool Uninstaller::deleteRedirectorRules(std::optional<uid_t> owner) {
  // Until nothing of ours is left, however long a loaded firewall takes.
  const platformfirewall::retry_note note = [&](const std::string& why) {
    services_.log.write("Removing the firewall rules of quorlix-redir: " + why);
  };
  try {
    if (owner) {
      // The owner's refusal too: a user no longer protected is not refused
      // either.
      for (const std::uint16_t number : {kRedirectorRule, platformfirewall::kRefusalNumber})
        platformfirewall::remove_rules_of_until_gone(services_.firewall, number, *owner, note);
    } else {
      platformfirewall::remove_all_until_gone(services_.firewall, note);  // every rule, chain and jump of ours
    }
    return true;
  } catch (const platformfirewall::firewall_error& error) {
    services_.log.write(std::string("Could not remove the firewall rules of quorlix-redir: ") + error.what());
    return false;
  }
}

bool Uninstaller::mayRemove(const std::string& path, struct stat& entry) {
  if (::lstat(path.c_str(), &entry) != 0 && errno == ENOENT) {
    services_.log.write(path + " not found");
    return false;
  }
  if (!isDeletable(path)) {
    services_.log.write(path + " is not deletable");
    return false;
  }
  return true;
}

void Uninstaller::removeMarkedFile(const std::string& path) {
  struct stat entry {};
  if (!mayRemove(path, entry)) return;
  if (!carriesMarker(path)) {
    services_.log.write(path + " was not installed by Quorlix Mail: left in place");
    return;
  }
  std::error_code ignored;
  fs::remove(path, ignored);
}

int Uninstaller::uninstallCurrentUser() {
  if (refuseWithoutRoot("current")) return 1;
  services_.log.write("ItemPath is: " + itemPath_);
  bool clean = removeLoginItems(caller_, services_.loginItems);
  const std::string name = services_.directory.currentUserName();
  services_.log.write("uninstalling current user: " + name);
  const std::string userFolder = services_.directory.currentHomeFolder() + "/.quorlix";
  const Deletion deletion = runUserDeletion(userFolder, caller_, true);
  if (deletion.stayed) logFoldersLeft({name + " (" + userFolder + ")"});
  clean = !deletion.failed && clean;
  services_.system.signalByName("quorlix-controller", SIGKILL, caller_.uid);
  if (!becomeRoot()) return 1;
  // The redirector is root's; a user's program of the same name is left.
  services_.system.signalByName("quorlix-redir", SIGHUP, uid_t{0});
  services_.system.sleepSeconds(14);
  // The caller's rules only: another user's redirector goes on diverting.
  clean = deleteRedirectorRules(caller_.uid) && clean;
  services_.system.sleepSeconds(2);
  services_.system.signalByName("quorlix-redir", SIGHUP, uid_t{0});
  if (!returnToCaller()) return 1;
  return clean ? 0 : 1;
}

int Uninstaller::uninstallAllUsers() {
  if (refuseWithoutRoot("all")) return 1;
  if (caller_.uid != 0) {
    services_.log.write("quorlix-uninstaller all removes the data of every user and must be started by root "
                        "(for example with sudo). Nothing was changed.");
    return 1;
  }
  const auto users = createUserList();
  if (!users) return 1;
  bool clean = removeLoginItems(caller_, services_.loginItems);
  services_.system.stepDone();
  std::vector<std::string> foldersLeft;
  for (const std::string& name : *users) clean = removeUserParts(name, foldersLeft) && clean;
  logFoldersLeft(foldersLeft);

  if (!becomeRoot()) return 1;
  clean = removeSystemParts(!foldersLeft.empty()) && clean;
  if (!returnToCaller()) return 1;
  return clean ? 0 : 1;
}

bool Uninstaller::removeUserParts(const std::string& name, std::vector<std::string>& foldersLeft) {
  System& system = services_.system;
  const auto user = services_.directory.user(name);
  if (!user || !user->home) return true;
  bool clean = true;
  const Credentials ids{user->uid, user->gid, user->groups};
  if (services_.loginItemsForHome && isDirectory(*user->home + "/.config/autostart")) {
    const auto store = services_.loginItemsForHome(*user->home);
    clean = removeLoginItems(ids, *store);
    system.stepDone();
  }
  const std::string userFolder = *user->home + "/.quorlix";
  if (!existsAt(userFolder)) return clean;
  services_.log.write("uninstalling for: " + name + " in " + userFolder);
  const Deletion deletion = runUserDeletion(userFolder, ids, false);
  if (deletion.stayed) foldersLeft.push_back(name + " (" + userFolder + ")");
  system.stepDone();
  return !deletion.failed && clean;
}

bool Uninstaller::removeSystemParts(bool foldersStayed) {
  System& system = services_.system;
  // What keeps mail blocked goes first: the daemons and their rules. The
  // installation, which holds this tool, goes last, so that a run cut short
  // anywhere can always be finished by running the tool again.
  services_.service.disable();
  system.stepDone();
  for (const char* name : {"quorlix-controller", "quorlix-redir-bs", "quorlix-redir"}) {
    system.signalByName(name, SIGKILL, std::nullopt);
    system.stepDone();
  }
  // What the daemons kept in /run (their lock, the copies of the users'
  // settings with their redirector keys) would stay there until the next
  // boot: it goes with them.
  removeRuntimeFolder();
  system.stepDone();
  const bool rulesGone = deleteRedirectorRules();
  system.stepDone();
  for (const std::string& path : paths_.markedFiles) {
    removeMarkedFile(path);
    system.stepDone();
  }
  if (!rulesGone) {
    services_.log.write(paths_.installFolder + " was kept, so that quorlix-uninstaller all can remove the "
                        "firewall rules when it is run again");
  }
  if (foldersStayed) {
    // The deletion run (the update processor, the message program, the
    // engine) and this tool stay, so that the next run can ask again.
    services_.log.write(paths_.installFolder + " was kept, so that quorlix-uninstaller all can delete the user "
                        "folders left in place when it is run again");
  }
  if (rulesGone && !foldersStayed) removeInstallation();
  return rulesGone;
}

void Uninstaller::removeInstallation() {
  const std::string& folder = paths_.installFolder;
  struct stat entry {};
  if (!mayRemove(folder, entry)) return;
  std::error_code error;
  if (S_ISLNK(entry.st_mode)) {
    // Only the link is ours to remove; where it leads may hold anything.
    const fs::path target = fs::read_symlink(folder, error);
    fs::remove(folder, error);
    services_.log.write(folder + " was a link to " + target.string() + ": the link was removed" +
                        (error ? " (failed: " + error.message() + ")" : "") + ", its target was left in place");
    return;
  }
  // This tool's own program goes after everything else in the folder.
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) self = {};
  emptyFolderBut(folder, self.st_dev, self.st_ino);
  // remove_all deletes symbolic links themselves and never follows them,
  // so nothing outside the installation goes with it.
  fs::remove_all(folder, error);
  if (error) services_.log.write("Error removing " + folder + ": " + error.message());
}

void Uninstaller::removeRuntimeFolder() {
  const std::string& folder = paths_.runtimeFolder;
  struct stat entry {};
  if (folder.empty() || ::lstat(folder.c_str(), &entry) != 0) return;
  // Root's folder in root's /run; remove_all takes a link as itself and
  // never follows one.
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) services_.log.write("Error removing " + folder + ": " + error.message());
}

bool Uninstaller::emptyFolderBut(const std::string& folder, dev_t keepDevice, ino_t keepInode) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path().string());
  }
  bool kept = false;
  for (const std::string& path : entries) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0) continue;
    if (S_ISDIR(entry.st_mode)) {
      if (emptyFolderBut(path, keepDevice, keepInode)) {
        kept = true;
        continue;
      }
      ::rmdir(path.c_str());
    } else if (entry.st_dev == keepDevice && entry.st_ino == keepInode) {
      kept = true;
      continue;
    } else {
      ::unlink(path.c_str());
    }
    services_.system.stepDone();
  }
  return kept;
}

std::optional<std::vector<std::string>> Uninstaller::createUserList() {
  try {
    directoryservice::UserList users = services_.directory.allUsers();
    services_.log.write("Found " + std::to_string(users.sources) + " nodes for authentication");
    services_.out << "dsGetRecordList returned " << users.names.size() << " entries\n" << std::flush;
    return std::move(users.names);
  } catch (const directoryservice::DirectoryError& error) {
    const std::string status = std::to_string(error.status());
    switch (error.stage()) {
      case directoryservice::Stage::FindSearchNode:
        services_.log.write("Finding Authentication Node Failed: " + status);
        break;
      case directoryservice::Stage::NodeName:
        services_.log.write("Getting Node Name failed: " + status);
        break;
      case directoryservice::Stage::OpenNode:
        services_.log.write("Opening Node failed: " + status);
        break;
    }
    return std::nullopt;
  }
}

int Uninstaller::revertToLastVersion() {
  services_.log.write("Not yet implemented!");
  return 1;
}

int Uninstaller::stopQuorlix() {
  if (refuseWithoutRoot("stop")) return 1;
  // Installed set-user-id, the tool has root's rights for anyone who runs
  // it; stopping every user's protection is for the administrators.
  if (!callerAdministers()) {
    services_.log.write("quorlix-uninstaller stop stops the protection of every user and may only be run by root "
                        "or a member of the group " + paths_.adminGroup + ". Nothing was stopped.");
    return 1;
  }
  // Stopped with nobody to say when to start again, the product would stay
  // down: ask first whether anyone can answer.
  if (!services_.notification.canAsk()) {
    services_.log.write("quorlix-uninstaller stop needs a terminal to ask when to restart Quorlix Mail. "
                        "Nothing was stopped.");
    return 1;
  }
  if (!becomeRoot()) return 1;
  services_.service.stop();
  // Without the redirector its rules would leave mail connections hanging:
  // a stop that could not remove them is no success, restarted or not.
  const bool rulesGone = deleteRedirectorRules();
  const usernotification::Alert alert{
      "Quorlix Mail",
      "Operation of Quorlix Mail has been temporarily suspended. To continue using Quorlix Mail "
      "click [Restart]. Please refrain from checking emails until Quorlix Mail is restarted!",
      "Restart"};
  if (services_.notification.displayAlert(alert) != usernotification::Response::Default) {
    services_.log.write("Error: unexpected response flag form user notification");
    return 1;
  }
  const bool started = services_.service.start();
  if (!returnToCaller()) return 1;
  return started && rulesGone ? 0 : 1;
}

namespace {

const char* const kUsage[] = {
    "quorlix-uninstaller usage:",
    "quorlix-uninstaller current (uninstalls quorlix for current user only)",
    "quorlix-uninstaller all (uninstalls quorlix for all users)",
    ("quorlix-uninstaller stop (stops quorlix-redir-bs, quorlix-redir (all) and removes the firewall rules with "
     "rule number 1)"),
    "quorlix-uninstaller rollback (reverts to last version of quorlix)",
};

}  // namespace

void stop(platformlog::Log& log) {
  for (const char* line : kUsage) log.write(line);
}

void printUninstallerUsage(std::ostream& out) {
  for (const char* line : kUsage) out << line << "\n";
  out << "quorlix-uninstaller --help (shows this text)\n"
         "quorlix-uninstaller --version (shows the version)\n";
}

int uninstallerMain(const std::vector<std::string>& arguments, const UninstallerPaths& paths,
                    UninstallerServices services) {
  if (arguments.size() == 1 && arguments[0] == "--help") {
    printUninstallerUsage(services.out);
    return 0;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    services.out << "quorlix-uninstaller " << quorlix::build::version_text << "\n";
    return 0;
  }
  services.log.write("Starting quorlix-uninstaller");
  using Operation = int (Uninstaller::*)();
  static const std::pair<const char*, Operation> kCommands[] = {
      {"current", &Uninstaller::uninstallCurrentUser},
      {"all", &Uninstaller::uninstallAllUsers},
      {"stop", &Uninstaller::stopQuorlix},
      {"rollback", &Uninstaller::revertToLastVersion},
  };
  if (arguments.size() == 1) {
    services.log.write("argument added to autorelease");
    for (const auto& [word, operation] : kCommands) {
      if (arguments[0] != word) continue;
      Uninstaller uninstaller(paths, services);
      // A failed command ends the tool at once with its status.
      const int status = (uninstaller.*operation)();
      if (status != 0) return status;
      services.log.write("exiting quorlix-uninstaller");
      return 0;
    }
  }
  stop(services.log);
  services.log.write("exiting quorlix-uninstaller");
  return kUsageStatus;
}

}  // namespace desktoptools
