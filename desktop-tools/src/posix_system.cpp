// POSIX implementation of the tools' seam to other programs and to their own
// ids. Programs start through platform/process: absolute path, argument
// vector, no shell, no PATH.
#include <desktoptools/system.h>

#include <platformprocess/process.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace desktoptools {

namespace {

// Reads errno itself, so it must be called right after the failing call, before anything else can
// change errno.
std::string failed(const std::string& call) { return call + " failed: " + std::strerror(errno); }

}  // namespace

// The supplementary groups are captured once, at construction, so callerGroups still returns the
// caller's groups after becomeRoot has replaced them. The first getgroups call only counts them;
// the second may return fewer, or -1, and the vector is cut to what it really got (empty on an
// error).
PosixSystem::PosixSystem(std::string procRoot) : procRoot_(std::move(procRoot)) {
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    startGroups_.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, startGroups_.data());
    startGroups_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
}

namespace {

platformprocess::identity identityOf(const Credentials& ids) {
  return platformprocess::identity{ids.uid, ids.gid, ids.groups};
}

platformprocess::spawn_options spawnOptions(const ChildOptions& options) {
  platformprocess::spawn_options spawn;
  if (options.as) spawn.as = identityOf(*options.as);
  spawn.environment = options.environment;
  // Asks for SIGKILL as the child's parent-death signal, which the launcher sets for the engine.
  if (options.endWithParent) spawn.parent_death_signal = SIGKILL;
  return spawn;
}

}  // namespace

int PosixSystem::runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                            const ChildOptions& options, std::string* why) {
  try {
    const platformprocess::exit_status status = platformprocess::run(program, arguments, spawnOptions(options));
    // Either an exit code or a signal number comes back, so 9 may mean exit code 9 or SIGKILL; -1
    // means the program never ran, and the reason goes into `why` when it is given.
    return status.exited ? status.code : status.signal;
  } catch (const platformprocess::process_error& error) {
    if (why != nullptr) *why = error.what();
    return -1;
  }
}

pid_t PosixSystem::startChild(const std::string& program, const std::vector<std::string>& argv,
                              const ChildOptions& options, StartError& error) {
  platformprocess::spawn_options spawn = spawnOptions(options);
  // argv[0] travels separately as argv0, and the rest are the arguments: {"quorlix-mail"} gives
  // argv0 "quorlix-mail" and no arguments.
  if (!argv.empty()) spawn.argv0 = argv[0];
  const std::vector<std::string> arguments(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  try {
    return platformprocess::spawn(program, arguments, spawn);
  } catch (const platformprocess::process_error& failure) {
    // True when the failure came before any child existed; the launcher's engine loop then ends
    // with status 1 instead of retrying.
    error.noProcess = !failure.child_made();
    error.why = failure.what();
    return -1;
  }
}

void PosixSystem::awaitExit(pid_t child) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot be reused before reap runs; the launcher
  // clears its running flag in that gap. Only EINTR is retried, and any other error just returns.
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

int PosixSystem::reap(pid_t child) {
  int status = 0;
  // Returns the raw wait status for exitStatus or describeWaitStatus to decode, or -1 on any error
  // but EINTR.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int PosixSystem::signalProcess(pid_t process, int signal) { return ::kill(process, signal); }

SignalCount PosixSystem::signalByName(const std::string& name, int signal, std::optional<uid_t> owner) {
  const platformprocess::signal_result result = platformprocess::signal_by_name(name, signal, owner, procRoot_);
  return SignalCount{result.found, result.signalled};
}

void PosixSystem::sleepSeconds(unsigned seconds) {
  // sleep() returns early when a signal arrives; the pause is meant whole.
  while (seconds > 0) seconds = ::sleep(seconds);
}

std::chrono::steady_clock::time_point PosixSystem::now() { return std::chrono::steady_clock::now(); }

void PosixSystem::stepDone() {
  if (++steps_ != killAt_) return;
  // Test hook: the run is cut short here, as a power cut or kill would.
  ::raise(SIGKILL);
}

bool PosixSystem::changeDirectory(const std::string& folder) { return ::chdir(folder.c_str()) == 0; }
uid_t PosixSystem::realUserId() { return ::getuid(); }
gid_t PosixSystem::realGroupId() { return ::getgid(); }
std::vector<gid_t> PosixSystem::callerGroups() { return startGroups_; }
bool PosixSystem::hasRootRights() { return ::geteuid() == 0; }

void PosixSystem::becomeRoot() {
  // The user first: only then may the group and the groups change.
  if (::setuid(0) != 0) throw PrivilegeError(failed("setuid(0)"));
  if (::setgid(0) != 0) throw PrivilegeError(failed("setgid(0)"));
  const gid_t rootGroup = 0;
  // Leaves root's group as the only supplementary group; the caller's own groups survive only in
  // startGroups_.
  if (::setgroups(1, &rootGroup) != 0) throw PrivilegeError(failed("setgroups"));
}

void PosixSystem::becomeUser(const Credentials& ids) {
  // Without root there is nothing to drop when the ids are ours already.
  if (::geteuid() != 0 && ids.uid == ::getuid() && ids.gid == ::getgid()) return;
  const platformprocess::identity_failure failure = platformprocess::become(identityOf(ids));
  if (failure.failed()) throw PrivilegeError(failure.describe());
}

bool PosixSystem::runAsUser(const Credentials& ids, const std::function<bool()>& work) {
  // The work runs in a child process under `ids`, so this process keeps its own ids; the work's
  // true or false becomes exit status 0 or 1, and that decides the result.
  const platformprocess::child_result result =
      platformprocess::run_in_child_as(identityOf(ids), [&](int) { return work() ? 0 : 1; },
                                       std::chrono::milliseconds(0));
  return result.success();
}

}  // namespace desktoptools
