#include "platformprocess/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace platformprocess;

namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/qx-process-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A copy of sleep under a name of the test's own, so that nothing else on
// the machine carries it.
std::string named_sleeper(const ScratchFolder& dir, const std::string& stem) {
  const std::string path = dir.path() + "/" + stem + "-" + std::to_string(getpid());
  fs::copy_file("/bin/sleep", path);
  chmod(path.c_str(), 0755);
  return path;
}

bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

}  // namespace

TEST(Spawn, ReportsExitStatusAndSignalAsSuch) {
  EXPECT_EQ(run("/bin/true", {}).describe(), "exit status 0");
  EXPECT_TRUE(run("/bin/true", {}).success());
  const exit_status three = run("/bin/sh", {"-c", "exit 3"});
  EXPECT_TRUE(three.exited);
  EXPECT_EQ(three.code, 3);
  const exit_status killed = run("/bin/sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.exited);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_FALSE(killed.success());
  EXPECT_EQ(killed.describe(), "killed by signal 9");
}

TEST(Spawn, NeverLooksOnPathAndSaysWhyItCannotStart) {
  ScratchFolder dir;
  // A planted "true" first on PATH must not matter: a bare name is refused.
  const std::string planted = dir.path() + "/true";
  std::ofstream(planted) << "#!/bin/sh\ntouch " << dir.path() << "/ran\n";
  chmod(planted.c_str(), 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  try {
    run("true", {});
    ADD_FAILURE() << "a bare program name was started";
  } catch (const process_error& e) {
    EXPECT_STREQ(e.what(), "Cannot start 'true': not an absolute path");
  }
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(fs::exists(dir.path() + "/ran"));

  try {
    run(dir.path() + "/missing", {});
    ADD_FAILURE() << "a missing program was reported as started";
  } catch (const process_error& e) {
    EXPECT_NE(std::string(e.what()).find("executing the program failed: No such file"),
              std::string::npos)
        << e.what();
  }
}

TEST(Spawn, ChildTakesTheGivenIdentityWithItsOwnGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a child's user";
  spawn_options options;
  options.as = identity{65534, 65534, std::vector<gid_t>{}};
  const pid_t pid = spawn("/bin/sleep", {"5"}, options);
  ASSERT_TRUE(wait_until([&] { return program_name(pid) == "sleep"; }));
  EXPECT_EQ(status_line(pid, "Uid"), "\t65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(pid, "Gid"), "\t65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(pid, "Groups").find_first_not_of("\t "), std::string::npos);
  kill(pid, SIGKILL);
  wait_for(pid);
}

// The calling process gives up root for good: all ids, the groups of the
// user (none named: nobody's from the group database, at least its gid),
// and no way back. Without root, a group it may not take is refused at that
// step. Each case runs in a child, which reports what it found.
TEST(Become, TakesTheIdentityForGoodOrSaysWhichStepFailed) {
  const auto in_child = [](const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  if (geteuid() == 0) {
    EXPECT_EQ(in_child([] {
                const identity_failure f = become(identity{65534, 65534, std::nullopt});
                if (f.failed()) return 1;
                uid_t r, e, s;
                gid_t gr, ge, gs;
                getresuid(&r, &e, &s);
                getresgid(&gr, &ge, &gs);
                if (r != 65534 || e != 65534 || s != 65534) return 2;
                if (gr != 65534 || ge != 65534 || gs != 65534) return 3;
                gid_t groups[64];
                const int n = getgroups(64, groups);
                for (int i = 0; i < n; ++i)
                  if (groups[i] == 0) return 4;  // root's group 0 went with root
                if (setuid(0) == 0 || seteuid(0) == 0) return 5;
                return 0;
              }),
              0);
  }
  EXPECT_EQ(in_child([] {
              if (geteuid() == 0 && become(identity{65534, 65534, std::nullopt}).failed())
                return 1;
              const identity_failure f = become(identity{getuid(), 0, std::nullopt});
              if (f.step != identity_failure::gid || f.error != EPERM) return 2;
              if (f.describe().find("setting the group id failed") == std::string::npos) return 3;
              return 0;
            }),
            0);
}

TEST(ProcessTable, FindsAProgramByItsOwnNameOnlyAndStopsIt) {
  ScratchFolder dir;
  // Longer than the kernel's 15-character short name on purpose.
  const std::string program = named_sleeper(dir, "qx-long-program-name");
  const std::string name = fs::path(program).filename();
  const pid_t sleeper = spawn(program, {"30"});
  // A process that merely has the name among its arguments.
  std::ofstream(dir.path() + "/" + name) << "x\n";
  const pid_t bystander = spawn("/usr/bin/tail", {"-f", dir.path() + "/" + name});

  ASSERT_TRUE(wait_until([&] { return program_name(sleeper) == name; }));
  ASSERT_TRUE(wait_until([&] { return program_name(bystander) == "tail"; }));
  const auto found = find_by_name(name);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, sleeper);
  EXPECT_EQ(found[0].uid, getuid());
  EXPECT_TRUE(find_by_name(name, getuid() + 1).empty());
  EXPECT_TRUE(find_by_name(name.substr(0, 15)).empty());
  EXPECT_TRUE(find_by_name("").empty());

  const signal_result stopped = signal_by_name(name, SIGTERM);
  EXPECT_EQ(stopped.found, 1);
  EXPECT_TRUE(stopped.all());
  EXPECT_EQ(wait_for(sleeper).signal, SIGTERM);
  EXPECT_EQ(signal_by_name(name, SIGTERM).found, 0);

  kill(bystander, SIGKILL);
  wait_for(bystander);
}

TEST(ProcessTable, AnEndedProcessNotYetWaitedForIsNotListed) {
  ScratchFolder dir;
  // Short enough for the kernel's short name, which is all an ended
  // process still shows.
  const std::string program = dir.path() + "/qz" + std::to_string(getpid() % 100000);
  fs::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  const std::string name = fs::path(program).filename();
  const pid_t child = spawn(program, {"0"});
  ASSERT_TRUE(wait_until([&] { return status_line(child, "State").find('Z') != std::string::npos; }));
  EXPECT_TRUE(find_by_name(name).empty());
  EXPECT_EQ(signal_by_name(name, SIGTERM).found, 0);
  EXPECT_TRUE(wait_for(child).success());
}

TEST(Spawn, ParentDeathSignalEndsAnOrphanedChild) {
  ScratchFolder dir;
  const std::string program = named_sleeper(dir, "qx-orphan");
  const std::string name = fs::path(program).filename();
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    spawn_options options;
    options.parent_death_signal = SIGKILL;
    try {
      spawn(program, {"30"}, options);
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(middle, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(wait_until([&] { return find_by_name(name).empty(); }));
}

namespace {

TEST(Spawn, GivenArgvZeroReachesTheChild) {
  spawn_options options;
  options.argv0 = "quorlix-mail";
  const pid_t pid = spawn("/bin/sleep", {"5"}, options);
  ASSERT_TRUE(wait_until([&] { return program_name(pid) == "sleep"; }));
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline, std::string("quorlix-mail\0" "5\0", 15));
  kill(pid, SIGKILL);
  wait_for(pid);
}

}  // namespace
