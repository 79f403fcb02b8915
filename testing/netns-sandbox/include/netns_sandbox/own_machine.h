// A machine of its own for a test: its body runs as process 1 of new
// process-id, mount and network namespaces, so that what it starts, stops by
// name, mounts and changes in the firewall stays there, and every process it
// started ends with it. The tests' sandboxes are made on it (the installed
// desktop tools', the life-cycle tests', the set-user-id update processor's):
// each lays out its own file system inside. Needs root.
#ifndef NETNS_SANDBOX_OWN_MACHINE_H
#define NETNS_SANDBOX_OWN_MACHINE_H

#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace netns_sandbox {

// How a machine's run ended: skipped, with the reason its body (or the
// making of its namespaces) gave, or with the body's status (0: passed).
struct machine_end {
  bool skipped = false;
  std::string reason;
  int status = 0;
};

namespace machine_detail {
constexpr int kSkipped = 77;
// The write end of the pipe that carries a skip's reason to the test.
inline int& reason_pipe() {
  static int fd = -1;
  return fd;
}
}  // namespace machine_detail

// Inside a machine: ends it as skipped, for `why`.
[[noreturn]] inline void skip_machine(const std::string& why) {
  std::fflush(nullptr);
  // The reason only words the skip: the exit status alone skips the test.
  if (machine_detail::reason_pipe() >= 0 && ::write(machine_detail::reason_pipe(), why.data(), why.size()) < 0) {
  }
  ::_exit(machine_detail::kSkipped);
}

// What a machine shares with the test: by default nothing but its file
// system; a machine that keeps the test's network reaches the servers and
// sockets the test made there.
struct machine_spaces {
  bool own_network = true;
};

// Runs `body` as process 1 of a new machine and waits until the machine has
// ended; `body`'s value (0 to 255) is the machine's status, 77 a skip. Every
// process of the machine ends with its first.
inline machine_end run_own_machine_for_status(const std::function<int()>& body, machine_spaces spaces = {}) {
  machine_end end;
  int reason[2];
  if (::pipe2(reason, O_CLOEXEC) != 0) {
    end.skipped = true;
    end.reason = std::string("no pipe: ") + std::strerror(errno);
    return end;
  }
  std::fflush(nullptr);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(reason[0]);
    machine_detail::reason_pipe() = reason[1];
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (spaces.own_network ? CLONE_NEWNET : 0)) != 0)
      skip_machine(std::string("cannot make process-id, mount") + (spaces.own_network ? " and network" : "") +
                   " namespaces: " + std::strerror(errno));
    // The first child is process 1 of the new namespace.
    const pid_t first = ::fork();
    if (first == 0) {
      const int status = body();
      std::fflush(nullptr);
      ::_exit(status & 0xff);
    }
    ::close(reason[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  ::close(reason[1]);
  if (outer < 0) {
    ::close(reason[0]);
    end.status = 1;
    end.reason = std::string("fork: ") + std::strerror(errno);
    return end;
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(reason[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    end.reason.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(reason[0]);
  int status = 0;
  while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  end.skipped = end.status == machine_detail::kSkipped;
  return end;
}

// As above, for a body that says whether it passed (status 0) or not (1).
inline machine_end run_own_machine(const std::function<bool()>& body) {
  return run_own_machine_for_status([&] { return body() ? 0 : 1; });
}

// Why no machine can be made here; empty when one can. Its body is empty.
inline std::string own_machine_unavailable(machine_spaces spaces = {}) {
  const machine_end end = run_own_machine_for_status([] { return 0; }, spaces);
  if (end.skipped) return end.reason;
  return end.status == 0 ? std::string() : "no machine of its own: " + end.reason;
}

}  // namespace netns_sandbox

#endif  // NETNS_SANDBOX_OWN_MACHINE_H
