// Looking at children's ends without waiting for them.
#include "platformprocess/children.h"

#include "platformprocess/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace platformprocess {

// Polls once without blocking, retrying only on EINTR. Any other waitpid error (no such child,
// say) also counts as ended, and then `status` gets 0 rather than a real status.
bool collect_if_ended(pid_t pid, int* status) {
  int got_status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &got_status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  if (status != nullptr) *status = got == pid ? got_status : 0;
  return true;
}

// Returns true once the child is reaped, false when `limit` passes first. A zero or negative limit
// still looks once.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child's end wakes the wait on a descriptor of its own; without one
  // (a kernel before 5.3) it is looked at every few milliseconds.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    if (collect_if_ended(pid, status)) {
      ended = true;
      break;
    }
    // The time left is measured again on each round, so an early wakeup from poll only shortens
    // the next wait. Without a pidfd, 25 ms left sleeps 10 ms, then 10 again, then 5.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

namespace {

// The child's answer: one byte that says whether work returned, then the
// text. Written whole into the anonymous file, which nobody reads before
// the child has ended.
void answer(int fd, bool returned, const std::string& text) {
  // A work that returns "ok" leaves "rok" in the file. One that throws "bad" leaves "fbad".
  const char head = returned ? 'r' : 'f';
  std::string whole(1, head);
  whole += text;
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = ::write(fd, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or a failure other than EINTR stops the loop, leaving a shortened answer.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The memfd is made before the fork, so the child writes into the very file the parent reads after
// the end.
child_work::child_work(const std::function<std::string()>& work) {
  result_fd_ = ::memfd_create("child-work", MFD_CLOEXEC);
  if (result_fd_ < 0) throw process_error(std::string("Cannot start work in a child: ") + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    ::close(result_fd_);
    throw process_error(std::string("Cannot start work in a child: ") + std::strerror(error));
  }
  if (pid_ == 0) {
    // The child unblocks every signal, whatever mask it inherited from the forking thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool returned = false;
    std::string text;
    try {
      text = work();
      returned = true;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "the work failed";
    }
    answer(result_fd_, returned, text);
    ::_exit(returned ? 0 : 1);
  }
}

child_work::~child_work() {
  if (result_fd_ >= 0) ::close(result_fd_);
}

// Reaps at most once: later calls return true from the saved `ended_` and keep the first outcome.
bool child_work::ended() {
  if (ended_) return true;
  int status = 0;
  if (!collect_if_ended(pid_, &status)) return false;
  ended_ = true;
  std::string text;
  char buffer[8192];
  // pread reads from offset 0, because the child's writes moved the shared file position to the
  // end.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(result_fd_, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(result_fd_);
  result_fd_ = -1;
  // Death by a signal wins over any answer. Otherwise success needs both an 'r' head and exit
  // status 0. Exit 3 with an empty file gives "ended with exit status 3 before it answered".
  if (WIFSIGNALED(status)) {
    output_ = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (!text.empty()) {
    succeeded_ = text[0] == 'r' && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    output_ = text.substr(1);
  } else {
    output_ = "ended with exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) +
              " before it answered";
  }
  return true;
}

}  // namespace platformprocess
