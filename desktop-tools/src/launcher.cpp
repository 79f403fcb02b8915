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

}  // namespace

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
  const std::string program = quorlixDir_ + "/quorlix-sup-processor";
  const std::vector<std::string> arguments = {
      "--client-folder", quorlixDir_,
      "--user-folder",   quorlixHomeDir_,
      "--system-folder", quorlixDir_,
      "--uid",           std::to_string(system_.realUserId()),
      "--gid",           std::to_string(system_.realGroupId())};
  if (!existsAt(program)) {
    log_.write("quorlix-sup-processor not found");
    return true;
  }
  const int status = system_.runAndWait(program, arguments);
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
