// Starting other programs and finding running ones by name.
//
// Every program is started by its absolute path with an argument vector:
// no shell, no look-up on PATH, so nothing in the caller's environment
// decides what runs, which matters for the tools that run as root. The
// child's identity is set before exec, each call checked (supplementary
// groups, then the group, then the user), and a child that cannot get it
// never runs the program.
//
// A child that runs with root's rights never takes the state of a caller who
// gained those rights from a set-user-id program: its environment, umask,
// current folder, resource limits, scheduling (policy, priority, CPUs, I/O
// priority and the like) and signal state are fixed ones (see clean_state
// below). This is the one place that does it for every root start. What the
// system keeps of the caller outside the process (its control groups,
// session and autogroup, supplementary groups, open descriptors) is left by
// callers_place.h.
//
// A process is found by its program's own name: the base name of the file it
// runs, never one of its arguments (so `cat quorlix-ctl` is not
// `quorlix-ctl`).
#pragma once

#include "platformprocess/unique_fd.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platformprocess {

// A program could not be started (bad path, exec failure, identity refused).
// child_made() tells a failure inside the child that was made (identity,
// folder, the program itself: not found, not executable) from one where no
// child could be made at all (bad path, fork refused): a caller may retry the
// first kind later and treat the second as the system running out of room.
class process_error : public std::runtime_error {
 public:
  explicit process_error(const std::string& what, bool child_made = false)
      : std::runtime_error(what), child_made_(child_made) {}
  bool child_made() const noexcept { return child_made_; }

 private:
  bool child_made_;
};

// The identity a child takes before exec. Without uid/gid the child keeps
// the caller's. With `groups` set the child's supplementary groups become
// exactly those; otherwise, when uid is set, they become the groups of that
// user in the group database (or just gid when the user has no entry).
struct identity {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::vector<gid_t>> groups;
};

// When a child starts with a fixed process state instead of the caller's.
enum class clean_state {
  // When the child runs as root (uid 0) and this process runs a program
  // started with raised rights (set-user-id or set-group-id, or file
  // capabilities: the kernel's AT_SECURE): the caller's state is then
  // someone else's and must not reach a root program.
  when_raised,
  always,  // every child
  never,   // the caller's state, always (tests that need their variables)
};

// The fixed process state: environment PATH=/usr/sbin:/usr/bin:/sbin:/bin
// and LANG=C only, umask 022, current folder "/", every signal at its
// default with an empty signal mask, resource limits that are not the
// caller's (root's defaults: see the source), and nothing of the caller's
// choice of pace: the normal scheduling policy at nice 0 on every CPU, the
// default I/O priority and memory policy, OOM score adjustment 0, the
// default timer slack, no interval timer (src/run_pace.cpp lists them all).
struct spawn_options {
  identity as;
  std::string working_directory;  // empty: the caller's ("/" with a clean state)
  // Descriptor the child's standard output and error go to; -1 keeps the
  // caller's. Not together with capture_output.
  int output_fd = -1;
  // run() only: the child's standard output and error are read into
  // exit_status::output.
  bool capture_output = false;
  // The child's standard input comes from /dev/null instead of the caller's.
  bool no_input = false;
  // The child's standard input is this text, held in memory (a sealed
  // anonymous file), so the caller never blocks writing to the child;
  // takes precedence over no_input.
  std::optional<std::string> input;
  // The child's whole environment ("NAME=value" each); unset: the caller's,
  // or the fixed one with a clean state.
  std::optional<std::vector<std::string>> environment;
  clean_state clean = clean_state::when_raised;
  // run() only: a child still running after this long is killed (SIGKILL)
  // and reported with timed_out set. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Ask the kernel to send this signal to the child when the caller dies
  // (0: none). Linux ties it to the thread that called spawn: call it from a
  // thread that lives as long as the child should. A caller that is already
  // gone when the child sets it up is noticed, and the child ends at once.
  int parent_death_signal = 0;
  // The child's argv[0]; empty: the path.
  std::string argv0;
};

// What become() could not do: the step that failed and its errno.
struct identity_failure {
  enum step_t { none = 0, groups, gid, uid, regain };
  step_t step = none;
  int error = 0;
  bool failed() const { return step != none; }
  std::string describe() const;  // "setting the group id failed: ..."
};

