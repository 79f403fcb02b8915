// The root daemons under systemd, or by name where systemd does not run.
#include <desktoptools/product_service.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktoptools {

namespace {

const char* const kDaemons[] = {"quorlix-redir-bs", "quorlix-redir"};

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

bool LinuxProductService::stopByName(int signal) {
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
  return stopByName(SIGKILL);
}

}  // namespace desktoptools
