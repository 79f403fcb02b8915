// The real seam on small programs this test starts itself.
#include <desktoptools/system.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

TEST(PosixSystem, RunAndWaitAnswersExitStatusSignalOrMinusOne) {
  desktoptools::PosixSystem system;
  EXPECT_EQ(system.runAndWait("/bin/sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(system.runAndWait("/bin/sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(system.runAndWait("/bin/sh", {"-c", "kill -9 $$"}), 9);
  EXPECT_EQ(system.runAndWait("/nonexistent/quorlix-sup-processor", {}), -1);
}

TEST(PosixSystem, ChildGetsExactArgvAndAProgramThatCannotRunIsNoChild) {
  desktoptools::PosixSystem system;
  desktoptools::StartError error;
  const pid_t child = system.startChild("/bin/sh", {"sh", "-c", "exit 7"}, {}, error);
  ASSERT_GT(child, 0);
  system.awaitExit(child);
  EXPECT_EQ(system.reap(child), 7 << 8);

  // Nothing is left to wait for, and the reason is the program's, not the
  // system's lack of processes.
  EXPECT_EQ(system.startChild("/nonexistent/quorlix-mail", {"quorlix-mail"}, {}, error), -1);
  EXPECT_FALSE(error.noProcess);
  EXPECT_NE(error.why.find("No such file or directory"), std::string::npos) << error.why;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(PosixSystem, EndedChildKeepsItsPidUntilReaped) {
  desktoptools::PosixSystem system;
  desktoptools::StartError error;
  const pid_t child = system.startChild("/bin/sleep", {"sleep", "30"}, {}, error);
  ASSERT_GT(child, 0);
  EXPECT_EQ(system.signalProcess(child, SIGKILL), 0);
  system.awaitExit(child);
  // Not reaped yet: the pid still names our child and nobody else.
  EXPECT_EQ(system.signalProcess(child, 0), 0);
  const int status = system.reap(child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Runs `body` in a child process so the test process keeps its own ids;
// returns the child's exit status.
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The groups the process held before (root's 0 and 4, given first so that
// their absence proves something) are all gone after the drop.
TEST(PosixSystem, DroppingToAUserIsCheckedAndFinal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change ids";
  const desktoptools::Credentials nobody{65534, 65534, {65534}};
  const gid_t rootGroups[] = {0, 4};
  EXPECT_EQ(inChild([&] {
              if (::setgroups(2, rootGroups) != 0) return 9;
              desktoptools::PosixSystem system;
              system.becomeUser(nobody);
              uid_t r = 0, e = 0, s = 0;
              gid_t gr = 0, ge = 0, gs = 0;
              ::getresuid(&r, &e, &s);
              ::getresgid(&gr, &ge, &gs);
              gid_t groups[4];
              const int count = ::getgroups(4, groups);
              if (r != 65534 || e != 65534 || s != 65534 || gr != 65534 || ge != 65534 || gs != 65534) return 1;
              if (count != 1 || groups[0] != 65534) return 2;
              try {
                system.becomeRoot();
                return 3;
              } catch (const desktoptools::PrivilegeError& error) {
                return std::string(error.what()) == "setuid(0) failed: Operation not permitted" ? 0 : 4;
              }
            }),
            0);
  // The work of runAsUser happens with the user's ids, and its answer comes
  // back; the caller keeps its own.
  EXPECT_EQ(inChild([&] {
              if (::setgroups(2, rootGroups) != 0) return 9;
              desktoptools::PosixSystem system;
              const bool dropped = system.runAsUser(nobody, [] {
                gid_t groups[4];
                return ::getuid() == 65534 && ::getegid() == 65534 && ::getgroups(4, groups) == 1 &&
                       groups[0] == 65534;
              });
              if (!dropped) return 1;
              if (system.runAsUser(nobody, [] { return false; })) return 2;
              return ::geteuid() == 0 ? 0 : 3;
            }),
            0);
}

TEST(PosixSystem, WithoutRootEverySwitchFailsLoudly) {
  const desktoptools::Credentials other{::getuid() + 1, ::getgid() + 1, {::getgid() + 1}};
  EXPECT_EQ(inChild([&] {
              if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return 9;
              desktoptools::PosixSystem system;
              if (system.hasRootRights()) return 1;
              try {
                system.becomeRoot();
                return 2;
              } catch (const desktoptools::PrivilegeError&) {
              }
              try {
                system.becomeUser(other);
                return 3;
              } catch (const desktoptools::PrivilegeError&) {
              }
              return system.runAsUser(other, [] { return true; }) ? 4 : 0;
            }),
            0);
}

}  // namespace
