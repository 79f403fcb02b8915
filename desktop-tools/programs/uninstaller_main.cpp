// quorlix-uninstaller: stops the product, or removes it for the current user
// or for all users. One command word: current, all, stop or rollback.
#include <desktoptools/uninstaller.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  // The tool may run set-user-id root for an ordinary user: nothing it runs
  // is looked up on PATH, and what other layers might look up is not the
  // caller's choice either.
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

  platformlog::StreamLog standardError("quorlix-uninstaller");
  platformlog::SyslogLog systemLog("quorlix-uninstaller");
  platformlog::TeeLog log(standardError, systemLog);
  desktoptools::PosixSystem system;
  loginitems::AutostartLoginItems loginItems(loginitems::userAutostartFolder());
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
                                        service, loginItemsForHome});
}
