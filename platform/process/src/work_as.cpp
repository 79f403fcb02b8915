// Work run in a child that takes another identity for good: started,
// looked at without waiting (work_as), or waited for (run_in_child_as).
#include "platformprocess/children.h"

#include "child_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platformprocess {

using namespace detail;

std::string child_result::describe() const
{
  switch (how) {
    case ending::returned: return "returned " + std::to_string(code);
    case ending::identity_refused: return "could not take the identity: " + identity.describe();
    case ending::signalled: return "killed by signal " + std::to_string(signal);
    case ending::timed_out: return "did not end in time and was killed";
    case ending::not_started: return std::string("no child: ") + std::strerror(error);
  }
  return "unknown";
}

namespace {

// The two pipes between the caller and a child doing work: its output and
// its report of an identity it could not take.
struct work_pipes {
  int out[2] = {-1, -1};
  int report[2] = {-1, -1};
  // False with errno set when a pipe could not be made (none is left open).
  bool open() {
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(report, O_CLOEXEC) == 0) return true;
    const int e = errno;
    close_all();
    errno = e;
    return false;
  }
  void close_all() {
    for (int* fd : {&out[0], &out[1], &report[0], &report[1]})
      if (*fd >= 0) close(std::exchange(*fd, -1));
  }
};

// The child's side: takes the identity for good, runs work, ends with its
// value. Never returns.
[[noreturn]] void do_work_as(resolved_identity ids, bool set_groups, bool database_groups,
                             const std::function<int(int output)>& work, work_pipes& pipes)
{
  close(pipes.out[0]);
  close(pipes.report[0]);
  if (database_groups) ids.groups = detail::database_groups(ids.uid, ids.gid);
  const child_step failed = take_identity(set_groups, ids.groups, ids.gid, ids.uid);
  if (failed != child_step{}) child_fail(pipes.report[1], failed);
  int code = 1;
  try {
    code = work(pipes.out[1]);
  } catch (...) {
    code = 1;
  }
  _exit(code & 0xff);
}

// How the child ended, from its wait status and what it reported.
void set_ending(child_result& result, int status, bool timed_out, bool refused, const int (&failure)[2])
{
  if (timed_out) {
    result.how = child_result::ending::timed_out;
  } else if (refused) {
    result.how = child_result::ending::identity_refused;
    switch (static_cast<child_step>(failure[0])) {
      case child_step::groups: result.identity.step = identity_failure::groups; break;
      case child_step::gid: result.identity.step = identity_failure::gid; break;
      case child_step::uid: result.identity.step = identity_failure::uid; break;
      default: result.identity.step = identity_failure::regain; break;
    }
    result.identity.error = failure[1];
  } else if (WIFEXITED(status)) {
    result.how = child_result::ending::returned;
    result.code = WEXITSTATUS(status);
  } else {
    result.how = child_result::ending::signalled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  }
}

// How long a killed child may take to be gone: it ends at once unless it is
// held in the kernel (a hung file system, say).
constexpr std::chrono::seconds kKilledChildGrace{2};

// Kills a child the caller gives up on and collects it; false when it is
// not gone within the grace: the kill was refused (a caller without
// CAP_KILL, a child with another user's ids) or the child is held in the
// kernel. Never waits for good: such a child is the caller's to collect
// later.
bool end_now(pid_t pid, int& status)
{
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return collect_if_ended(pid, &status);
  return wait_for_end(pid, kKilledChildGrace, &status);
}

// How often a caller's own work runs while run_in_child_as waits.
constexpr std::chrono::milliseconds kMeanwhileEvery{50};

}  // namespace

