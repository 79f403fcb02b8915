// quorlix-uninstaller: stops the product, or removes it for the current user
// or for all users. One command word: current, all, stop or rollback.
#include <desktoptools/uninstaller.h>
#include <platformprocess/process.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

extern char** environ;

namespace {

// The step at which QUORLIX_UNINSTALLER_KILL_AT="<n>" has the tool end
// itself (SIGKILL), for tests that cut a run short at every step; 0: never.
// It can only end the caller's own run, which the caller may do anyway.
int killAtStep() {
  const char* value = std::getenv("QUORLIX_UNINSTALLER_KILL_AT");
  if (value == nullptr) return 0;
  char* end = nullptr;
  const long step = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && step > 0 && step < 1000000 ? static_cast<int>(step) : 0;
}

// Does nothing: a write past the caller's file size limit (ulimit -f) then
// fails with EFBIG instead of ending the tool with SIGXFSZ and no word. A
// caught signal is back at its default in every program the tool starts.
void onFileSizeLimit(int) {}

void catchFileSizeLimit() {
  struct sigaction sizeLimit {};
  sizeLimit.sa_handler = onFileSizeLimit;
  sigemptyset(&sizeLimit.sa_mask);
  ::sigaction(SIGXFSZ, &sizeLimit, nullptr);
}

// What the caller's process state leaves the tool. Set-user-id root for an
// ordinary user: the caller's environment, kept for the one child that runs
// as the caller, and the limits that could not be put back; nothing of the
// caller's state (variables, umask, folder, limits, priority, signals)
// reaches the root phase or its children. Started by root or the caller
// itself: nothing is kept, and only PATH is set, since nothing the tool runs
// is looked up on it and what other layers might look up is not the
// caller's choice either. False when the clean state could not be taken.
struct CallerState {
  std::optional<std::vector<std::string>> environment;
  std::vector<platformprocess::limit_shortfall> limitsKept;
};

bool takeCallerState(CallerState& state) {
  if (!platformprocess::started_with_raised_rights()) {
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    return true;
  }
  state.environment.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) state.environment->emplace_back(*entry);
  try {
    state.limitsKept = platformprocess::take_clean_state();
  } catch (const platformprocess::process_error& error) {
    std::cerr << "quorlix-uninstaller: " << error.what() << "\n";
    return false;
  }
  return true;
}

// Root without the right to raise hard limits (no CAP_SYS_RESOURCE, as on
// some virtual machines): the caller's lowered limit stays, for the tool and
// for every program it starts.
void logLimitsKept(platformlog::Log& log, const std::vector<platformprocess::limit_shortfall>& limits) {
  for (const platformprocess::limit_shortfall& limit : limits) {
    log.write("Resource limit not restored: " + limit.describe() +
              "; the programs started with root's rights keep it");
  }
}

// A log that standard error could not take is in the system log: the caller
// is told so where it still can be told.
void reportLostLog(const platformlog::StreamLog& standardError, platformlog::Log& systemLog) {
  const std::string lost = standardError.failure();
  if (lost.empty()) return;
  const std::string report =
      "quorlix-uninstaller could not write its log to standard error (" + lost + "); the system log holds it";
  systemLog.write(report);
  std::cout << report << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  catchFileSizeLimit();
  // What the caller gave that the tool keeps, taken before the root phase
  // clears the caller's state: where the caller's login items are, the
  // caller's environment and the test hook.
  const std::string autostartFolder = loginitems::userAutostartFolder();
  const int killAt = killAtStep();
  CallerState caller;
  if (!takeCallerState(caller)) return 1;
  catchFileSizeLimit();  // again: the clean state put every signal back

  platformlog::StreamLog standardError("quorlix-uninstaller");
  platformlog::SyslogLog systemLog("quorlix-uninstaller");
  platformlog::TeeLog log(standardError, systemLog);
  logLimitsKept(log, caller.limitsKept);
  desktoptools::PosixSystem system;
  system.killAtStep(killAt);
  loginitems::AutostartLoginItems loginItems(autostartFolder);
  directoryservice::PasswdDirectory directory;
  usernotification::TerminalNotification notification(&log);
  const auto firewall = platformfirewall::make_netfilter_firewall();
  desktoptools::ServiceSettings serviceSettings;
  desktoptools::LinuxProductService service(serviceSettings, system, log);
  const desktoptools::LoginItemsForHome loginItemsForHome = [](const std::string& home) {
    return std::make_unique<loginitems::AutostartLoginItems>(home + "/.config/autostart");
  };

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const int status = desktoptools::uninstallerMain(
      arguments, desktoptools::UninstallerPaths{},
      desktoptools::UninstallerServices{system, log, loginItems, directory, notification, std::cout, *firewall,
                                        service, loginItemsForHome, caller.environment});
  reportLostLog(standardError, systemLog);
  return status;
}
