// Holding a program of the installed product at one of its calls, as a
// debugger would: the test runs it under ptrace (it may, being root, so a
// set-user-id program keeps its rights), follows every process it starts,
// and stops the one process it marks before each call that changes what a
// disk holds or makes it durable. At the chosen call the test does what it
// must while that process stands still (take a power cut), then kills it.
//
// x86_64 only (the call numbers and registers are that machine's).
#ifndef PACKAGING_LIFECYCLE_HELD_RUN_H
#define PACKAGING_LIFECYCLE_HELD_RUN_H

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

#if defined(__x86_64__)
constexpr bool kCanHoldCalls = true;
#else
constexpr bool kCanHoldCalls = false;
#endif

// Who runs the held program, and how.
struct held_start {
  std::string program;
  std::vector<std::string> arguments;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::string> environment;
  // The program is started with root as its effective user (and group),
  // the caller's ids as its real ones: as a run of the processor that keeps
  // root starts another (the normal run its apply run).
  bool effective_root = false;
  std::string folder;  // the working folder
  std::string output;  // standard output and error go here (appended)
};

struct held_outcome {
  // The counted calls of the marked process, as "name path" texts, up to
  // the one it was held at.
  std::vector<std::string> calls;
  // It was held at the chosen call (and then killed).
  bool held = false;
  // A process with the marker in its command line started.
  bool marked_started = false;
  // The watchdog ended the run.
  bool timed_out = false;
};

namespace held_detail {

// The text at addr in pid's memory (a path argument), at most 4095 bytes.
inline std::string text_at(pid_t pid, unsigned long long addr) {
  if (addr == 0) return std::string();
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::string();
  char buffer[4096] = {};
  const ssize_t n = ::pread(mem, buffer, sizeof buffer - 1, static_cast<off_t>(addr));
  ::close(mem);
  return n > 0 ? std::string(buffer, ::strnlen(buffer, static_cast<std::size_t>(n))) : std::string();
}

inline std::string command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

#if defined(__x86_64__)
// The counted call at a call-entry stop, as "name path"; empty when the
// call is not one that changes a disk (writes of data are not counted: a
// power cut shows them only after the sync that follows, which is).
inline std::string counted_call(pid_t pid, const __ptrace_syscall_info& info) {
  const auto path = [&](int argument) { return text_at(pid, info.entry.args[argument]); };
  const auto flags = [&](int argument) { return info.entry.args[argument]; };
  switch (info.entry.nr) {
    case SYS_open:
      return (flags(1) & (O_CREAT | O_TRUNC)) ? "open " + path(0) : std::string();
    case SYS_openat:
      return (flags(2) & (O_CREAT | O_TRUNC)) ? "openat " + path(1) : std::string();
    case SYS_rename: return "rename " + path(0) + " " + path(1);
    case SYS_renameat:
    case SYS_renameat2: return "renameat " + path(1) + " " + path(3);
    case SYS_unlink: return "unlink " + path(0);
    case SYS_unlinkat: return "unlinkat " + path(1);
    case SYS_rmdir: return "rmdir " + path(0);
    case SYS_mkdir: return "mkdir " + path(0);
    case SYS_mkdirat: return "mkdirat " + path(1);
    case SYS_link: return "link " + path(1);
    case SYS_linkat: return "linkat " + path(3);
    case SYS_symlink: return "symlink " + path(1);
    case SYS_symlinkat: return "symlinkat " + path(2);
    case SYS_chown:
    case SYS_lchown: return "chown " + path(0);
    case SYS_fchown: return "fchown";
    case SYS_fchownat: return "fchownat " + path(1);
    case SYS_chmod: return "chmod " + path(0);
    case SYS_fchmod: return "fchmod";
    case SYS_fchmodat: return "fchmodat " + path(1);
    case SYS_ftruncate: return "ftruncate";
    case SYS_fsync: return "fsync";
    case SYS_fdatasync: return "fdatasync";
    case SYS_syncfs: return "syncfs";
    case SYS_sync: return "sync";
    default: return std::string();
  }
}
#endif

}  // namespace held_detail

