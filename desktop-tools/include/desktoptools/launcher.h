// QuorlixLauncher: the launcher application's controller. Prepares the user
// folder and the login item, then keeps the update processor and the mail
// engine running on a worker thread, and kills the engine on quit.
#pragma once

#include <appframe/application.h>
#include <desktoptools/system.h>
#include <loginitems/login_items.h>
#include <platformlog/log.h>

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

namespace desktoptools {

struct LauncherPaths {
  std::string installFolder = "/usr/local/quorlix";
  std::string homeFolder;  // the user's home; the user folder is <home>/.quorlix
};

// Whether `bytes` are a settings file of the configuration program as it
// writes them now (every field whole, nothing after the last); anything
// else is a stale file of an older version.
bool isCurrentGuiSettings(const std::string& bytes);

// The update processor that must put the installation back before anything
// else runs: while an update or restore left its journal
// ("quorlix-sup.journal") in the installation folder, the copy saved with the
// backup the journal names (or the newest saved copy); with no journal but
// no processor in the installation, the newest saved copy. Empty when
// nothing needs restoring, or when no saved copy is there to do it.
// `needed` tells whether a restore is needed at all.
std::string recoveryProgram(const std::string& installFolder, bool& needed);

class QuorlixLauncher : public appframe::ApplicationDelegate {
 public:
  // The services are borrowed and must outlive the launcher and its worker.
  QuorlixLauncher(LauncherPaths paths, System& system, platformlog::Log& log,
                  loginitems::LoginItemStore& loginItems);

  // Prepares the user folder; false when it could not be created (the
  // launcher must then end with status 1).
  bool checkUserDefaults();
  // The worker's endless cycle of update processor, engine and pause.
  // Returns only when the process must end, with its exit status (1).
  int startQuorlixMail();
  // Runs the update processor; false when it reported a failure.
  bool startSUP();

  // checkUserDefaults, then startQuorlixMail on a detached thread that stops
  // the application with its status should it ever return.
  std::optional<int> applicationDidLoad(appframe::Application& application) override;
  // Kills the running engine and terminates; terminates as well when no
  // engine runs. Cancels only when a running engine could not be killed.
  bool applicationShouldTerminate() override;

 private:
  void handleTemplate(const std::string& name, const std::string& checkText);
  void removeStaleSettings(const std::string& name);

  LauncherPaths paths_;
  std::string quorlixDir_;      // the installation folder
  std::string quorlixHomeDir_;  // the user folder
  std::string quorlixConfDir_;  // the templates of the user folder
  System& system_;
  platformlog::Log& log_;
  loginitems::LoginItemStore& loginItems_;

  // Shared with the main thread: the engine child and whether it may still be
  // signalled (it has not been reaped).
  std::mutex engineMutex_;
  pid_t pid_ = 0;
  bool engineRunning_ = false;
};

}  // namespace desktoptools
