#include "platformprocess/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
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
    EXPECT_FALSE(e.child_made());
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
    EXPECT_TRUE(e.child_made());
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
// user (none named: nobody's from the group database) and no way back; the
// groups it held before (root's 0 and 4, given first so that their absence
// proves something) are all gone. Without root, a group it may not take is
// refused at that step. Each case runs in a child, which reports what it
// found.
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
                const gid_t held[] = {0, 4};
                if (setgroups(2, held) != 0) return 6;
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
                  if (groups[i] != 65534) return 4;  // none of root's groups stayed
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

// A hold is taken only on the process the entry names (its user, its
// program); a signal through it reaches that process, and once the
// process has ended, nothing (ESRCH), whoever has its id since.
TEST(ProcessTable, AHeldProcessIsSignalledOrNothingIs) {
  ScratchFolder dir;
  const std::string program = named_sleeper(dir, "qx-held");
  const std::string name = fs::path(program).filename();
  const pid_t sleeper = spawn(program, {"30"});
  ASSERT_TRUE(wait_until([&] { return program_name(sleeper) == name; }));
  EXPECT_FALSE(hold_process({sleeper, getuid() + 1, name}));
  EXPECT_FALSE(hold_process({sleeper, getuid(), "sleep"}));
  const unique_fd hold = hold_process({sleeper, getuid(), name});
  ASSERT_TRUE(hold);
  EXPECT_EQ(signal_held(hold, 0), 0);
  EXPECT_EQ(signal_held(hold, SIGKILL), 0);
  EXPECT_EQ(wait_for(sleeper).signal, SIGKILL);
  EXPECT_EQ(signal_held(hold, SIGTERM), ESRCH);
  EXPECT_FALSE(hold_process({sleeper, getuid(), name}));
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
  // The kernel names the new program a moment before it sets out its
  // arguments: the command line is read once it is there.
  std::string cmdline;
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return program_name(pid) == "sleep" && !cmdline.empty();
  }));
  EXPECT_EQ(cmdline, std::string("quorlix-mail\0" "5\0", 15));
  kill(pid, SIGKILL);
  wait_for(pid);
}

}  // namespace

