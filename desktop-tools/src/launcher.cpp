// The launcher's controller.
#include <desktoptools/launcher.h>
#include <desktoptools/startup_item.h>
#include <desktoptools/installation.h>

#include "file_exists.h"
#include "user_folder.h"

#include <platformfiles/files.h>
#include <swupdate/update_journal.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace desktoptools {

namespace {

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

constexpr char kProcessorName[] = "quorlix-sup-processor";

bool isSixDigits(const std::string& name) {
  return name.size() == 6 && name.find_first_not_of("0123456789") == std::string::npos;
}

// A saved processor is used only when it is a regular file, not a link.
bool isSavedProcessor(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// The update processor saved with the newest backup; empty when none is.
std::string newestSavedProcessor(const std::string& installFolder) {
  const std::string saved = installFolder + "/backup/client/";
  std::string newest;
  std::error_code error;
  for (fs::directory_iterator it(saved, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (isSixDigits(name) && name > newest && isSavedProcessor(saved + name + "/" + kProcessorName))
      newest = name;
  }
  return newest.empty() ? std::string() : saved + newest + "/" + kProcessorName;
}

// The normal run's exit status for an installation that fails its checks.
constexpr int kBrokenInstallation = 255;

// The normal run's exit status when it found an update and did not install
// it (the user was told why): the installed version starts.
constexpr int kUpdateNotInstalled = 4;

// The recovery's exit status when it could not finish an interrupted update
// (no rights on the installation, a read-only one) but found the version
// the update started from whole in place: that version starts as it is.
constexpr int kOldVersionWhole = 6;

// runProcessor's answer when a quit was granted before the run could start.
constexpr int kStopped = INT_MIN;

// The file that a running launcher keeps locked.
constexpr char kLockName[] = "quorlix-launcher.lock";
// The user's key database: others must not read it.
constexpr char kKeyDatabase[] = "AUTHkey.db";
// The engine's configuration, and the most of it that is read.
constexpr char kConfigName[] = "quorlix.conf";
constexpr std::size_t kMaxConfigSize = 256 * 1024;

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// A folder for the lock: this user's, not a link, written by no one else.
platformprocess::unique_fd openOwnFolder(const std::string& path, std::string& why) {
  using platformfiles::file_failure;
  platformfiles::open_rules own;
  own.owner = ::geteuid();
  own.owner_alone = true;
  platformfiles::open_result folder = platformfiles::open_path(path, own, false);
  switch (folder.failure.step) {
    case file_failure::none: return std::move(folder.fd);
    case file_failure::owner: why = path + " belongs to another user"; break;
    case file_failure::writable: why = path + " may be written by other users"; break;
    default: why = path + ": " + std::strerror(folder.failure.error); break;
  }
  return platformprocess::unique_fd();
}

// A wait status as runAndWait gives it: the exit status, or the signal.
int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

platformprocess::unique_fd launcherLockFolder(std::string& path, std::string& why) {
  std::vector<std::string> candidates;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') candidates.push_back(runtime);
  const std::string uid = std::to_string(::geteuid());
  candidates.push_back("/run/user/" + uid);
  const std::string own = "/tmp/quorlix-launcher-" + uid;
  candidates.push_back(own);
  for (const std::string& candidate : candidates) {
    // The last one is made when missing; a folder someone else made under
    // its name is refused below.
    if (candidate == own) ::mkdir(own.c_str(), 0700);
    std::string refused;
    platformprocess::unique_fd folder = openOwnFolder(candidate, refused);
    if (folder) {
      path = candidate;
      return folder;
    }
    why += (why.empty() ? "" : "; ") + refused;
  }
  return platformprocess::unique_fd();
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "ended with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) return "was killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "ended with wait status " + std::to_string(waitStatus);
}

LauncherCommand launcherCommand(const std::vector<std::string>& arguments, std::string* unknown) {
  for (const std::string& argument : arguments) {
    if (argument == "-registry") continue;
    if (argument == "--help") return LauncherCommand::help;
    if (argument == "--version") return LauncherCommand::version;
    if (unknown != nullptr) *unknown = argument;
    return LauncherCommand::unknown;
  }
  return LauncherCommand::run;
}

void printLauncherUsage(std::ostream& out) {
  out << "usage: quorlix-launcher [-registry]\n"
         "Keeps Quorlix Mail running for the logged-in user: prepares ~/.quorlix, runs the update\n"
         "processor, then the mail engine, and starts both again whenever the engine ends.\n"
         "One launcher runs per user.\n"
         "  -registry   started by the update processor after an update or restore: an update\n"
         "              that failed is tried again at the next login, not by this launcher\n"
         "  --help      show this text\n"
         "  --version   show the version\n";
}

unsigned RestartPolicy::pauseAfter(unsigned quickEnds) const {
  if (quickEnds < quickEndsBefore) return pause;
  unsigned seconds = pause;
  for (unsigned n = quickEndsBefore; n <= quickEnds && seconds < longestPause; ++n) seconds *= 2;
  return seconds < longestPause ? seconds : longestPause;
}

std::string recoveryProgram(const std::string& installFolder, const sw_update::journal_reading& journal,
                            bool& needed) {
  const std::string saved = installFolder + "/backup/client/";
  const std::string installed = installFolder + "/" + kProcessorName;
  const bool journalLeft = journal.is_left();
  const bool installedThere = existsAt(installed);
  needed = journalLeft || !installedThere;
  if (!needed) return std::string();
  // The installed processor finishes an interrupted update for every user:
  // it takes the copy saved with the backup from backup/ itself, which only
  // root may open.
  if (journalLeft && installedThere) return installed;
  if (journalLeft && journal.journal) {
    const std::string named = saved + journal.journal->restore_version + "/" + kProcessorName;
    if (isSavedProcessor(named)) return named;
  }
  return newestSavedProcessor(installFolder);
}

std::string recoveryProgram(const std::string& installFolder, bool& needed) {
  return recoveryProgram(installFolder, sw_update::read_update_journal(installFolder), needed);
}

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
                                 loginitems::LoginItemStore& loginItems, LauncherTimes times,
                                 EnginePortSource ports)
    : paths_(std::move(paths)),
      quorlixDir_(paths_.installFolder),
      quorlixHomeDir_(paths_.homeFolder + "/.quorlix"),
      quorlixConfDir_(quorlixDir_ + "/user_default"),
      system_(system),
      log_(log),
      loginItems_(loginItems),
      times_(times),
      ports_(std::move(ports)),
      userFolder_(std::make_unique<UserFolder>()) {}

QuorlixLauncher::~QuorlixLauncher() = default;

QuorlixLauncher::Preparation QuorlixLauncher::checkUserDefaults() {
  log_.write("checking user defaults in " + quorlixHomeDir_);
  log_.write("checking ~/.quorlix");
  if (!existsAt(quorlixHomeDir_)) {
    log_.write("~/.quorlix not found");
    // Private from the start, whatever the umask took away or left.
    if (::mkdir(quorlixHomeDir_.c_str(), 0700) != 0 || ::chmod(quorlixHomeDir_.c_str(), 0700) != 0) {
      log_.write("Error creating ~/.quorlix");
      return Preparation::failed;
    }
    log_.write("~/.quorlix created");
  } else {
    log_.write("~/.quorlix found");
  }
  if (!takeLock()) return Preparation::alreadyRunning;
  std::string refused;
  if (!openUserFolder(refused)) {
    // Whatever stands there (a link to a folder of root's, a file) is left
    // alone: the update processor and the engine would write into it.
    log_.write("~/.quorlix cannot be used: " + refused);
    log_.write("Error: quorlix-launcher starts nothing without a usable ~/.quorlix");
    return Preparation::failed;
  }

  handleTemplate("quorlix.conf", "checking quorlix.conf");
  giveOwnEnginePorts();
  removeStaleSettings("quorlix-gui.conf");
  handleTemplate(kKeyDatabase, "Checking AUTHkey.db");
  handleTemplate("quorlix-account.defaults", "Checking quorlix-account.defaults");

  // The entry starts this launcher where the installation keeps it.
  StartupItem(loginItems_, log_).addItem(installedLauncher(quorlixDir_));
  return Preparation::ready;
}

bool QuorlixLauncher::takeLock() {
  // Outside the user folder, so that what stands at ~/.quorlix (a file, a
  // link, a folder of root's) cannot keep a second launcher from noticing
  // the first.
  std::string folderPath = paths_.lockFolder;
  std::string why;
  platformprocess::unique_fd folder;
  if (folderPath.empty())
    folder = launcherLockFolder(folderPath, why);
  else
    folder = openOwnFolder(folderPath, why);
  if (!folder) {
    log_.write("Cannot lock " + std::string(kLockName) + " (" + why +
               "): a second quorlix-launcher of this user would not be noticed");
    return true;
  }
  bool taken = false;
  platformprocess::unique_fd lock = lockIn(folder.get(), kLockName, taken, why);
  if (taken) {
    log_.write("quorlix-launcher already runs for this user (" + folderPath + "/" + kLockName +
               " is locked): this one ends");
    return false;
  }
  if (!lock) log_.write("Cannot lock " + why + ": a second quorlix-launcher of this user would not be noticed");
  lock_ = std::move(lock);
  return true;
}

bool QuorlixLauncher::openUserFolder(std::string& why) {
  if (!userFolder_->open(quorlixHomeDir_, why)) return false;
  if (userFolder_->owner() != ::geteuid()) {
    why = quorlixHomeDir_ + " belongs to another user (uid " + std::to_string(userFolder_->owner()) + ")";
    userFolder_ = std::make_unique<UserFolder>();
    return false;
  }
  const mode_t mode = userFolder_->mode();
  if ((mode & 077) == 0) return true;
  if (userFolder_->setMode(mode & 07700, why)) {
    log_.write("~/.quorlix was open to other users (mode " + octal(mode) + "): now " + octal(mode & 07700));
  } else {
    log_.write("Error making ~/.quorlix private: " + why);
  }
  return true;
}

void QuorlixLauncher::handleTemplate(const std::string& name, const std::string& checkText) {
  log_.write(checkText);
  if (userFolder_->look(name) == Entry::present) {
    log_.write(name + " found");
    if (name != kKeyDatabase) return;
    if (const mode_t was = userFolder_->tighten(name)) {
      log_.write(name + " was open to other users (mode " + octal(was) + "): now " + octal(was & 07700));
    }
    return;
  }
  log_.write(name + " not found");
  std::string why;
  if (userFolder_->copyIn(quorlixConfDir_ + "/" + name, name, why)) {
    log_.write(name + " created");
  } else {
    log_.write("Error copying " + name);
    log_.write(why);
  }
}

void QuorlixLauncher::giveOwnEnginePorts() {
  if (!userFolder_->isOpen()) return;
  std::string text;
  if (userFolder_->readSmall(kConfigName, kMaxConfigSize, text) != SmallRead::read) return;
  std::string original;
  {
    std::ifstream in(quorlixConfDir_ + "/" + kConfigName, std::ios::binary);
    std::vector<char> buffer(kMaxConfigSize);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    original.assign(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  const std::vector<std::uint16_t> shared = listenPorts(original);
  bool holdsShared = false;
  for (const std::uint16_t port : listenPorts(text))
    holdsShared = holdsShared || std::find(shared.begin(), shared.end(), port) != shared.end();
  if (!holdsShared) return;

  const std::uint16_t first = engineBlock(system_.realUserId(), ports_.accounts(),
                                          static_cast<unsigned>(shared.size()), ports_.taken);
  if (first == 0) {
    log_.write("No engine ports of this user's own are free from " + std::to_string(kFirstEnginePort) + " to " +
               std::to_string(kLastEnginePort) + ": quorlix.conf keeps the template's, which every user shares");
    return;
  }
  std::vector<std::string> changes;
  const std::string own = withOwnPorts(text, shared, first, changes);
  std::string why;
  if (!userFolder_->replace(kConfigName, own, why)) {
    log_.write("Error giving quorlix.conf engine ports of this user's own: " + why);
    return;
  }
  for (const std::string& change : changes)
    log_.write("quorlix.conf held the template's engine ports, which every user shares: " + change);
}

void QuorlixLauncher::removeStaleSettings(const std::string& name) {
  log_.write("checking " + name);
  if (!userFolder_->holds(name)) {
    log_.write(name + " not found");
    return;
  }
  // The configuration program keeps its live settings here (window mode,
  // host, port, paths); only a file it can no longer read is removed. A
  // FIFO, device or link in its place is never opened or followed, and no
  // more than the largest settings file is read.
  std::string bytes;
  switch (userFolder_->readSmall(name, kMaxGuiSettingsSize, bytes)) {
    case SmallRead::read:
      if (isCurrentGuiSettings(bytes)) {
        log_.write(name + " found");
        return;
      }
      break;
    case SmallRead::notRegular:
      log_.write(name + " is not a regular file");
      break;
    case SmallRead::tooLarge:
      log_.write(name + " is larger than " + std::to_string(kMaxGuiSettingsSize) + " bytes");
      break;
    case SmallRead::failed:
      break;
  }
  log_.write("deprecated " + name + " found");
  // Through the folder's descriptor, each entry as itself: nothing a link
  // leads to is touched.
  std::string why;
  if (userFolder_->remove(name, why)) {
    log_.write("deprecated " + name + " removed");
  } else {
    log_.write("Error removing " + name);
    log_.write(why);
  }
}

bool QuorlixLauncher::quitting() {
  std::lock_guard<std::mutex> lock(children_.mutex);
  return children_.quitting;
}

bool QuorlixLauncher::startUnlessQuitting(const std::string& program, const std::vector<std::string>& argv,
                                          bool engine, pid_t& child, StartError& error) {
  // Decided under the lock that a quit request takes: nothing starts after
  // a quit was granted, and whatever started is seen by the request.
  std::lock_guard<std::mutex> lock(children_.mutex);
  if (children_.quitting) return false;
  ChildOptions options;
  // The engine must not outlive the launcher that watches it.
  options.endWithParent = engine;
  child = system_.startChild(program, argv, options, error);
  if (child > 0) {
    (engine ? children_.enginePid : children_.processorPid) = child;
    (engine ? children_.engineRunning : children_.processorRunning) = true;
  }
  return true;
}

int QuorlixLauncher::runProcessor(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t child = -1;
  StartError error;
  if (!startUnlessQuitting(program, argv, false, child, error)) return kStopped;
  if (child < 0) {
    log_.write(error.why);
    return -1;
  }
  system_.awaitExit(child);
  {
    std::lock_guard<std::mutex> lock(children_.mutex);
    children_.processorRunning = false;
  }
  children_.processorEnded.notify_all();
  return exitStatus(system_.reap(child));
}

void QuorlixLauncher::routine(const std::string& text) {
  if (!quiet_) log_.write(text);
}

int QuorlixLauncher::startQuorlixMail() {
  const std::string engine = quorlixDir_ + "/quorlix-mail";
  RestartState restart{0, times_.restart.pause, {}};
  for (;;) {
    system_.changeDirectory(quorlixDir_);
    routine("Starting Quorlix Mail");
    if (!startSUP()) {
      if (quitting()) return 0;
      log_.write("quorlix-sup-processor error");
      return 1;
    }
    if (!existsAt(engine)) {
      if (!awaitEngineInstalled(engine)) return 0;
      restart = RestartState{0, times_.restart.pause, {}};
      quiet_ = false;
      continue;
    }
    EngineEnd end;
    if (const std::optional<int> stop = runEngineOnce(engine, end)) return *stop;
    reportEngineEnd(end, restart);
    system_.sleepSeconds(nextPause(end.quick, restart));
  }
}

bool QuorlixLauncher::awaitEngineInstalled(const std::string& engine) {
  // Nothing to start, and nothing that running the update processor every
  // few seconds could change (it needs the engine to check an update's
  // signature): it is looked for after every pause without a word, and the
  // cycle starts again once it is installed.
  log_.write("quorlix-mail not found: waiting for it to be installed");
  do {
    system_.sleepSeconds(times_.restart.pause);
    if (quitting()) return false;
  } while (!existsAt(engine));
  log_.write("quorlix-mail found");
  return true;
}

std::optional<int> QuorlixLauncher::runEngineOnce(const std::string& engine, EngineEnd& end) {
  pid_t child = -1;
  StartError error;
  if (!startUnlessQuitting(engine, {"quorlix-mail"}, true, child, error)) return 0;
  const auto started = system_.now();
  if (child < 0) {
    // No process at all: the system is out of room, as when a fork fails.
    if (error.noProcess) {
      log_.write(error.why);
      return 1;
    }
    end.lines = {error.why, "quorlix-mail could not be started"};
  } else {
    system_.awaitExit(child);
    {
      // Cleared before the reap, so that a quit request never signals a
      // pid that may already belong to another process.
      std::lock_guard<std::mutex> lock(children_.mutex);
      children_.engineRunning = false;
    }
    end.lines = {"quorlix-mail " + describeWaitStatus(system_.reap(child))};
  }
  end.quick = system_.now() - started < std::chrono::seconds(times_.restart.quickRun);
  return std::nullopt;
}

void QuorlixLauncher::reportEngineEnd(const EngineEnd& end, RestartState& restart) {
  if (!end.quick) quiet_ = false;
  if (!quiet_ || end.lines != restart.lastEnd) {
    for (const std::string& line : end.lines) log_.write(line);
  }
  restart.lastEnd = end.lines;
}

unsigned QuorlixLauncher::nextPause(bool quick, RestartState& state) {
  // An engine that keeps ending right after its start is given longer
  // pauses, so that a broken one does not run the update processor and the
  // engine every few seconds for ever; each longer pause is told once, and
  // at the longest the attempts go on without a line each.
  const RestartPolicy& restart = times_.restart;
  state.quickEnds = quick ? state.quickEnds + 1 : 0;
  const unsigned pause = restart.pauseAfter(state.quickEnds);
  if (pause != state.lastPause) {
    if (pause != restart.pause) {
      log_.write("quorlix-mail ended within " + std::to_string(restart.quickRun) + " seconds of its start " +
                 std::to_string(state.quickEnds) + " times in a row: waiting longer before the next start");
    }
    log_.write("restarting quorlix-mail in " + std::to_string(pause) + " seconds");
    if (pause == restart.longestPause) {
      log_.write("quorlix-mail keeps ending at once: trying again every " + std::to_string(pause) +
                 " seconds, logging only what changes");
      quiet_ = true;
    }
  } else {
    routine("restarting quorlix-mail in " + std::to_string(pause) + " seconds");
  }
  state.lastPause = pause;
  return pause;
}

bool QuorlixLauncher::startSUP() {
  const std::string program = quorlixDir_ + "/" + kProcessorName;
  const std::vector<std::string> arguments = {
      "--client-folder", quorlixDir_,
      "--user-folder",   quorlixHomeDir_,
      "--system-folder", quorlixDir_,
      "--uid",           std::to_string(system_.realUserId()),
      "--gid",           std::to_string(system_.realGroupId())};
  // The journal is read once a start; everything this start decides about
  // an interrupted update comes from that one reading.
  switch (restoreInterrupted(arguments, sw_update::read_update_journal(quorlixDir_))) {
    case Restored::failed:
      return false;
    case Restored::wholeAsItIs:
      // The normal run would take the journal for a mixed installation.
      return true;
    case Restored::done:
      break;
  }

  if (!existsAt(program)) {
    routine("quorlix-sup-processor not found");
    return true;
  }
  // One attempt per start: a failing update is not tried again by this
  // launcher (a passing fault gets until the next login to pass).
  std::vector<std::string> normalArguments = arguments;
  if (attemptMade_) normalArguments.push_back("--retry-next-start");
  attemptMade_ = true;
  int status = runProcessor(program, normalArguments);
  if (status == kBrokenInstallation) status = offerRestore(program, arguments, normalArguments, status);
  if (status == kStopped) return false;
  if (status == 0) {
    routine("Quorlix SUP succeeded.");
    return true;
  }
  if (status == kUpdateNotInstalled) {
    routine("Quorlix SUP did not install the update. Status: " + std::to_string(status));
    return true;
  }
  log_.write("Quorlix SUP failed. Status: " + std::to_string(status));
  return false;
}

QuorlixLauncher::Restored QuorlixLauncher::restoreInterrupted(const std::vector<std::string>& arguments,
                                                              const sw_update::journal_reading& journal) {
  // An update or restore that was cut short leaves a journal (or takes the
  // processor with it): the installation is put back before anything of it
  // is started. With a journal, "--recover" finishes only that, and any
  // user may ask for it; without one, a missing processor leaves the saved
  // copy's rollback.
  bool needed = false;
  const std::string recovery = recoveryProgram(quorlixDir_, journal, needed);
  const bool journalLeft = journal.is_left();
  // The recovery found the old version whole and could not finish (a
  // read-only installation): this launcher has been told so once, and
  // starts that version as it is while the journal is the same file,
  // unchanged.
  if (journalLeft && journal.journal && wholeOldVersion_ && *wholeOldVersion_ == journal.identity) {
    routine("interrupted update not finished; starting the version in place, which is whole");
    return Restored::wholeAsItIs;
  }
  if (recovery.empty()) {
    if (!journalLeft) return Restored::done;
    log_.write("interrupted update found, but no quorlix-sup-processor to restore with");
    return Restored::failed;
  }
  log_.write(journalLeft ? "interrupted update found, restoring with " + recovery
                        : "quorlix-sup-processor missing, restoring with " + recovery);
  std::vector<std::string> recoveryArguments = arguments;
  recoveryArguments.push_back(journalLeft ? "--recover" : "--rollback");
  const int status = runProcessor(recovery, recoveryArguments);
  if (status == kStopped) return Restored::failed;
  if (status == kOldVersionWhole) {
    // The recovery's own check found the version the update started from
    // in place and whole; only the update could not be finished.
    log_.write("Quorlix SUP could not finish the interrupted update; the version in place is whole. Status: " +
               std::to_string(status));
    wholeOldVersion_.reset();
    if (journal.journal) wholeOldVersion_ = journal.identity;
    return Restored::wholeAsItIs;
  }
  if (status != 0) {
    log_.write("Quorlix SUP restore failed. Status: " + std::to_string(status));
    return Restored::failed;
  }
  log_.write("Quorlix SUP restore succeeded.");
  return Restored::done;
}

int QuorlixLauncher::offerRestore(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& normalArguments, int status) {
  // The installation does not match its version files (or its two versions
  // are out of step): the saved processor offers the user the restore of
  // the newest backup, and the update processor runs once more.
  const std::string saved = newestSavedProcessor(quorlixDir_);
  if (saved.empty()) return status;
  log_.write("Quorlix SUP failed. Status: " + std::to_string(status));
  log_.write("installation broken, offering the restore with " + saved);
  std::vector<std::string> restoreArguments = arguments;
  restoreArguments.push_back("--rollback");
  if (runProcessor(saved, restoreArguments) == 0 && existsAt(program)) return runProcessor(program, normalArguments);
  return status;
}

std::optional<int> QuorlixLauncher::applicationDidLoad(appframe::Application& application) {
  switch (checkUserDefaults()) {
    case Preparation::failed:
      return 1;
    case Preparation::alreadyRunning:
      return 0;
    case Preparation::ready:
      break;
  }
  std::thread([this, &application] { application.stop(startQuorlixMail()); }).detach();
  return std::nullopt;
}

bool QuorlixLauncher::applicationShouldTerminate(const appframe::QuitRequest& request) {
  std::unique_lock<std::mutex> lock(children_.mutex);
  if (children_.engineRunning) {
    const int result = system_.signalProcess(children_.enginePid, SIGKILL);
    const std::string head = "Kill of quorlix-mail (pid: " + std::to_string(children_.enginePid) + ") returned with " +
                             std::to_string(result);
    if (result != 0) {
      log_.write(head + "... canceling termination");
      return false;
    }
    log_.write(head + "... terminating now");
    children_.quitting = true;
    return true;
  }
  children_.quitting = true;
  // No engine to kill: pid 0 would reach the whole process group, and a
  // reaped pid may belong to someone else by now. Nothing keeps the launcher
  // then, but an update processor it runs must end first.
  if (!children_.processorRunning) {
    log_.write("quorlix-mail not running... terminating now");
    return true;
  }
  const std::string processor = "quorlix-sup-processor (pid: " + std::to_string(children_.processorPid) + ")";
  if (request.sender != 0 && request.sender == children_.processorPid) {
    log_.write(processor + " asked the launcher to end for its update: leaving it running... terminating now");
    return true;
  }
  log_.write(processor + " is running: stopping it before terminating");
  system_.signalProcess(children_.processorPid, SIGTERM);
  const auto ended = [this] { return !children_.processorRunning; };
  if (!children_.processorEnded.wait_for(lock, times_.processorGrace, ended)) {
    log_.write(processor + " did not end after SIGTERM: killing it");
    system_.signalProcess(children_.processorPid, SIGKILL);
    if (!children_.processorEnded.wait_for(lock, times_.processorGrace, ended)) {
      log_.write(processor + " could not be stopped... terminating now");
      return true;
    }
  }
  log_.write("quorlix-sup-processor stopped... terminating now");
  return true;
}

}  // namespace desktoptools
