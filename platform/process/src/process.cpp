// Starting programs without a shell, running work in a child as another
// user, and waiting for children.
#include "platformprocess/process.h"

#include "platformprocess/children.h"

#include "child_steps.h"
#include "exec_vectors.h"
#include "run_pace.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace platformprocess {

using namespace detail;

namespace {

// An anonymous in-memory file holding `text`, read from its start, sealed
// against change; -1 with errno set on failure.
int input_file(const std::string& text) {
  const int fd = memfd_create("input", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      close(fd);
      errno = e;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  if (lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

const char* step_text(int step)
{
  switch (static_cast<child_step>(step)) {
    case child_step::groups: return "setting the supplementary groups";
    case child_step::gid: return "setting the group id";
    case child_step::uid: return "setting the user id";
    case child_step::regain: return "dropping root for good";
    case child_step::directory: return "changing to the working folder";
    case child_step::output: return "redirecting the output";
    case child_step::death_signal: return "setting the parent-death signal";
    case child_step::exec: return "executing the program";
    case child_step::input: return "redirecting the input";
  }
  return "starting the program";
}

// The fixed environment of a clean state.
const char* const clean_environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", nullptr};

// Resource limits of a clean state: what root gets on a Debian system
// started by systemd, so that limits a caller lowered (few open files, little
// CPU time) or raised do not reach a program started with root's rights.
struct limit_value {
  int resource;
  rlim_t soft;
  rlim_t hard;
  const char* name;
};
constexpr rlim_t unlimited = RLIM_INFINITY;
const limit_value clean_limits[] = {
    {RLIMIT_CPU, unlimited, unlimited, "RLIMIT_CPU"},
    {RLIMIT_FSIZE, unlimited, unlimited, "RLIMIT_FSIZE"},
    {RLIMIT_DATA, unlimited, unlimited, "RLIMIT_DATA"},
    {RLIMIT_STACK, 8u << 20, unlimited, "RLIMIT_STACK"},
    {RLIMIT_CORE, 0, unlimited, "RLIMIT_CORE"},
    {RLIMIT_RSS, unlimited, unlimited, "RLIMIT_RSS"},
    {RLIMIT_NPROC, unlimited, unlimited, "RLIMIT_NPROC"},
    {RLIMIT_NOFILE, 1024, 524288, "RLIMIT_NOFILE"},
    {RLIMIT_MEMLOCK, 8u << 20, 8u << 20, "RLIMIT_MEMLOCK"},
    {RLIMIT_AS, unlimited, unlimited, "RLIMIT_AS"},
    {RLIMIT_LOCKS, unlimited, unlimited, "RLIMIT_LOCKS"},
    {RLIMIT_SIGPENDING, 65536, 65536, "RLIMIT_SIGPENDING"},
    {RLIMIT_MSGQUEUE, 819200, 819200, "RLIMIT_MSGQUEUE"},
    {RLIMIT_NICE, 0, 0, "RLIMIT_NICE"},
    {RLIMIT_RTPRIO, 0, 0, "RLIMIT_RTPRIO"},
    {RLIMIT_RTTIME, unlimited, unlimited, "RLIMIT_RTTIME"},
};

// Umask, limits, pace (scheduling and the like: run_pace.h) and signal
// state of a clean state. Only async-signal-safe calls: a child runs it
// between fork and exec. A limit a process without root's rights may not
// raise is brought as close as it may; such a process keeps its priority.
void clean_process_state()
{
  umask(022);
  for (const limit_value& l : clean_limits) {
    rlimit wanted{l.soft, l.hard};
    if (setrlimit(l.resource, &wanted) == 0) continue;
    rlimit now{};
    if (getrlimit(l.resource, &now) != 0) continue;
    wanted.rlim_max = now.rlim_max;
    if (wanted.rlim_cur > now.rlim_max) wanted.rlim_cur = now.rlim_max;
    setrlimit(l.resource, &wanted);
  }
  reset_run_pace();
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &standard, nullptr);  // the C library's own may refuse
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

namespace detail {

// The supplementary groups a child running as `uid` gets when the caller
// names none: the user's groups from the group database.
std::vector<gid_t> database_groups(uid_t uid, gid_t gid)
{
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return {gid};
  int count = 32;
  std::vector<gid_t> groups(count);
  while (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
    groups.resize(count + 16);
    count = static_cast<int>(groups.size());
  }
  groups.resize(count);
  return groups;
}

[[noreturn]] void child_fail(int pipe_fd, child_step step)
{
  int report[2] = {static_cast<int>(step), errno};
  ssize_t ignored = write(pipe_fd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

bool read_child_failure(int pipe_fd, int (&failure)[2])
{
  ssize_t got;
  do {
    got = read(pipe_fd, failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(pipe_fd);
  return got == static_cast<ssize_t>(sizeof failure);
}

child_step take_identity(bool set_groups, const std::vector<gid_t>& groups, gid_t gid, uid_t uid)
{
  if (set_groups && setgroups(groups.size(), groups.data()) != 0) return child_step::groups;
  if (setgid(gid) != 0) return child_step::gid;
  if (setuid(uid) != 0) return child_step::uid;
  if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
    errno = EPERM;
    return child_step::regain;
  }
  return child_step{};
}

resolved_identity resolve(const identity& as, bool database_later)
{
  resolved_identity ids{as.uid.value_or(getuid()), as.gid.value_or(getgid()), {},
                        as.groups.has_value() || as.uid.has_value()};
  if (as.groups)
    ids.groups = *as.groups;
  else if (as.uid && !database_later)
    ids.groups = database_groups(ids.uid, ids.gid);
  return ids;
}

}  // namespace detail

std::string exit_status::describe() const
{
  if (timed_out) return "did not end in time and was killed";
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

bool started_with_raised_rights() { return getauxval(AT_SECURE) != 0; }

std::string limit_shortfall::describe() const
{
  const auto text = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  return std::string(name) + " stays at " + text(kept_soft) + "/" + text(kept_hard) + " (wanted " +
         text(wanted_soft) + "/" + text(wanted_hard) + ")";
}

std::vector<limit_shortfall> take_clean_state()
{
  if (clearenv() != 0) throw process_error("Cannot clear the environment");
  for (const char* const* e = clean_environment; *e != nullptr; ++e)
    if (putenv(const_cast<char*>(*e)) != 0)
      throw process_error(std::string("Cannot set ") + *e + ": " + std::strerror(errno));
  if (chdir("/") != 0) throw process_error(std::string("Cannot change to /: ") + std::strerror(errno));
  clean_process_state();
  std::vector<limit_shortfall> kept;
  for (const limit_value& l : clean_limits) {
    rlimit now{};
    if (getrlimit(l.resource, &now) != 0 || (now.rlim_cur == l.soft && now.rlim_max == l.hard)) continue;
    kept.push_back({l.resource, l.name, l.soft, l.hard, now.rlim_cur, now.rlim_max});
  }
  return kept;
}

namespace {

// Everything a child needs between fork and exec, prepared by the caller:
// the child itself makes only async-signal-safe calls.
struct child_plan {
  std::vector<char*> argv;
  bool change_ids;
  resolved_identity ids;
  bool clean;
  std::vector<char*> environment;  // empty: the caller's
  std::string directory;           // empty: the caller's
};

child_plan plan_child(const std::string& path, const std::vector<std::string>& arguments,
                      const spawn_options& options)
{
  const identity& as = options.as;
  child_plan plan{argument_vector(options.argv0.empty() ? path : options.argv0, arguments),
                  as.uid.has_value() || as.gid.has_value() || as.groups.has_value(),
                  resolve(as), false, {}, {}};
  const uid_t child_uid = plan.change_ids ? plan.ids.uid : geteuid();
  plan.clean = options.clean == clean_state::always ||
               (options.clean == clean_state::when_raised && child_uid == 0 && started_with_raised_rights());
  if (options.environment) {
    plan.environment = environment_vector(*options.environment);
  } else if (plan.clean) {
    for (const char* const* e = clean_environment; *e != nullptr; ++e)
      plan.environment.push_back(const_cast<char*>(*e));
    plan.environment.push_back(nullptr);
  }
  plan.directory = !options.working_directory.empty() ? options.working_directory : plan.clean ? "/" : "";
  return plan;
}

// The descriptor the child's standard input comes from; -1: the caller's.
int open_child_input(const std::string& path, const spawn_options& options)
{
  int input = -1;
  if (options.input) {
    input = input_file(*options.input);
    if (input < 0) throw process_error("Cannot start '" + path + "': its input: " + std::strerror(errno));
  } else if (options.no_input) {
    input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) throw process_error("Cannot start '" + path + "': /dev/null: " + std::strerror(errno));
  }
  return input;
}

// The child's side: sets up its signals, state, input, output, identity
// and folder as planned, then runs the program; a step that fails is
// reported on `report`. Never returns.
[[noreturn]] void run_child(const std::string& path, const child_plan& plan, const spawn_options& options,
                            int input, pid_t parent, int report, int report_read)
{
  close(report_read);
  // Every signal is blocked (see spawn): no handler of the caller's may run
  // here, where the caller's memory may be shared. Each goes back to its
  // default before any is let through, as the exec would make it anyway
  // (an ignored one stays ignored, as it would), and the child must not
  // inherit the caller's idea of SIGCHLD or SIGPIPE, or a blocked mask.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &now) != 0) continue;
    const bool caught = (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN;
    if (caught || sig == SIGCHLD || sig == SIGPIPE) signal(sig, SIG_DFL);
  }
  if (plan.clean) clean_process_state();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.parent_death_signal != 0 && prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
    child_fail(report, child_step::death_signal);
  // The caller may have died before the request was made; the signal
  // would then never come.
  if (options.parent_death_signal != 0 && getppid() != parent) _exit(127);
  if (input >= 0 && dup2(input, 0) < 0) child_fail(report, child_step::input);
  if (options.output_fd >= 0) {
    if (dup2(options.output_fd, 1) < 0 || dup2(options.output_fd, 2) < 0) child_fail(report, child_step::output);
  }
  if (plan.change_ids) {
    const resolved_identity& ids = plan.ids;
    const child_step failed = take_identity(ids.names_groups, ids.groups, ids.gid, ids.uid);
    if (failed != child_step{}) child_fail(report, failed);
  }
  if (!plan.directory.empty() && chdir(plan.directory.c_str()) != 0) child_fail(report, child_step::directory);
  // Descriptors the caller forgot to mark close-on-exec stay behind.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.environment.empty())
    execv(path.c_str(), plan.argv.data());
  else
    execve(path.c_str(), plan.argv.data(), plan.environment.data());
  child_fail(report, child_step::exec);
}

// The child made (forked, or vforked as spawn says) and set on its way to
// the exec; its pid, or -1 with errno set. Apart from spawn, so that nothing
// of the caller's lives in registers across the vfork.
[[gnu::noinline]] pid_t start_child(const std::string& path, const child_plan& plan, const spawn_options& options,
                                    int input, pid_t parent, const int (&report)[2])
{
  const pid_t pid = plan.change_ids ? fork() : vfork();
  if (pid == 0) run_child(path, plan, options, input, parent, report[1], report[0]);
  return pid;
}

// The caller's side of the start: a child that reported a failed step is
// waited for and the failure thrown.
void await_exec(pid_t pid, int report, const std::string& path)
{
  int failure[2] = {0, 0};
  if (!read_child_failure(report, failure)) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  throw process_error("Cannot start '" + path + "': " + step_text(failure[0]) + " failed: " +
                          std::strerror(failure[1]),
                      true);
}

}  // namespace

pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
            const spawn_options& options)
{
  if (path.empty() || path[0] != '/')
    throw process_error("Cannot start '" + path + "': not an absolute path");
  if (options.capture_output && options.output_fd >= 0)
    throw process_error("Cannot start '" + path + "': output both captured and redirected");

  const child_plan plan = plan_child(path, arguments, options);
  const int input = open_child_input(path, options);
  const pid_t parent = getpid();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    if (input >= 0) close(input);
    throw process_error("Cannot start '" + path + "': " + std::strerror(e));
  }

  // Without a change of identity the child only makes system calls that
  // touch its own task, descriptors and signal handlers before its exec
  // (run_child), so it may borrow this process's memory until then (vfork):
  // no copy of the page tables, and none to tear down at the exec, which
  // cost milliseconds each under load. Taking another identity goes
  // through the C library's set*id, which must not run in borrowed memory.
  // Every signal is blocked meanwhile: no handler of ours runs in the child.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The one setting of the memory's own the child resets (run_pace.h).
  const int thp_disabled = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
  const pid_t pid = start_child(path, plan, options, input, parent, report);
  const int fork_error = errno;
  if (!plan.change_ids && thp_disabled > 0) prctl(PR_SET_THP_DISABLE, thp_disabled, 0, 0, 0);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    if (input >= 0) close(input);
    throw process_error("Cannot start '" + path + "': " + std::strerror(fork_error));
  }
  if (input >= 0) close(input);
  close(report[1]);
  await_exec(pid, report[0], path);
  return pid;
}

std::string identity_failure::describe() const
{
  const char* what = "changing the identity";
  switch (step) {
    case groups: what = step_text(static_cast<int>(child_step::groups)); break;
    case gid: what = step_text(static_cast<int>(child_step::gid)); break;
    case uid: what = step_text(static_cast<int>(child_step::uid)); break;
    case regain: what = step_text(static_cast<int>(child_step::regain)); break;
    case none: return "no failure";
  }
  return std::string(what) + " failed: " + std::strerror(error);
}

identity_failure become(const identity& as)
{
  const resolved_identity ids = resolve(as);
  const uid_t uid = ids.uid;
  const gid_t gid = ids.gid;
  const std::vector<gid_t>& groups = ids.groups;
  const bool set_groups = geteuid() == 0 && ids.names_groups;
  identity_failure result;
  switch (take_identity(set_groups, groups, gid, uid)) {
    case child_step::groups: result.step = identity_failure::groups; break;
    case child_step::gid: result.step = identity_failure::gid; break;
    case child_step::uid: result.step = identity_failure::uid; break;
    case child_step::regain: result.step = identity_failure::regain; break;
    default: return result;
  }
  result.error = errno;
  return result;
}

namespace {

exit_status status_from(int status)
{
  exit_status result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Reads what is there now without waiting; false at the end of the output.
bool drain(int fd, std::string& output)
{
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// How a wait for a child came to its end.
struct child_wait {
  int status = 0;      // the child's status when it ended
  bool ended = false;  // the child ended and was reaped
  bool timed_out = false;
};

// Waits for `pid` to end or for `timeout` (zero: no limit) to pass, while
// the output on `output_fd` is read as it comes: `read_output` reads what
// is there and says whether the output is still open, which is kept in
// `output_open`. The wait stops early, the child neither ended nor timed
// out, when waiting fails (errno tells why) or when `give_up` says so after
// a read. The child's end is seen on a descriptor of its own (pidfd), so
// that a grandchild holding the output open cannot keep the caller waiting.
template <typename Read, typename GiveUp>
child_wait wait_for_child(pid_t pid, int output_fd, bool& output_open, std::chrono::milliseconds timeout,
                          Read&& read_output, GiveUp&& give_up)
{
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const bool limited = timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  child_wait result;
  for (;;) {
    const pid_t got = waitpid(pid, &result.status, WNOHANG);
    if (got == pid) {
      result.ended = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    int wait_ms = pidfd >= 0 ? -1 : 10;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (output_open) fds[count++] = {output_fd, POLLIN, 0};
    if (poll(fds, count, wait_ms) < 0 && errno != EINTR) break;
    if (output_open) output_open = read_output();
    if (give_up()) break;
  }
  if (pidfd >= 0) {
    const int saved = errno;
    close(pidfd);
    errno = saved;
  }
  return result;
}

}  // namespace

exit_status wait_for(pid_t pid)
{
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR)
      throw process_error("Cannot wait for process " + std::to_string(pid) + ": " +
                          std::strerror(errno));
  }
  return status_from(status);
}


exit_status run(const std::string& path, const std::vector<std::string>& arguments,
                const spawn_options& options)
{
  if (!options.capture_output && options.timeout.count() <= 0)
    return wait_for(spawn(path, arguments, options));

  int out[2] = {-1, -1};
  spawn_options own = options;
  own.capture_output = false;
  if (options.capture_output) {
    if (pipe2(out, O_CLOEXEC) != 0)
      throw process_error("Cannot start '" + path + "': " + std::strerror(errno));
    // Only our end waits for nothing: a child whose output were
    // non-blocking would see a write fail whenever we are slow to read,
    // and most programs drop the rest of their output then and still end
    // with success.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    own.output_fd = out[1];
  }
  pid_t pid;
  try {
    pid = spawn(path, arguments, own);
  } catch (...) {
    if (out[0] >= 0) {
      close(out[0]);
      close(out[1]);
    }
    throw;
  }
  if (out[1] >= 0) close(out[1]);

  std::string output;
  bool output_open = out[0] >= 0;
  const child_wait waited = wait_for_child(
      pid, out[0], output_open, options.timeout, [&] { return drain(out[0], output); }, [] { return false; });
  int status = waited.status;
  bool ended = waited.ended;
  const bool timed_out = waited.timed_out;
  if (timed_out) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended = true;
  }
  if (output_open) drain(out[0], output);
  if (out[0] >= 0) close(out[0]);
  if (!ended) throw process_error("Cannot wait for process " + std::to_string(pid) + ": " + std::strerror(errno));
  exit_status result = status_from(status);
  result.timed_out = timed_out;
  result.output = std::move(output);
  return result;
}

}  // namespace platformprocess
