// The launcher's controller.
#include <desktoptools/launcher.h>
#include <desktoptools/startup_item.h>
#include <desktoptools/installation.h>

#include "file_exists.h"

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace desktoptools {

namespace {

constexpr unsigned kRestartPause = 3;

// Reads the big-endian 4-byte integer at `at`; false past the end.
bool readInt32(const std::string& bytes, std::size_t& at, std::int32_t& value) {
  if (bytes.size() - at < 4) return false;
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[at + i]);
  value = static_cast<std::int32_t>(word);
  at += 4;
  return true;
}

bool skipText(const std::string& bytes, std::size_t& at) {
  std::int32_t length = 0;
  if (!readInt32(bytes, at, length) || length < 0) return false;
  if (bytes.size() - at < static_cast<std::size_t>(length)) return false;
  at += static_cast<std::size_t>(length);
  return true;
}

constexpr char kProcessorName[] = "quorlix-sup-processor";
constexpr char kJournalName[] = "quorlix-sup.journal";

bool isSixDigits(const std::string& name) {
  return name.size() == 6 && name.find_first_not_of("0123456789") == std::string::npos;
}

// The version on the journal's "restore" line; empty when it does not read.
std::string journalVersion(const std::string& journal) {
  std::ifstream in(journal, std::ios::binary);
  std::string head;
  std::string restore;
  if (!std::getline(in, head) || head != "quorlix-sup-journal 1" || !std::getline(in, restore) ||
      restore.compare(0, 8, "restore ") != 0)
    return std::string();
  const std::string version = restore.substr(8);
  return version.size() >= 6 && version.find_first_not_of("0123456789") == std::string::npos ? version
                                                                                               : std::string();
}

// A saved processor is used only when it is a regular file, not a link.
bool isSavedProcessor(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// The update processor saved with the newest backup; empty when none is.
std::string newestSavedProcessor(const std::string& installFolder) {
  const std::string saved = installFolder + "/backup/client/";
  std::string newest;
  std::error_code error;
  for (fs::directory_iterator it(saved, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (isSixDigits(name) && name > newest && isSavedProcessor(saved + name + "/" + kProcessorName))
      newest = name;
  }
  return newest.empty() ? std::string() : saved + newest + "/" + kProcessorName;
}

// The normal run's exit status for an installation that fails its checks.
constexpr int kBrokenInstallation = 255;

}  // namespace

std::string recoveryProgram(const std::string& installFolder, bool& needed) {
  const std::string journal = installFolder + "/" + kJournalName;
  const std::string saved = installFolder + "/backup/client/";
  const bool journalLeft = existsAt(journal) || fs::is_symlink(journal);
  needed = journalLeft || !existsAt(installFolder + "/" + kProcessorName);
  if (!needed) return std::string();
  if (journalLeft) {
    const std::string version = journalVersion(journal);
    if (!version.empty() && isSavedProcessor(saved + version + "/" + kProcessorName))
      return saved + version + "/" + kProcessorName;
  }
  return newestSavedProcessor(installFolder);
}

bool isCurrentGuiSettings(const std::string& bytes) {
  // mode, host, port, plugins folder, language file, show-revoked, import
  // path, export path.
  std::size_t at = 0;
  std::int32_t mode = 0;
  std::int32_t port = 0;
  std::int32_t showRevoked = 0;
  const bool whole = readInt32(bytes, at, mode) && skipText(bytes, at) && readInt32(bytes, at, port) &&
                     skipText(bytes, at) && skipText(bytes, at) && readInt32(bytes, at, showRevoked) &&
                     skipText(bytes, at) && skipText(bytes, at);
  return whole && at == bytes.size() && (mode == 0 || mode == 1) && (showRevoked == 0 || showRevoked == 1);
}

QuorlixLauncher::QuorlixLauncher(LauncherPaths paths, System& system, platformlog::Log& log,
                                 loginitems::LoginItemStore& loginItems)
    : paths_(std::move(paths)),
      quorlixDir_(paths_.installFolder),
      quorlixHomeDir_(paths_.homeFolder + "/.quorlix"),
      quorlixConfDir_(quorlixDir_ + "/user_default"),
      system_(system),
      log_(log),
      loginItems_(loginItems) {}

bool QuorlixLauncher::checkUserDefaults() {
  log_.write("checking user defaults in " + quorlixHomeDir_);
  log_.write("checking ~/.quorlix");
  if (!existsAt(quorlixHomeDir_)) {
    log_.write("~/.quorlix not found");
    std::error_code error;
    if (!fs::create_directory(quorlixHomeDir_, error) || error) {
      log_.write("Error creating ~/.quorlix");
      return false;
    }
    log_.write("~/.quorlix created");
  } else {
    log_.write("~/.quorlix found");
  }

  handleTemplate("quorlix.conf", "checking quorlix.conf");
  removeStaleSettings("quorlix-gui.conf");
  handleTemplate("AUTHkey.db", "Checking AUTHkey.db");
  handleTemplate("quorlix-account.defaults", "Checking quorlix-account.defaults");

  // The entry starts this launcher where the installation keeps it.
  StartupItem(loginItems_, log_).addItem(installedLauncher(quorlixDir_));
  return true;
}

void QuorlixLauncher::handleTemplate(const std::string& name, const std::string& checkText) {
  log_.write(checkText);
  const std::string target = quorlixHomeDir_ + "/" + name;
  if (existsAt(target)) {
    log_.write(name + " found");
    return;
  }
  log_.write(name + " not found");
  std::error_code error;
  fs::copy(quorlixConfDir_ + "/" + name, target, fs::copy_options::recursive, error);
  log_.write(error ? "Error copying " + name : name + " created");
}

void QuorlixLauncher::removeStaleSettings(const std::string& name) {
  log_.write("checking " + name);
  const std::string target = quorlixHomeDir_ + "/" + name;
  if (!existsAt(target)) {
    log_.write(name + " not found");
    return;
  }
  // The configuration program keeps its live settings here (window mode,
  // host, port, paths); only a file it can no longer read is removed.
  std::ifstream in(target, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in && isCurrentGuiSettings(bytes.str())) {
    log_.write(name + " found");
    return;
  }
  log_.write("deprecated " + name + " found");
  std::error_code error;
  fs::remove_all(target, error);
  log_.write(error ? "Error removing " + name : "deprecated " + name + " removed");
}

int QuorlixLauncher::startQuorlixMail() {
  for (;;) {
    system_.changeDirectory(quorlixDir_);
    log_.write("Starting Quorlix Mail");
    if (!startSUP()) {
      log_.write("quorlix-sup-processor error");
      return 1;
    }
    const pid_t child = system_.startChild(quorlixDir_ + "/quorlix-mail", {"quorlix-mail"});
    if (child < 0) return 1;
    {
      std::lock_guard<std::mutex> lock(engineMutex_);
      pid_ = child;
      engineRunning_ = true;
    }
    system_.awaitExit(child);
    {
      // Cleared before the reap, so that a quit request never signals a pid
      // that may already belong to another process.
      std::lock_guard<std::mutex> lock(engineMutex_);
      engineRunning_ = false;
    }
    const int status = system_.reap(child);
    log_.write("quorlix-mail has returned with " + std::to_string(status));
    log_.write("restarting quorlix-mail in 3 seconds");
    system_.sleepSeconds(kRestartPause);
  }
}

bool QuorlixLauncher::startSUP() {
  const std::string program = quorlixDir_ + "/" + kProcessorName;
  std::vector<std::string> arguments = {
      "--client-folder", quorlixDir_,
      "--user-folder",   quorlixHomeDir_,
      "--system-folder", quorlixDir_,
      "--uid",           std::to_string(system_.realUserId()),
      "--gid",           std::to_string(system_.realGroupId())};

  // An update or restore that was cut short leaves a journal (or takes the
  // processor with it): the processor saved with the backup puts the
  // installation back before anything of it is started.
  bool needed = false;
  const std::string recovery = recoveryProgram(quorlixDir_, needed);
  if (!recovery.empty()) {
    log_.write("interrupted update found, restoring with " + recovery);
    std::vector<std::string> recoveryArguments = arguments;
    recoveryArguments.push_back("--rollback");
    const int status = system_.runAndWait(recovery, recoveryArguments);
    if (status != 0) {
      log_.write("Quorlix SUP restore failed. Status: " + std::to_string(status));
      return false;
    }
    log_.write("Quorlix SUP restore succeeded.");
  } else if (needed && existsAt(quorlixDir_ + "/" + kJournalName)) {
    log_.write("interrupted update found, but no saved quorlix-sup-processor to restore with");
    return false;
  }

  if (!existsAt(program)) {
    log_.write("quorlix-sup-processor not found");
    return true;
  }
  int status = system_.runAndWait(program, arguments);
  if (status == kBrokenInstallation) {
    // The installation does not match its version files (or its two
    // versions are out of step): the saved processor offers the user the
    // restore of the newest backup, and the update processor runs once more.
    const std::string saved = newestSavedProcessor(quorlixDir_);
    if (!saved.empty()) {
      log_.write("Quorlix SUP failed. Status: " + std::to_string(status));
      log_.write("installation broken, offering the restore with " + saved);
      std::vector<std::string> restoreArguments = arguments;
      restoreArguments.push_back("--rollback");
      if (system_.runAndWait(saved, restoreArguments) == 0 && existsAt(program))
        status = system_.runAndWait(program, arguments);
    }
  }
  if (status == 0) {
    log_.write("Quorlix SUP succeeded.");
    return true;
  }
  log_.write("Quorlix SUP failed. Status: " + std::to_string(status));
  return false;
}

std::optional<int> QuorlixLauncher::applicationDidLoad(appframe::Application& application) {
  if (!checkUserDefaults()) return 1;
  std::thread([this, &application] { application.stop(startQuorlixMail()); }).detach();
  return std::nullopt;
}

bool QuorlixLauncher::applicationShouldTerminate() {
  std::lock_guard<std::mutex> lock(engineMutex_);
  // No engine to kill: pid 0 would reach the whole process group, and a
  // reaped pid may belong to someone else by now. Nothing keeps the launcher
  // then; an engine started right after this ends with it (parent-death
  // signal).
  if (!engineRunning_) {
    log_.write("quorlix-mail not running... terminating now");
    return true;
  }
  const int result = system_.signalProcess(pid_, SIGKILL);
  const std::string head = "Kill of quorlix-mail (pid: " + std::to_string(pid_) + ") returned with " +
                           std::to_string(result);
  if (result == 0) {
    log_.write(head + "... terminating now");
    return true;
  }
  log_.write(head + "... canceling termination");
  return false;
}

}  // namespace desktoptools