// Runs start under ptrace with every process it starts. The first process
// whose command line holds `marker` is stopped before each counted call;
// at the hold_at-th one (counting from 1; 0: never) at_hold runs while it
// stands still, and the process is killed. Other processes go on freely;
// those that become another program than start's are let go at once.
// Returns when every followed process has ended (or after `limit`, when
// they are killed).
inline held_outcome run_held(const held_start& start, const std::string& marker, std::size_t hold_at,
                             const std::function<void()>& at_hold, std::chrono::seconds limit) {
  held_outcome outcome;
#if defined(__x86_64__)
  // Everything the child needs is made before the fork: the test process
  // has threads of its own (the disk's server), so the child may not
  // allocate.
  std::vector<std::string> words = {start.program};
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = start.environment;
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(start.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const std::string name = start.program.substr(start.program.rfind('/') + 1);

  const pid_t child = ::fork();
  if (child == 0) {
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if (::chdir(start.folder.c_str()) != 0) ::_exit(126);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    const uid_t effective_uid = start.effective_root ? 0 : start.uid;
    const gid_t effective_gid = start.effective_root ? 0 : start.gid;
    if (::setgroups(start.groups.size(), start.groups.data()) != 0 ||
        ::setresgid(start.gid, effective_gid, effective_gid) != 0 ||
        ::setresuid(start.uid, effective_uid, effective_uid) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (child < 0) return outcome;

  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::set<pid_t> followed = {child};
  // Past the limit every followed process is killed, so the waits below end.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, limit, [&] { return finished; })) {
      outcome.timed_out = true;
      for (pid_t p : followed) ::kill(p, SIGKILL);
    }
  });

  std::set<pid_t> fresh;  // followed, first stop not seen yet
  pid_t marked = 0;
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (followed.empty()) break;
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex);
    const bool known = followed.count(pid) != 0;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      followed.erase(pid);
      fresh.erase(pid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    if (!known) {
      // A new process's first stop may come before its parent's report.
      followed.insert(pid);
      fresh.insert(pid);
    }
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    const auto resume = [&](int with) {
      ::ptrace(pid == marked ? PTRACE_SYSCALL : PTRACE_CONT, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(with)));
    };
    if (first && pid == child) {
      first = false;
      ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
               reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK |
                                                          PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
                                                          PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)));
      fresh.erase(pid);
      resume(0);
      continue;
    }
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (pid == marked &&
          ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const std::string call = held_detail::counted_call(pid, info);
        if (!call.empty()) {
          outcome.calls.push_back(call);
          if (outcome.calls.size() == hold_at) {
            lock.unlock();
            at_hold();
            lock.lock();
            outcome.held = true;
            ::kill(pid, SIGKILL);
            ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
            continue;
          }
        }
      }
      resume(0);
      continue;
    }
    if (sig == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
        unsigned long born = 0;
        ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &born);
        if (followed.insert(static_cast<pid_t>(born)).second) fresh.insert(static_cast<pid_t>(born));
      } else if (event == PTRACE_EVENT_EXEC) {
        const std::string line = held_detail::command_line(pid);
        const std::string program = line.substr(0, line.find(' '));
        if (marked == 0 && line.find(marker) != std::string::npos) {
          marked = pid;
          outcome.marked_started = true;
        } else if (program.substr(program.rfind('/') + 1) != name) {
          // Another program (the engine, a pop-up, the launcher): not ours.
          ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
          followed.erase(pid);
          fresh.erase(pid);
          continue;
        }
      }
      resume(0);
      continue;
    }
    if (sig == SIGSTOP && fresh.count(pid) != 0) {
      fresh.erase(pid);
      resume(0);
      continue;
    }
    resume(sig);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_all();
  watchdog.join();
#else
  (void)start;
  (void)marker;
  (void)hold_at;
  (void)at_hold;
  (void)limit;
#endif
  return outcome;
}

}  // namespace lifecycle

#endif