work_as::work_as(const identity& as, const std::function<int(int output)>& work, std::chrono::milliseconds deadline,
                 std::size_t output_limit, group_lookup groups)
    : output_limit_(output_limit),
      deadline_(deadline.count() > 0 ? std::chrono::steady_clock::now() + deadline
                                     : std::chrono::steady_clock::time_point::max())
{
  // Everything the child needs is prepared here, where the group database
  // may be read, unless the caller leaves that to the child.
  const bool database_in_child = groups == group_lookup::in_child && !as.groups && as.uid;
  const resolved_identity ids = resolve(as, database_in_child);
  const bool set_groups = geteuid() == 0 && ids.names_groups;
  work_pipes pipes;
  if (!pipes.open()) {
    result_.error = errno;
    ended_ = true;
    return;
  }
  pid_ = fork();
  if (pid_ < 0) {
    result_.error = errno;
    pipes.close_all();
    ended_ = true;
    return;
  }
  if (pid_ == 0) do_work_as(ids, set_groups, database_in_child, work, pipes);
  close(std::exchange(pipes.out[1], -1));
  close(std::exchange(pipes.report[1], -1));
  // Only the caller's end waits without blocking; the child writes whole.
  fcntl(pipes.out[0], F_SETFL, O_NONBLOCK);
  output_ = std::exchange(pipes.out[0], -1);
  report_ = std::exchange(pipes.report[0], -1);
  output_open_ = true;
  // Its end is seen on a descriptor of its own, so that a grandchild holding
  // the output open cannot hide it; without one (a kernel before 5.3) it is
  // looked at again and again.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

work_as::~work_as()
{
  if (!ended_ && pid_ > 0) {
    int status = 0;
    (void)end_now(pid_, status);
  }
  for (int fd : {pidfd_, output_, report_})
    if (fd >= 0) close(fd);
}

void work_as::read_output()
{
  // What it wrote so far, up to the limit: past it the child is given up.
  while (output_open_ && !overflow_) {
    char buffer[8192];
    const ssize_t n = read(output_, buffer, sizeof buffer);
    if (n > 0) {
      result_.output.append(buffer, static_cast<std::size_t>(n));
      overflow_ = result_.output.size() > output_limit_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    output_open_ = n < 0 && errno == EAGAIN;
    break;
  }
}

bool work_as::ended()
{
  if (ended_) return true;
  read_output();
  int status = 0;
  if (collect_if_ended(pid_, &status)) {
    // What it wrote just before its end.
    read_output();
    finish(status, false);
    return true;
  }
  const bool late = std::chrono::steady_clock::now() >= deadline_;
  if (!late && !overflow_) return false;
  if (!end_now(pid_, status)) {
    // Its report pipe stays open as long as it runs: nothing is read.
    result_.left = pid_;
    ended_ = true;
    set_ending(result_, status, true, false, {0, 0});
    return true;
  }
  finish(status, late && !overflow_);
  return true;
}

void work_as::finish(int status, bool timed_out)
{
  ended_ = true;
  int failure[2] = {0, 0};
  const bool refused = read_child_failure(std::exchange(report_, -1), failure);
  set_ending(result_, status, timed_out, refused, failure);
}

child_result run_in_child_as(const identity& as, const std::function<int(int output)>& work,
                             std::chrono::milliseconds deadline, std::size_t output_limit,
                             const std::function<void()>& meanwhile)
{
  work_as child(as, work, deadline, output_limit);
  while (!child.ended()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (child.end_descriptor() >= 0) fds[count++] = {child.end_descriptor(), POLLIN, 0};
    if (child.output_descriptor() >= 0) fds[count++] = {child.output_descriptor(), POLLIN, 0};
    const auto now = std::chrono::steady_clock::now();
    long long wait_ms = child.end_descriptor() >= 0 ? -1 : 10;
    if (child.deadline() != std::chrono::steady_clock::time_point::max()) {
      const long long left =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline() - now).count());
      if (wait_ms < 0 || left < wait_ms) wait_ms = left;
    }
    if (meanwhile && (wait_ms < 0 || wait_ms > kMeanwhileEvery.count())) wait_ms = kMeanwhileEvery.count();
    (void)poll(fds, count, static_cast<int>(wait_ms));
    // A child that ended meanwhile is never reported as timed out: its end
    // is looked at first.
    if (meanwhile && !child.ended()) meanwhile();
  }
  return child.result();
}

}  // namespace platformprocess
