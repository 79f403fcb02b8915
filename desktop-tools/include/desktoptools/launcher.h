// QuorlixLauncher: the launcher application's controller. Prepares the user
// folder and the login item, then keeps the update processor and the mail
// engine running on a worker thread, and kills the engine on quit. One
// launcher runs per user.
#pragma once

#include <appframe/application.h>
#include <desktoptools/engine_ports.h>
#include <desktoptools/system.h>
#include <loginitems/login_items.h>
#include <platformlog/log.h>
#include <platformprocess/unique_fd.h>
#include <swupdate/update_journal.h>

#include <quorlix/build_config.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace desktoptools {

class UserFolder;

struct LauncherPaths {
  std::string installFolder = quorlix::build::install_folder;
  std::string homeFolder;  // the user's home; the user folder is <home>/.quorlix
  // Where the one-launcher lock is kept; empty: launcherLockFolder().
  std::string lockFolder;
};

// The folder that holds the one-launcher lock ("quorlix-launcher.lock"). It
// is outside the user folder, so that the lock holds whatever stands at
// ~/.quorlix: the user's runtime folder ($XDG_RUNTIME_DIR, else
// /run/user/<uid>), or else /tmp/quorlix-launcher-<uid>, made for it. Each
// must be a folder (not a link) of this user that no one else may write.
// Returns the open folder and its path; an empty descriptor with `why` when
// none can be used.
platformprocess::unique_fd launcherLockFolder(std::string& path, std::string& why);

// A wait status in words: "ended with status 1", "was killed by signal 9".
std::string describeWaitStatus(int waitStatus);

// What the launcher's command line asks for. It takes no option of its own;
// "-registry", with which the update processor starts it, is accepted (see
// attemptMadeBefore). With `unknown` given, an option it does not know goes there.
enum class LauncherCommand { run, help, version, unknown };
LauncherCommand launcherCommand(const std::vector<std::string>& arguments, std::string* unknown = nullptr);
// The usage text, for --help and after an unknown option.
void printLauncherUsage(std::ostream& out);

// Whether `bytes` are a settings file of the configuration program as it
// writes them now (every field whole, nothing after the last); anything
// else is a stale file of an older version.
bool isCurrentGuiSettings(const std::string& bytes);

// The most a settings file of the configuration program can hold: three
// numbers and five texts (a host name and four paths of at most PATH_MAX),
// with room to spare. A longer file is not one.
constexpr std::size_t kMaxGuiSettingsSize = 64 * 1024;

// The update processor that must put the installation back before anything
// else runs, given what the installation folder holds of the update's
// journal (sw_update::read_update_journal): while an update or restore left
// its journal ("quorlix-sup.journal", unless a copy of it marks it as
// finished: "quorlix-sup.journal.finished"), the installed processor (run
// with "--recover", it hands the work to the copy saved with the backup,
// which only root may reach), or, when the installed one is gone, the copy
// saved with the backup the journal names (or the newest saved copy); with
// no journal but no processor in the installation, the newest saved copy.
// Empty when nothing needs restoring, or when no processor is there to do
// it. `needed` tells whether a restore is needed at all.
std::string recoveryProgram(const std::string& installFolder, const sw_update::journal_reading& journal,
                            bool& needed);
// The same, reading the journal itself.
std::string recoveryProgram(const std::string& installFolder, bool& needed);

// How the engine is restarted: the pause after each end, and how it grows
// while the engine keeps ending soon after its start (it crashes at once,
// or cannot be started). Once the pause is at its longest, the attempts go
// on quietly: the log gets only what differs from the attempt before.
struct RestartPolicy {
  unsigned pause = 3;            // seconds, after every end
  unsigned quickRun = 10;        // an engine that ran less than this ended quickly
  unsigned quickEndsBefore = 5;  // this many quick ends in a row, then the pause doubles
  unsigned longestPause = 300;
  // The pause after `quickEnds` quick ends in a row.
  unsigned pauseAfter(unsigned quickEnds) const;
};

// The launcher's waits.
struct LauncherTimes {
  RestartPolicy restart;
  // How long a running update processor has to end after SIGTERM when the
  // launcher quits, and again after SIGKILL.
  std::chrono::milliseconds processorGrace{10000};
};

class QuorlixLauncher : public appframe::ApplicationDelegate {
 public:
  // The services are borrowed and must outlive the launcher and its worker.
  // `ports` tells which engine ports are whose (engine_ports.h); the
  // system's by default.
  QuorlixLauncher(LauncherPaths paths, System& system, platformlog::Log& log,
                  loginitems::LoginItemStore& loginItems, LauncherTimes times = {},
                  EnginePortSource ports = systemPortSource());
  ~QuorlixLauncher() override;

