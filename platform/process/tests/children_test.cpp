// Children whose end is looked at without waiting: work in a child of its
// own, and a child working as another user that its user stopped, which a
// caller without CAP_KILL cannot kill.
#include "platformprocess/children.h"
#include "platformprocess/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platformprocess;
using namespace std::chrono_literals;

namespace {

TEST(ChildWork, ItsAnswerIsTakenOnceItHasEndedAndNeverWaitedFor) {
  const struct {
    const char* name;
    std::function<std::string()> work;
    bool succeeded;
    std::string output;
  } cases[] = {
      {"returns", [] { return std::string("queue 38010\n"); }, true, "queue 38010\n"},
      {"raises", []() -> std::string { throw std::runtime_error("iptables-restore: timed out"); }, false,
       "iptables-restore: timed out"},
      {"is killed", []() -> std::string {
         ::raise(SIGKILL);
         return "";
       },
       false, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    child_work w(c.work);
    while (!w.ended()) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(w.succeeded(), c.succeeded) << c.name;
    EXPECT_EQ(w.output(), c.output) << c.name;
    EXPECT_TRUE(w.ended()) << c.name << ": asked again";
  }

  // Work that waits for the caller: looking at it does not wait.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  child_work waiting([&] {
    char c = 0;
    return ::read(go[0], &c, 1) == 1 ? std::string(1, c) : std::string("no byte");
  });
  EXPECT_FALSE(waiting.ended());
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_TRUE(wait_for_end(waiting.pid(), 60s) || waiting.ended());
  ::close(go[0]);
  ::close(go[1]);
}

// Takes CAP_KILL from this process for good, as a unit's bounding set
// without it does; false when that fails.
bool drop_kill_right() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_KILL % 32);
  data[CAP_KILL / 32].effective &= ~bit;
  data[CAP_KILL / 32].permitted &= ~bit;
  data[CAP_KILL / 32].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A child of this process stopped by a signal, or 0.
pid_t stopped_child() {
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T') return pid;
  }
  return 0;
}

// Root without CAP_KILL (the service's bounding set) reads as a user who
// stops the reader: the reading is given up at its limit and the reader
// left, not waited for; once its user lets it go on it is collected.
// Many children working as another user at once, each looked at without
// waiting: each one's output and end is its own, one that does not end is
// killed at its deadline while the others are already done, and none of
// them holds the caller.
TEST(WorkAs, ManyRunSideBySideEachWithItsOwnOutputEndAndDeadline) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to work as another user";
  identity nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  std::vector<std::unique_ptr<work_as>> children;
  for (int i = 0; i < 12; ++i)
    children.push_back(std::make_unique<work_as>(
        nobody,
        [i](int out) {
          if (i == 5) ::pause();  // never ends by itself
          const std::string text = std::to_string(i) + " as " + std::to_string(::getuid());
          return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? i : 255;
        },
        i == 5 ? 300ms : 60s));
  std::size_t done = 0;
  while (done < children.size()) {
    done = 0;
    for (const auto& c : children) done += c->ended();
    std::this_thread::sleep_for(2ms);
  }
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const child_result& r = children[static_cast<std::size_t>(i)]->result();
    if (i == 5) {
      EXPECT_EQ(r.how, child_result::ending::timed_out);
      EXPECT_EQ(r.left, 0) << "root may kill it";
      continue;
    }
    EXPECT_EQ(r.how, child_result::ending::returned);
    EXPECT_EQ(r.code, i);
    EXPECT_EQ(r.output, std::to_string(i) + " as 65534");
  }
}

// A user named without groups gets their groups from the group database,
// looked up in the caller or in the child: either way the child holds the
// user's supplementary group (from a group file of the test's own, in a
// mount namespace of its own) and none of the caller's.
TEST(WorkAs, AUsersGroupsComeFromTheDatabaseInTheCallerOrInTheChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to work as another user";
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    char folder[] = "/tmp/qx-groups-XXXXXX";
    if (::mkdtemp(folder) == nullptr || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    const std::string groups = std::string(folder) + "/group";
    std::ifstream in("/etc/group");
    std::ofstream(groups) << in.rdbuf() << "qxworkas:x:64777:nobody\n";
    if (::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    int failed = 0;
    for (const auto lookup : {work_as::group_lookup::in_caller, work_as::group_lookup::in_child}) {
      identity nobody;
      nobody.uid = 65534;
      nobody.gid = 65534;
      work_as child(
          nobody,
          [](int out) {
            gid_t held[64];
            const int n = ::getgroups(64, held);
            std::string text;
            for (int i = 0; i < n; ++i) text += std::to_string(held[i]) + " ";
            return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
          },
          60s, 1u << 20, lookup);
      while (!child.ended()) std::this_thread::sleep_for(2ms);
      const std::string got = child.result().output;
      const bool right = child.result().how == child_result::ending::returned && child.result().code == 0 &&
                         got.find("64777 ") != std::string::npos && (" " + got).find(" 0 ") == std::string::npos;
      if (!right) {
        std::fprintf(stderr, "looked up %s: the child held %s\n",
                     lookup == work_as::group_lookup::in_child ? "in the child" : "in the caller", got.c_str());
        failed = 1;
      }
    }
    ::umount("/etc/group");
    ::unlink(groups.c_str());
    ::rmdir(folder);
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace with a group file of its own";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunInChildAs, AChildItsUserStoppedIsLeftWhenTheKillIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the work runs as another user";
  int report[2], go_on[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    if (!drop_kill_right()) ::_exit(90);
    identity user;
    user.uid = 65534;
    user.gid = 65534;
    user.groups = std::vector<gid_t>{65534};
    // The caller's own work holds it up until the reader has stopped, so
    // that the limit passes with the reader stopped however busy the
    // machine is.
    const child_result r = run_in_child_as(
        user,
        [](int) {
          ::raise(SIGSTOP);
          return 4;
        },
        100ms, 1u << 20,
        [] {
          while (stopped_child() == 0) std::this_thread::sleep_for(5ms);
        });
    const int answer[2] = {static_cast<int>(r.how), r.left};
    if (::write(report[1], answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) ::_exit(91);
    char c = 0;
    if (::read(go_on[0], &c, 1) != 1) ::_exit(92);
    int status = 0;
    if (!wait_for_end(r.left, 120s, &status)) ::_exit(93);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 94);
  }
  ::close(report[1]);
  ::close(go_on[0]);
  int answer[2] = {0, 0};
  ASSERT_EQ(::read(report[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(answer[0], static_cast<int>(child_result::ending::timed_out));
  EXPECT_GT(answer[1], 0) << "the stopped reader was not left";
  if (answer[1] > 0) {
    EXPECT_EQ(::kill(answer[1], SIGCONT), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::write(go_on[1], "c", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4) << "the caller could not collect the reader it left";
  ::close(report[0]);
  ::close(go_on[1]);
}

}  // namespace
