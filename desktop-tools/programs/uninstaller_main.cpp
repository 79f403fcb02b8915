// quorlix-uninstaller: stops the product, or removes it for the current user
// or for all users. One command word: current, all, stop or rollback.
#include <desktoptools/uninstaller.h>
#include <platformprocess/process.h>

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

}  // namespace

int main(int argc, char** argv) {
  // What the caller gave that the tool keeps, taken before the root phase
  // clears the caller's state: where the caller's login items are, the
  // caller's environment for the one child that runs as the caller, and
  // the test hook.
  const std::string autostartFolder = loginitems::userAutostartFolder();
  const int killAt = killAtStep();
  std::optional<std::vector<std::string>> callerEnvironment;
  if (platformprocess::started_with_raised_rights()) {
    // Set-user-id root for an ordinary user: nothing of the caller's
    // process state (variables, umask, folder, limits, priority, signals)
    // reaches the root phase or its children.
    callerEnvironment.emplace();
    for (char** entry = environ; *entry != nullptr; ++entry) callerEnvironment->emplace_back(*entry);
    try {
      platformprocess::take_clean_state();
    } catch (const platformprocess::process_error& error) {
      std::cerr << "quorlix-uninstaller: " << error.what() << "\n";
      return 1;
    }
  } else {
    // Nothing the tool runs is looked up on PATH; what other layers might
    // look up is not the caller's choice either.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }

  platformlog::StreamLog standardError("quorlix-uninstaller");
  platformlog::SyslogLog systemLog("quorlix-uninstaller");
  platformlog::TeeLog log(standardError, systemLog);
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
  return desktoptools::uninstallerMain(
      arguments, desktoptools::UninstallerPaths{},
      desktoptools::UninstallerServices{system, log, loginItems, directory, notification, std::cout, *firewall,
                                        service, loginItemsForHome, callerEnvironment});
}