  enum class Preparation {
    ready,           // the user folder is there (or the copies failed, logged)
    failed,          // the user folder could not be created: end with status 1
    alreadyRunning,  // another launcher runs for this user: end with status 0
  };
  // Prepares the user folder and the login item. The launcher's lock is
  // taken for its life, so that one launcher runs per user. The user folder
  // is made private to its user (0700, files 0600); one that cannot be used
  // (not a folder, or not this user's) is refused: nothing is written into
  // it and nothing that needs it is started (failed).
  Preparation checkUserDefaults();
  // The worker's endless cycle of update processor, engine and pause.
  // Returns only when the process must end: 1 after a failure, 0 once a
  // quit request was granted. While no engine is installed, neither the
  // update processor nor the engine is started: the launcher looks for the
  // engine after every pause, without a word, and starts the cycle again
  // once it is there.
  int startQuorlixMail();
  // Runs the update processor; false when it reported a failure. An update
  // is tried once per start of the product: from the second run on, and in
  // a launcher that an apply or restore run started, the normal run is told
  // ("--retry-next-start") that an update that failed before waits for the
  // next start of the launcher by the user's login.
  bool startSUP();
  // Started by the update processor's apply or restore run ("-registry"):
  // this start of the product has had its attempt already.
  void attemptMadeBefore() { attemptMade_ = true; }

  // checkUserDefaults, then startQuorlixMail on a detached thread that stops
  // the application with its status should it ever return.
  std::optional<int> applicationDidLoad(appframe::Application& application) override;
  // Kills the running engine and terminates; terminates as well when no
  // engine runs. Cancels only when a running engine could not be killed.
  // An update processor that runs is asked to end (SIGTERM, then SIGKILL
  // after the grace time) and waited for first: no run of it outlives the
  // launcher. Unless that processor sent the request itself: it stops the
  // launcher to hand over to its apply run, which starts a new launcher,
  // so it is left to finish.
  bool applicationShouldTerminate(const appframe::QuitRequest& request) override;

 private:
  // Opens the user folder; false with `why` when it is refused.
  bool openUserFolder(std::string& why);
  bool takeLock();
  void handleTemplate(const std::string& name, const std::string& checkText);
  void removeStaleSettings(const std::string& name);
  // A quorlix.conf that still holds the template's engine ports gets ports
  // of this user's own (engine_ports.h), with a log line per line changed.
  void giveOwnEnginePorts();
  // Runs a program of the update processor's and waits for it, so that a
  // quit request can end it: its exit status, the signal that ended it, -1
  // when it could not be started (logged), or kStopped when the launcher
  // is quitting.
  int runProcessor(const std::string& program, const std::vector<std::string>& arguments);
  // Starts a child unless a quit was granted; false when quitting.
  bool startUnlessQuitting(const std::string& program, const std::vector<std::string>& argv, bool engine,
                           pid_t& child, StartError& error);
  bool quitting();
  // Writes a line that every attempt of the cycle writes alike, unless the
  // attempts go on quietly.
  void routine(const std::string& text);

  // The engine cycle's steps. What the attempts so far leave for the next:
  // the quick ends in a row, the pause told last, and what the last end wrote.
  struct RestartState {
    unsigned quickEnds;
    unsigned lastPause;
    std::vector<std::string> lastEnd;
  };
  // How one run of the engine ended: its lines for the log, and whether it
  // came soon after the start.
  struct EngineEnd {
    std::vector<std::string> lines;
    bool quick = false;
  };
  // Looks for the engine after every pause until it is installed; false
  // when a quit was granted meanwhile.
  bool awaitEngineInstalled(const std::string& engine);
  // Starts the engine and waits for its end; the worker's status instead
  // when it must stop (a quit was granted, or no process can be made).
  std::optional<int> runEngineOnce(const std::string& engine, EngineEnd& end);
  void reportEngineEnd(const EngineEnd& end, RestartState& restart);
  // The pause before the next start, told as it grows.
  unsigned nextPause(bool quick, RestartState& restart);
  // The update processor's steps. Puts back an installation that an
  // update or restore left half done, as this start's one reading of the
  // journal shows it: done (or nothing to do), failed (nothing may start),
  // or wholeAsItIs: the recovery could not finish (a read-only
  // installation) but found the version the update started from whole
  // (its own exit status), which then starts without the normal run.
  enum class Restored { done, failed, wholeAsItIs };
  Restored restoreInterrupted(const std::vector<std::string>& arguments, const sw_update::journal_reading& journal);
  // After a run that found the installation broken: the saved processor's
  // restore, then the update processor once more; the status that stands.
  int offerRestore(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& normalArguments, int status);

  LauncherPaths paths_;
  std::string quorlixDir_;      // the installation folder
  std::string quorlixHomeDir_;  // the user folder
  std::string quorlixConfDir_;  // the templates of the user folder
  System& system_;
  platformlog::Log& log_;
  loginitems::LoginItemStore& loginItems_;
  LauncherTimes times_;
  EnginePortSource ports_;
  bool quiet_ = false;  // the worker's: the engine keeps ending at once, at the longest pause
  bool attemptMade_ = false;  // the worker's: this start had its update attempt
  // The worker's: the recovery's verdict that the version in place is
  // whole, for the journal file this start read (which the recovery could
  // not finish); it holds while that file is there unchanged.
  std::optional<sw_update::journal_identity> wholeOldVersion_;
  std::unique_ptr<UserFolder> userFolder_;
  platformprocess::unique_fd lock_;  // held for the launcher's life

  // Shared with the main thread: the engine child and whether it may still be
  // signalled (it has not been reaped), the same for a run of the update
  // processor, and whether a quit was granted (nothing is started after).
  struct Children {
    std::mutex mutex;
    std::condition_variable processorEnded;
    pid_t enginePid = 0;
    bool engineRunning = false;
    pid_t processorPid = 0;
    bool processorRunning = false;
    bool quitting = false;
  };
  Children children_;
};

}  // namespace desktoptools