// Takes `as` for the calling process for good, each call checked:
// supplementary groups, then the group, then the user, then a check that
// root cannot be taken back. Groups as for spawn (the user's groups from
// the group database when only uid is given). A process that is not root
// cannot change its groups; it only takes gid and uid (and fails when it
// may not). On failure the process may hold part of the identity: the
// caller must not go on with the work it meant to do as that user.
[[nodiscard]] identity_failure become(const identity& as);

// How a child ended.
struct exit_status {
  bool exited = false;  // ended by exit(): code holds its status
  int code = 0;
  int signal = 0;       // ended by this signal when !exited
  bool timed_out = false;  // killed by run() when its time-out passed
  std::string output;      // with capture_output: standard output and error
  bool success() const { return exited && code == 0; }
  // "exit status 3", "killed by signal 9", "did not end within 500 ms"
  std::string describe() const;
};

// Starts `path` (absolute) with `arguments` (argv[1] on; argv[0] is the
// path). Returns the child's pid once the program runs; raises
// process_error when the path is not absolute, the identity cannot be taken
// or exec fails (with the reason).
pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
            const spawn_options& options = {});

// Replaces this process with the program open on `program` (fexecve): its
// argv[0] is `argv0`, then `arguments`; its environment is `environment`
// ("NAME=value" each) when given, this process's otherwise. Nothing of the
// clean state or identity of spawn is applied: the caller has set up the
// process as the program is to find it. The descriptor names what runs, not
// a path someone could change meanwhile; it may be close-on-exec for a
// compiled program (a script needs its descriptor open across the exec).
// Returns only by raising process_error with the reason (the process goes on
// unchanged).
[[noreturn]] void replace_process(int program, const std::string& argv0, const std::vector<std::string>& arguments,
                                  const std::optional<std::vector<std::string>>& environment = std::nullopt);

// Waits for a child of this process (retrying after EINTR). Raises
// process_error when pid is not a child.
exit_status wait_for(pid_t pid);

// spawn, then wait_for; with capture_output, reads the child's output until
// it ends; with a timeout, kills a child that takes longer.
exit_status run(const std::string& path, const std::vector<std::string>& arguments,
                const spawn_options& options = {});

// Whether this process runs a program started with raised rights
// (set-user-id, set-group-id or file capabilities).
bool started_with_raised_rights();

// A resource limit that could not be given its fixed value: a process
// without the right to raise hard limits (no CAP_SYS_RESOURCE, as root on
// some virtual machines) keeps a hard limit the caller lowered, and the
// soft limit as close to the fixed one as that allows.
struct limit_shortfall {
  int resource = 0;            // RLIMIT_...
  const char* name = "";       // "RLIMIT_NOFILE", ...
  rlim_t wanted_soft = 0, wanted_hard = 0;
  rlim_t kept_soft = 0, kept_hard = 0;
  // "RLIMIT_FSIZE stays at 0/0 (wanted unlimited/unlimited)"
  std::string describe() const;
};

// Gives the calling process the fixed state a clean child gets (see
// spawn_options): for a program that runs as root on behalf of a caller,
// before it does its work. Raises process_error when a step fails. Returns
// the limits it could not set (empty when all are as fixed): the caller
// logs them, and its children keep them as well.
std::vector<limit_shortfall> take_clean_state();

// How work run by run_in_child_as ended.
struct child_result {
  enum class ending {
    returned,          // work returned: code holds its value (0..255)
    identity_refused,  // the child could not take the identity; work never ran
    signalled,         // ended by a signal
    timed_out,         // still running at the deadline: killed
    not_started,       // no child could be made (error holds errno)
  };
  ending how = ending::not_started;
  int code = 0;
  int signal = 0;
  identity_failure identity;  // with identity_refused
  int error = 0;              // with not_started
  std::string output;         // what work wrote to its output descriptor
  // With timed_out: a child that could not be ended (its kill refused, as
  // for a caller without CAP_KILL and a child with another user's ids that
  // its user stopped) and was left running; 0 when it was ended. It is the
  // caller's to collect later (collect_if_ended, children.h).
  pid_t left = 0;
  bool success() const { return how == ending::returned && code == 0; }
  // "returned 3", "could not take the identity: setting the user id failed:
  // ...", "killed by signal 9", "did not end within 500 ms", "no child: ..."
  std::string describe() const;
};

