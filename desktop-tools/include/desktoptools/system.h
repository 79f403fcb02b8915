// The one seam through which the desktop tools reach other programs, the
// process table, process ids, their own ids and the clock. Tests put a
// recording stand-in in its place.
//
// Nothing here runs a shell or looks a program up on PATH: programs are
// started by absolute path with an argument vector, and processes are found
// by their program's own name (platform/process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace desktoptools {

// The ids a process or a child takes: user, group and supplementary groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A change of the tool's own ids failed; what() says which call and why.
class PrivilegeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a stop-by-name reached.
struct SignalCount {
  int found = 0;
  int signalled = 0;
};

// How a child starts: with `as` it takes those ids first; with
// `environment` ("NAME=value" each) that is its whole environment, else it
// inherits this process's (a child with root's rights of a tool started
// set-user-id gets a fixed clean one: platform/process). With
// `endWithParent` the kernel kills it (SIGKILL) should this process die.
struct ChildOptions {
  std::optional<Credentials> as;
  std::optional<std::vector<std::string>> environment;
  bool endWithParent = false;
};

// Why a program did not start. `noProcess`: no child could be made at all
// (the system refused a new process); otherwise a child was made but could
// not run the program (not found, not executable, ids refused).
struct StartError {
  bool noProcess = false;
  std::string why;
};

class System {
 public:
  virtual ~System() = default;

  // Runs `program` (an absolute path) with `arguments` (argv[0] is the
  // program path) and waits for it. Returns its exit status, the signal
  // number when a signal ended it, or -1 when it could not be started (the
  // reason goes to `why` when given).
  virtual int runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildOptions& options = {}, std::string* why = nullptr) = 0;

  // Starts `program` as a child with exactly `argv`; returns its pid, or -1
  // with `error` filled in when it did not start.
  virtual pid_t startChild(const std::string& program, const std::vector<std::string>& argv,
                           const ChildOptions& options, StartError& error) = 0;
  // Blocks until the child has ended, without reaping it: its pid cannot be
  // given to another process until reap() is called.
  virtual void awaitExit(pid_t child) = 0;
  // Reaps the ended child; returns the raw wait status word.
  virtual int reap(pid_t child) = 0;
  // kill(2): 0 when the signal was delivered, -1 otherwise.
  virtual int signalProcess(pid_t process, int signal) = 0;
  // Sends `signal` to every process whose program is exactly `name`; with
  // `owner` only to that real user's.
  virtual SignalCount signalByName(const std::string& name, int signal,
                                   std::optional<uid_t> owner) = 0;

  virtual void sleepSeconds(unsigned seconds) = 0;
  // A clock that only moves forward, for how long a child ran.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual bool changeDirectory(const std::string& folder) = 0;

  // The ids of the user who started the tool (real ids and the groups the
  // process had at its start).
  virtual uid_t realUserId() = 0;
  virtual gid_t realGroupId() = 0;
  virtual std::vector<gid_t> callerGroups() = 0;
  // Whether becomeRoot() can succeed: the tool runs as root or set-user-id
  // root.
  virtual bool hasRootRights() = 0;
  // Takes user 0, group 0 and no other group for the whole process; raises
  // PrivilegeError naming the call that failed.
  virtual void becomeRoot() = 0;
  // Drops the whole process to `ids`: supplementary groups, then the group,
  // then the user, each checked, and then makes sure root cannot be
  // regained. Raises PrivilegeError.
  virtual void becomeUser(const Credentials& ids) = 0;
  // Runs `work` in a child process that holds `ids` (set as becomeUser
  // does) and waits for it; true when the ids were taken and `work`
  // returned true. Used for changes inside folders that user controls.
  virtual bool runAsUser(const Credentials& ids, const std::function<bool()>& work) = 0;
  // A point between two steps of a command that changes the system. The
  // real tool may be told to end itself there (SIGKILL), so that tests can
  // show that a run cut short at any step is finished by the next run.
  virtual void stepDone() {}
};

// The real thing, on POSIX calls and platform/process. `procRoot` is the
// process table read for stop-by-name; tests give a stand-in.
class PosixSystem : public System {
 public:
  explicit PosixSystem(std::string procRoot = "/proc");

  int runAndWait(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildOptions& options = {}, std::string* why = nullptr) override;
  pid_t startChild(const std::string& program, const std::vector<std::string>& argv,
                   const ChildOptions& options, StartError& error) override;
  void awaitExit(pid_t child) override;
  int reap(pid_t child) override;
  int signalProcess(pid_t process, int signal) override;
  SignalCount signalByName(const std::string& name, int signal, std::optional<uid_t> owner) override;
  void sleepSeconds(unsigned seconds) override;
  std::chrono::steady_clock::time_point now() override;
  bool changeDirectory(const std::string& folder) override;
  uid_t realUserId() override;
  gid_t realGroupId() override;
  std::vector<gid_t> callerGroups() override;
  bool hasRootRights() override;
  void becomeRoot() override;
  void becomeUser(const Credentials& ids) override;
  bool runAsUser(const Credentials& ids, const std::function<bool()>& work) override;
  // Ends the process with SIGKILL at the `step`-th call of stepDone (0:
  // never). The tool arms it from QUORLIX_UNINSTALLER_KILL_AT.
  void killAtStep(int step) { killAt_ = step; }
  void stepDone() override;

 private:
  std::string procRoot_;
  std::vector<gid_t> startGroups_;
  int killAt_ = 0;
  int steps_ = 0;
};

}  // namespace desktoptools
