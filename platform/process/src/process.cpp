// Starting programs without a shell, and reading the process table from
// /proc.
#include "platformprocess/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platformprocess {

namespace {

// What the child reports through the error pipe when it cannot run the
// program: the step that failed and its errno.
enum class child_step : int { groups = 1, gid, uid, regain, directory, output, death_signal, exec };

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
  }
  return "starting the program";
}

[[noreturn]] void child_fail(int pipe_fd, child_step step)
{
  int report[2] = {static_cast<int>(step), errno};
  ssize_t ignored = write(pipe_fd, report, sizeof report);
  (void)ignored;
  _exit(127);
}

// Groups, group, user, each checked, then the check that root cannot be
// taken back. Returns the step that failed (errno set) or 0. Only
// async-signal-safe calls: a child runs it between fork and exec.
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

// The supplementary groups a child running as `uid` gets when the caller
// names none: the user's groups from the group database.
std::vector<gid_t> groups_of(uid_t uid, gid_t gid)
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

std::string base_name(const std::string& path)
{
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool read_small_file(const std::string& path, std::string& out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

std::string exit_status::describe() const
{
  if (exited) return "exit status " + std::to_string(code);
  return "killed by signal " + std::to_string(signal);
}

pid_t spawn(const std::string& path, const std::vector<std::string>& arguments,
            const spawn_options& options)
{
  if (path.empty() || path[0] != '/')
    throw process_error("Cannot start '" + path + "': not an absolute path");

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.argv0.empty() ? path.c_str() : options.argv0.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const identity& as = options.as;
  const bool change_ids = as.uid.has_value() || as.gid.has_value() || as.groups.has_value();
  const uid_t uid = as.uid.value_or(getuid());
  const gid_t gid = as.gid.value_or(getgid());
  std::vector<gid_t> groups;
  if (as.groups)
    groups = *as.groups;
  else if (as.uid)
    groups = groups_of(uid, gid);
  const bool set_groups = as.groups.has_value() || as.uid.has_value();

  const pid_t parent = getpid();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    throw process_error("Cannot start '" + path + "': " + std::strerror(errno));

  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(report[0]);
    close(report[1]);
    throw process_error("Cannot start '" + path + "': " + std::strerror(e));
  }
  if (pid == 0) {
    close(report[0]);
    // The child must not inherit the caller's handlers' idea of SIGCHLD or a
    // blocked signal mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.parent_death_signal != 0 &&
        prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
      child_fail(report[1], child_step::death_signal);
    // The caller may have died before the request was made; the signal
    // would then never come.
    if (options.parent_death_signal != 0 && getppid() != parent) _exit(127);
    if (options.output_fd >= 0) {
      if (dup2(options.output_fd, 1) < 0 || dup2(options.output_fd, 2) < 0)
        child_fail(report[1], child_step::output);
    }
    if (change_ids) {
      const child_step failed = take_identity(set_groups, groups, gid, uid);
      if (failed != child_step{}) child_fail(report[1], failed);
    }
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
      child_fail(report[1], child_step::directory);
    // Descriptors the caller forgot to mark close-on-exec stay behind.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(path.c_str(), argv.data());
    child_fail(report[1], child_step::exec);
  }

  close(report[1]);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = read(report[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw process_error("Cannot start '" + path + "': " + step_text(failure[0]) + " failed: " +
                        std::strerror(failure[1]));
  }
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
  const uid_t uid = as.uid.value_or(getuid());
  const gid_t gid = as.gid.value_or(getgid());
  const bool root = geteuid() == 0;
  std::vector<gid_t> groups;
  if (as.groups)
    groups = *as.groups;
  else if (as.uid)
    groups = groups_of(uid, gid);
  const bool set_groups = root && (as.groups.has_value() || as.uid.has_value());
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

exit_status wait_for(pid_t pid)
{
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR)
      throw process_error("Cannot wait for process " + std::to_string(pid) + ": " +
                          std::strerror(errno));
  }
  exit_status result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

exit_status run(const std::string& path, const std::vector<std::string>& arguments,
                const spawn_options& options)
{
  return wait_for(spawn(path, arguments, options));
}

std::string program_name(pid_t pid, const std::string& proc_root)
{
  const std::string dir = proc_root + "/" + std::to_string(pid);
  std::string comm;
  if (!read_small_file(dir + "/comm", comm)) return {};
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  if (comm.empty()) return {};

  // The kernel's short name holds at most 15 characters of the name the
  // program was started under; a longer name is taken from the file it
  // runs or from its first command-line word, whichever the short name is
  // the start of.
  std::vector<std::string> candidates;
  char target[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string exe(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() &&
        exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    candidates.push_back(base_name(exe));
  }
  std::string cmdline;
  if (read_small_file(dir + "/cmdline", cmdline) && !cmdline.empty())
    candidates.push_back(base_name(std::string(cmdline.c_str())));
  for (const auto& c : candidates)
    if (!c.empty() && c.compare(0, 15, comm) == 0 && (c.size() >= 15 || c == comm)) return c;
  return comm;
}

std::vector<process_entry> find_by_name(const std::string& name, std::optional<uid_t> owner,
                                        const std::string& proc_root)
{
  std::vector<process_entry> found;
  if (name.empty()) return found;
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || value <= 0) continue;
    const pid_t pid = static_cast<pid_t>(value);
    if (pid == self) continue;
    std::string status;
    if (!read_small_file(proc_root + "/" + entry->d_name + "/status", status)) continue;
    // A process that has ended but was not yet waited for runs nothing any
    // more and cannot be stopped: it is not listed.
    const auto state_at = status.find("\nState:");
    if (state_at != std::string::npos) {
      const auto code = status.find_first_not_of(" \t", state_at + 7);
      if (code != std::string::npos && (status[code] == 'Z' || status[code] == 'X')) continue;
    }
    const auto uid_at = status.find("\nUid:");
    if (uid_at == std::string::npos) continue;
    const uid_t uid = static_cast<uid_t>(std::strtoul(status.c_str() + uid_at + 5, nullptr, 10));
    if (owner && uid != *owner) continue;
    if (program_name(pid, proc_root) != name) continue;
    found.push_back({pid, uid, name});
  }
  closedir(dir);
  return found;
}

signal_result signal_by_name(const std::string& name, int sig, std::optional<uid_t> owner,
                             const std::string& proc_root)
{
  signal_result result;
  for (const auto& p : find_by_name(name, owner, proc_root)) {
    if (kill(p.pid, sig) == 0) {
      ++result.found;
      ++result.signalled;
    } else if (errno != ESRCH) {
      ++result.found;  // there, but the signal could not reach it
    }
  }
  return result;
}

}  // namespace platformprocess
