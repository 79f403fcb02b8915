// A process that leads a process group cannot start a session; the child
// that starts it for it goes on with the work, and the process the caller
// started ends exactly as that child ends: its exit status, or the signal
// that ended it.
#include "platformprocess/callers_place.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace platformprocess;

TEST(CallersPlace, AGroupLeadersSessionComesFromAChildWhoseEndItRelays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: leaving the caller's groups is root's to do";
  struct Case {
    const char* name;
    bool exits;  // else the child is killed by SIGTERM
    int code;
  };
  const Case cases[] = {{"exit status 7", true, 7}, {"exit status 0", true, 0}, {"killed by SIGTERM", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
      close(ends[0]);
      if (setpgid(0, 0) != 0) _exit(120);
      const pid_t before = getpid();
      leave_callers_place();
      // Only the child that leads the new session comes back here.
      if (getpid() == before || getsid(0) != getpid() || getgroups(0, nullptr) != 0) _exit(121);
      const char reached = 'x';
      if (write(ends[1], &reached, 1) != 1) _exit(122);
      if (!c.exits) raise(SIGTERM);
      _exit(c.code);
    }
    close(ends[1]);
    char reached = 0;
    EXPECT_EQ(1, read(ends[0], &reached, 1)) << "no child of the leader came back from the call";
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(leader, waitpid(leader, &status, 0));
    if (c.exits) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(c.code, WEXITSTATUS(status));
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
  }
}