namespace {

spawn_options capturing() {
  spawn_options options;
  options.capture_output = true;
  return options;
}

// The value of one line of a /proc status-like text ("Umask:\t0022").
std::string field(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return {};
  const auto start = text.find_first_not_of(" \t", at + key.size() + 2);
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

TEST(Run, CapturesOutputAndEndsAChildThatTakesTooLong) {
  const exit_status both = run("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, capturing());
  EXPECT_EQ(both.code, 4);
  EXPECT_EQ(both.output, "out\nerr\n");

  // A grandchild that keeps the output open does not keep the caller
  // waiting: the child's own end is what counts.
  const exit_status forked = run("/bin/sh", {"-c", "/bin/sleep 30 & echo $!"}, capturing());
  EXPECT_TRUE(forked.success());
  const pid_t grandchild = std::atoi(forked.output.c_str());
  ASSERT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);

  // The time-out is what is tried here, so it cannot wait for the child:
  // a child killed before it had written (a busy machine starts it late) is
  // run again with a longer one, until what it wrote in time is there.
  spawn_options limited = capturing();
  exit_status slow;
  for (limited.timeout = std::chrono::milliseconds(200); limited.timeout <= std::chrono::seconds(15);
       limited.timeout *= 2) {
    slow = run("/bin/sh", {"-c", "echo begun; exec /bin/sleep 600"}, limited);
    EXPECT_TRUE(slow.timed_out);
    EXPECT_FALSE(slow.exited);
    EXPECT_EQ(slow.signal, SIGKILL);
    EXPECT_EQ(slow.describe(), "did not end in time and was killed");
    if (!slow.output.empty()) break;
  }
  EXPECT_EQ(slow.output, "begun\n");

  spawn_options quick;
  quick.timeout = std::chrono::seconds(30);
  EXPECT_TRUE(run("/bin/true", {}, quick).success());
}

// The child's end of the output pipe blocks when the pipe is full, as any
// program expects of its output: were it non-blocking, a caller slow to
// read would make the child's writes fail and much of a large output go
// missing from a run that still ends with success.
TEST(Run, ACapturedChildWritesToABlockingPipeSoNoOutputIsLost) {
  const exit_status info = run("/bin/sh", {"-c", "exec /bin/cat /proc/self/fdinfo/1"}, capturing());
  ASSERT_TRUE(info.success()) << info.output;
  const std::size_t at = info.output.find("flags:");
  ASSERT_NE(at, std::string::npos) << info.output;
  const unsigned long flags = std::strtoul(info.output.c_str() + at + 6, nullptr, 8);
  EXPECT_EQ(flags & O_NONBLOCK, 0u) << info.output;

  const exit_status large = run("/bin/sh", {"-c", "exec /usr/bin/head -c 3000000 /dev/zero"}, capturing());
  EXPECT_TRUE(large.success());
  EXPECT_EQ(large.output.size(), 3000000u);
}

// A signal the caller catches that reaches a child before its exec never
// runs the caller's handler there (where the child may share the caller's
// memory): another thread sends a signal whose default is to do nothing to
// the whole process group over and over while children are started, and
// the handler notes any process it runs in but the caller. Without a clean
// state, as the caller's own handlers would otherwise be reset by it.
std::atomic<pid_t> handler_ran_in{0};
pid_t the_caller = 0;
extern "C" void note_where(int) {
  if (::getpid() != the_caller) handler_ran_in = ::getpid();
}

TEST(Spawn, NoHandlerOfTheCallersRunsInAChildBeforeItsExec) {
  the_caller = ::getpid();
  // A process group of its own: the signals reach this test's processes
  // only.
  if (::getpgrp() != the_caller) {
    ASSERT_EQ(::setpgid(0, 0), 0) << std::strerror(errno);
  }
  struct sigaction catching {};
  catching.sa_handler = note_where;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGWINCH, &catching, &before), 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) ::kill(0, SIGWINCH);
  });
  spawn_options options;
  options.clean = clean_state::never;
  for (int i = 0; i < 300 && handler_ran_in == 0; ++i) wait_for(spawn("/bin/true", {}, options));
  stop = true;
  sender.join();
  ::sigaction(SIGWINCH, &before, nullptr);
  EXPECT_EQ(handler_ran_in, 0) << "the caller's handler ran in its child " << handler_ran_in;
}

TEST(Spawn, GivenEnvironmentIsTheWholeEnvironmentAndInputCanBeEmpty) {
  spawn_options options = capturing();
  options.environment = std::vector<std::string>{"A=1", "B=two"};
  EXPECT_EQ(run("/usr/bin/env", {}, options).output, "A=1\nB=two\n");
  options.environment.reset();
  options.no_input = true;
  EXPECT_EQ(run("/bin/sh", {"-c", "read x; echo \"[$x] $?\""}, options).output, "[] 1\n");
}

// The input is handed over whole, however large, and the child sees its end.
TEST(Spawn, InputTextIsTheChildsWholeStandardInput) {
  spawn_options options = capturing();
  options.input = std::string(300000, 'x') + "\nlast\n";
  EXPECT_EQ(run("/usr/bin/wc", {"-c"}, options).output, "300006\n");
  options.input = std::string();
  EXPECT_EQ(run("/bin/sh", {"-c", "read x; echo \"[$x] $?\""}, options).output, "[] 1\n");
}

