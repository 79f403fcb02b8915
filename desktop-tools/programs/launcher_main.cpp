// quorlix-launcher: keeps the product running for the logged-in user. Takes
// no option of its own; the "-registry" that the update processor starts it
// with tells it that this start of the product has had its update attempt,
// anything else is refused before anything is done.
#include <appframe/application.h>
#include <desktoptools/launcher.h>
#include <directoryservice/user_directory.h>
#include <loginitems/login_items.h>
#include <platformlog/log.h>
#include <quorlix/build_config.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string unknown;
  switch (desktoptools::launcherCommand(std::vector<std::string>(argv + 1, argv + argc), &unknown)) {
    case desktoptools::LauncherCommand::help:
      desktoptools::printLauncherUsage(std::cout);
      return 0;
    case desktoptools::LauncherCommand::version:
      std::cout << "quorlix-launcher " << quorlix::build::version_text << "\n";
      return 0;
    case desktoptools::LauncherCommand::unknown:
      std::cerr << "quorlix-launcher: unknown option '" << unknown << "'\n";
      desktoptools::printLauncherUsage(std::cerr);
      return 2;
    case desktoptools::LauncherCommand::run:
      break;
  }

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
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (std::find(arguments.begin(), arguments.end(), "-registry") != arguments.end()) launcher.attemptMadeBefore();
  appframe::Application application;
  const int status = application.run(launcher);
  // The worker may still be inside a pause or a wait: end without running
  // destructors under its feet. The engine child goes with the process.
  std::_Exit(status);
}
