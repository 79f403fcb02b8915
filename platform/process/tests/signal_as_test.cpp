// A signal sent for a user by a process with root's rights reaches only a
// process that user could signal at that moment, and the sender keeps its
// own rights afterwards.
#include "platformprocess/process.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

using namespace platformprocess;

namespace {

constexpr uid_t kUser = 61234;
constexpr uid_t kOther = 61235;

// A process with the given real, effective and saved user ids, waiting to
// be signalled; it has taken them when this returns.
pid_t waiting_with(uid_t real, uid_t effective, uid_t saved) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresuid(real, effective, saved) != 0) _exit(1);
    close(ready[1]);
    for (;;) pause();
  }
  close(ready[1]);
  char end;
  while (read(ready[0], &end, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  return pid;
}

}  // namespace

TEST(SignalHeldAs, OnlyWhatTheSenderCouldSignalIsReached) {
  if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "needs root to start processes as other users";
  struct {
    const char* what;
    uid_t real, effective, saved;
    int answer;
  } const cases[] = {
      {"the user's own program", kUser, kUser, kUser, 0},
      {"a set-user-id program the user started (its real id stays the user's)", kUser, 0, 0, 0},
      {"a program that took root for all its ids", 0, 0, 0, EPERM},
      {"another user's program", kOther, kOther, kOther, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t target = waiting_with(c.real, c.effective, c.saved);
    ASSERT_GT(target, 0);
    const unique_fd hold(static_cast<int>(syscall(SYS_pidfd_open, target, 0)));
    ASSERT_TRUE(hold);
    EXPECT_EQ(signal_held_as(hold, SIGTERM, kUser), c.answer);
    // The sender is root again: it may signal anyone.
    uid_t real = 1, effective = 1, saved = 1;
    ASSERT_EQ(getresuid(&real, &effective, &saved), 0);
    EXPECT_EQ(real + effective + saved, 0u);
    int status = 0;
    if (c.answer != 0) {
      EXPECT_EQ(waitpid(target, &status, WNOHANG), 0) << "the process was signalled";
      EXPECT_EQ(signal_held(hold, SIGKILL), 0);
    }
    ASSERT_EQ(waitpid(target, &status, 0), target);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.answer == 0 ? SIGTERM : SIGKILL);
  }
}
