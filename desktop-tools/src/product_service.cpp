// The root daemons under systemd, or by name where systemd does not run.
#include <desktoptools/product_service.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktoptools {

namespace {

const char* const kDaemons[] = {"quorlix-redir-bs", "quorlix-redir"};

// How long the daemons get to end after SIGTERM before they are killed, and
// how long a kill may take to show: the unit's stop allows as much.
constexpr unsigned kTermGraceSeconds = 15;
constexpr unsigned kKillGraceSeconds = 5;

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isProgram(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

LinuxProductService::LinuxProductService(ServiceSettings settings, System& system, platformlog::Log& log)
    : settings_(std::move(settings)), system_(system), log_(log) {}

std::string LinuxProductService::systemctl() const {
  if (!isFolder(settings_.systemdRuntimeFolder)) return {};
  return installedSystemctl();
}

std::string LinuxProductService::installedSystemctl() const {
  for (const auto& candidate : settings_.systemctlCandidates) {
    if (isProgram(candidate)) return candidate;
  }
  return {};
}

bool LinuxProductService::runSystemctl(const std::string& program, const std::vector<std::string>& arguments) {
  std::string why;
  const int status = system_.runAndWait(program, arguments, {}, &why);
  if (status == 0) return true;
  std::string command = program;
  for (const auto& word : arguments) command += " " + word;
  log_.write(command + " failed" + (status < 0 ? ": " + why : " with status " + std::to_string(status)));
  return false;
}

bool LinuxProductService::signalDaemons(int signal) {
  bool all = true;
  for (const char* name : kDaemons) {
    // Only root's: a user's program that merely carries the name is left.
    const SignalCount count = system_.signalByName(name, signal, uid_t{0});
    if (count.signalled != count.found) {
      log_.write("Could not stop every " + std::string(name) + " process");
      all = false;
    }
  }
  return all;
}

std::string LinuxProductService::daemonsRunning() {
  std::string running;
  for (const char* name : kDaemons) {
    if (system_.signalByName(name, 0, uid_t{0}).found > 0) running += (running.empty() ? "" : ", ") + std::string(name);
  }
  return running;
}

bool LinuxProductService::awaitDaemonsGone(unsigned seconds, std::string& running) {
  for (unsigned waited = 0;; ++waited) {
    running = daemonsRunning();
    if (running.empty()) return true;
    if (waited == seconds) return false;
    system_.sleepSeconds(1);
  }
}

bool LinuxProductService::stopByName(int signal) {
  bool all = signalDaemons(signal);
  // A signal only asks: what the caller does next (removing the rules,
  // starting a bootstrap again) must not overlap with daemons still on their
  // way out, whose checks could put rules back and which hold the
  // bootstrap's lock.
  std::string running;
  if (awaitDaemonsGone(signal == SIGKILL ? kKillGraceSeconds : kTermGraceSeconds, running)) return all;
  if (signal != SIGKILL) {
    log_.write(running + " did not end within " + std::to_string(kTermGraceSeconds) +
               " seconds of SIGTERM: killed");
    signalDaemons(SIGKILL);
    if (awaitDaemonsGone(kKillGraceSeconds, running)) return all;
  }
  log_.write(running + " still running after SIGKILL");
  return false;
}

bool LinuxProductService::stop() {
  const std::string program = systemctl();
  // Daemons started outside the unit are stopped by name all the same.
  if (!program.empty() && runSystemctl(program, {"stop", settings_.unit})) return true;
  return stopByName(SIGTERM);
}

bool LinuxProductService::start() {
  const std::string program = systemctl();
  if (!program.empty() && runSystemctl(program, {"start", settings_.unit})) return true;
  if (!isProgram(settings_.bootstrap)) {
    log_.write(settings_.bootstrap + " not found: quorlix-redir cannot be started again; restart the computer");
    return false;
  }
  std::string why;
  const int status = system_.runAndWait(settings_.bootstrap, {}, {}, &why);
  if (status == 0) return true;
  log_.write(settings_.bootstrap + " failed" + (status < 0 ? ": " + why : " with status " + std::to_string(status)));
  return false;
}

bool LinuxProductService::disable() {
  const std::string program = systemctl();
  if (!program.empty()) return runSystemctl(program, {"disable", "--now", settings_.unit});
  // systemd installed but not running (a container, a chroot, another init):
  // the package enabled the unit all the same, and its links would outlive
  // the unit. systemctl removes them without a running systemd.
  bool unlinked = true;
  struct stat unit {};
  const std::string offline = installedSystemctl();
  if (!offline.empty() && ::lstat(settings_.unitFile.c_str(), &unit) == 0)
    unlinked = runSystemctl(offline, {"disable", settings_.unit});
  return stopByName(SIGKILL) && unlinked;
}

}  // namespace desktoptools