// Runs `work` in a child process of its own that first takes `as` for good
// (as become does: groups, group, user, then the check that root cannot be
// regained) and ends with work's return value; the caller keeps its ids
// and waits. work gets a descriptor to write to; what it writes comes back
// in output, at most `output_limit` bytes (a child that writes more is
// killed and reported as signalled). A child still running after
// `deadline` (zero: no limit) is killed, and left running when it does not
// end then (see child_result::left): the caller never waits on it for
// good. work runs in a copy of the caller: in a caller with several
// threads it may use only what is safe after fork.
//
// While it waits, `meanwhile` (when set) runs in the caller every 50 ms or
// so: a single-threaded caller keeps up with its own work (its other
// children) however long the child takes. It must not raise, and must not
// wait for children other than its own by pid (waitpid(-1) would take this
// child's end); the time it takes counts against the deadline, but a child
// that ended meanwhile is never reported as timed out.
child_result run_in_child_as(const identity& as, const std::function<int(int output)>& work,
                             std::chrono::milliseconds deadline, std::size_t output_limit = 1u << 20,
                             const std::function<void()>& meanwhile = {});

// One running process.
struct process_entry {
  pid_t pid = 0;
  uid_t uid = 0;  // real user id
  std::string name;
};

// The process that has a descriptor of the socket with inode `inode`
// (root reads every process's descriptors where it may trace them), with
// its real user and short name; none when no process is seen with it.
std::optional<process_entry> socket_holder(unsigned long inode, const std::string& proc_root = "/proc");

// The base name of the program a process runs: from /proc/<pid>/exe where
// that can be read (" (deleted)" stripped), otherwise the base name of its
// first command-line word when the kernel's short name agrees with it.
// Empty when the process is gone or has no program (kernel threads).
std::string program_name(pid_t pid, const std::string& proc_root = "/proc");

// Every process whose program name is exactly `name` (never for an empty
// name), optionally only those of one real user. The calling process and
// processes that have ended but were not yet waited for are never listed.
std::vector<process_entry> find_by_name(const std::string& name,
                                        std::optional<uid_t> owner = std::nullopt,
                                        const std::string& proc_root = "/proc");

// A process found by name, held by a descriptor of its own (a pidfd): a
// signal sent through the hold reaches that process or none, never one the
// kernel gave its id after it ended. A process running with root's rights
// on someone's behalf signals that way, so that the process id it found
// cannot be handed to another user's program before its signal is sent.
//
// Holds the process `entry` lists while it is still that process: its real
// user is entry.uid and its program entry.name, both read after the hold
// was taken and confirmed by the held process still being there after the
// reading. An invalid descriptor when it has ended, when its id is another
// process's now, or when the kernel has no process descriptors (before
// Linux 5.3: nothing is signalled then).
unique_fd hold_process(const process_entry& entry, const std::string& proc_root = "/proc");

// Sends `sig` to the held process: 0, or the errno (ESRCH once it has ended,
// even when its id was given to another process since).
int signal_held(const unique_fd& hold, int sig);

// As signal_held, with the permission of user `sender` alone: for a process
// that runs with root's rights on that user's behalf, the kernel checks at
// the moment of the signal whether the user could send it. A held process
// that has taken other ids since it was found (a set-user-id program it
// executed that took root for all its ids) answers EPERM and is not
// signalled. Only the calling thread's ids change, and only for the call;
// raises process_error should they not change back.
int signal_held_as(const unique_fd& hold, int sig, uid_t sender);

// What signal_by_name did.
struct signal_result {
  int found = 0;      // processes with that name
  int signalled = 0;  // of those, the ones the signal reached
  bool all() const { return signalled == found; }
};

// Sends `sig` to every process find_by_name lists, each through a hold
// taken before it is signalled (one that cannot be held has ended or is
// another process now: it is not counted). With an owner the signal goes
// with that user's permission (signal_held_as): a process that has since
// taken other ids is not the owner's any more and is not counted either.
signal_result signal_by_name(const std::string& name, int sig,
                             std::optional<uid_t> owner = std::nullopt,
                             const std::string& proc_root = "/proc");

}  // namespace platformprocess
