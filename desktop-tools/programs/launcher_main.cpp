// quorlix-launcher: keeps the product running for the logged-in user. Takes
// no options; the "-registry" it may be started with is ignored.
#include <appframe/application.h>
#include <desktoptools/launcher.h>
#include <directoryservice/user_directory.h>
#include <loginitems/login_items.h>
#include <platformlog/log.h>

#include <cstdlib>

int main(int, char**) {
  platformlog::StreamLog standardError("quorlix-launcher");
  platformlog::SyslogLog systemLog("quorlix-launcher");
  platformlog::TeeLog log(standardError, systemLog);
  desktoptools::PosixSystem system;
  loginitems::AutostartLoginItems loginItems(loginitems::userAutostartFolder());
  directoryservice::PasswdDirectory directory;

  desktoptools::LauncherPaths paths;
  paths.homeFolder = directory.currentHomeFolder();
  // The launcher, its worker thread and the services live until the process
  // ends; the worker is never joined.
  static desktoptools::QuorlixLauncher launcher(paths, system, log, loginItems);
  appframe::Application application;
  const int status = application.run(launcher);
  // The worker may still be inside a pause or a wait: end without running
  // destructors under its feet. The engine child goes with the process.
  std::_Exit(status);
}