// A caller with every piece of process state set the way a hostile user
// would: variables, umask 0, its own folder, few open files, little CPU
// time, low priority, hang-up and termination ignored, a blocked signal.
// A child with a clean state has none of it. The caller runs in a child of
// the test, which writes what its own children saw into files.
TEST(Spawn, ACleanChildTakesNothingOfTheCallersState) {
  ScratchFolder dir;
  const std::string report = dir.path() + "/report";
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    setenv("SYSTEMD_PAGER", "/tmp/evil", 1);
    setenv("LD_LIBRARY_PATH", "/tmp/evil", 1);
    umask(0);
    if (chdir(dir.path().c_str()) != 0) _exit(10);
    rlimit few{};
    getrlimit(RLIMIT_NOFILE, &few);
    few.rlim_cur = 40;
    rlimit cpu{100, RLIM_INFINITY};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(11);
    if (setpriority(PRIO_PROCESS, 0, 19) != 0) _exit(12);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    spawn_options clean = capturing();
    clean.clean = clean_state::always;
    std::ofstream out(report);
    out << run("/usr/bin/env", {}, clean).output << "--\n"
        << run("/bin/pwd", {}, clean).output << "--\n"
        << run("/bin/cat", {"/proc/self/status"}, clean).output << "--\n"
        << run("/bin/cat", {"/proc/self/limits"}, clean).output << "--\n"
        << run("/bin/cat", {"/proc/self/stat"}, clean).output;
    out.close();
    _exit(out ? 0 : 13);
  }
  int status = 0;
  waitpid(caller, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto next = text.find("--\n", at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 3;
  }
  ASSERT_EQ(parts.size(), 5u) << text;
  EXPECT_EQ(parts[0], "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\n");
  EXPECT_EQ(parts[1], "/\n");
  const std::string proc_status = "\n" + parts[2];
  EXPECT_EQ(field(proc_status, "Umask"), "0022");
  EXPECT_EQ(field(proc_status, "SigBlk"), "0000000000000000");
  EXPECT_EQ(field(proc_status, "SigIgn"), "0000000000000000");
  const std::string limits = parts[3];
  EXPECT_NE(limits.find("Max cpu time              unlimited            unlimited"), std::string::npos)
      << limits;
  // The soft limit only: raising a hard limit needs a capability a sandbox
  // may withhold even from root.
  EXPECT_NE(limits.find("Max open files            1024 "), std::string::npos) << limits;
  if (geteuid() == 0) {
    // Field 19 of /proc/<pid>/stat, after the name in parentheses.
    std::istringstream stat(parts[4].substr(parts[4].rfind(')') + 2));
    std::string word;
    for (int i = 3; i <= 19; ++i) stat >> word;
    EXPECT_EQ(word, "0") << parts[4];
  }
}

// The default: a root child of a program started set-user-id root gets the
// clean state even when the caller asked for nothing; the same program run
// by root itself passes its environment on. The probe is a copy of the
// test's helper program, owned by root with mode 4755.
TEST(Spawn, RootChildOfARaisedProgramGetsACleanStateByDefault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id program";
  ScratchFolder dir;
  chmod(dir.path().c_str(), 0755);
  const std::string probe = dir.path() + "/spawn-probe";
  fs::copy_file(SPAWN_PROBE, probe);
  ASSERT_EQ(chown(probe.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(probe.c_str(), 04755), 0);

  const auto probe_as = [&](bool as_nobody) {
    int out[2];
    if (pipe(out) != 0) return std::string("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      setenv("SYSTEMD_PAGER", "/tmp/evil", 1);
      if (as_nobody && become(identity{65534, 65534, std::nullopt}).failed()) _exit(20);
      execl(probe.c_str(), probe.c_str(), "/usr/bin/env", static_cast<char*>(nullptr));
      _exit(21);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
  };

  const std::string raised = probe_as(true);
  if (raised.find("raised=0") != std::string::npos)
    GTEST_SKIP() << "the file system of " << dir.path() << " ignores set-user-id bits (nosuid)";
  EXPECT_EQ(raised, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\nraised=1\n");
  const std::string plain = probe_as(false);
  EXPECT_NE(plain.find("SYSTEMD_PAGER=/tmp/evil\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("raised=0\n"), std::string::npos) << plain;
}
