// The real quorlix-redir-bs, started by root as the systemd unit starts it,
// in a mount namespace of its own: /run (its lock and the users' copies) is
// an empty tmpfs there, and so are /var/lib (where it keeps the users it
// serves) and the installation folder, so that no real redirector is
// started.
#include <platformfirewall/firewall.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Statuses of the child before the program runs.
constexpr int kNoNamespace = 90;
constexpr int kNoCapabilityDrop = 91;
constexpr int kNoSetUp = 92;

// Root that may not raise hard limits (no CAP_SYS_RESOURCE, as on some
// virtual machines) cannot give the bootstrap its fixed limits back: its log
// says which limit stays for it and the redirectors it starts.
TEST(BootstrapProgram, ALimitRootCannotRaiseBackIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bootstrap runs only as root";
  char pattern[] = "/tmp/quorlix-bs-log-XXXXXX";
  const int errorFile = ::mkostemp(pattern, O_CLOEXEC);
  ASSERT_GE(errorFile, 0);
  const std::string errors = pattern;
  const std::string install = quorlix::build::install_folder;

  // A child of the test's own makes the room (namespace, bounding set,
  // limit: all kept by what it starts), runs the bootstrap there until it
  // has said what it says at start, stops it with SIGTERM as systemd does,
  // and ends with the bootstrap's status. Both are gone with the test,
  // whenever it ends.
  const pid_t room = ::fork();
  if (room == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mount("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      ::_exit(kNoNamespace);
    }
    struct stat st {};
    if (::stat(install.c_str(), &st) == 0 && ::mount("tmpfs", install.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(kNoNamespace);
    }
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) ::_exit(kNoCapabilityDrop);
    const rlimit cpu{100, 100};
    if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(kNoSetUp);
    platformprocess::spawn_options how;
    how.output_fd = errorFile;
    how.no_input = true;
    how.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    how.clean = platformprocess::clean_state::never;
    how.parent_death_signal = SIGKILL;
    pid_t bootstrap = -1;
    try {
      bootstrap = platformprocess::spawn(REDIR_BS_PROGRAM, {"--foreground"}, how);
    } catch (const platformprocess::process_error&) {
      ::_exit(kNoSetUp);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read(errors).find("quorlix-redir-bs started\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(bootstrap, SIGTERM);
    const platformprocess::exit_status ending = platformprocess::wait_for(bootstrap);
    ::_exit(ending.exited ? ending.code : 128 + ending.signal);
  }
  ::close(errorFile);
  ASSERT_GT(room, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  bool ended = false;
  while (!(ended = ::waitpid(room, &status, WNOHANG) == room) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(room, SIGKILL);
    ::waitpid(room, &status, 0);
  }
  const std::string log = read(errors);
  std::remove(errors.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoCapabilityDrop) {
    GTEST_SKIP() << "the capability bounding set cannot be changed here";
  }
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  EXPECT_NE(log.find("] Resource limit not restored: RLIMIT_CPU stays at 100/100 (wanted unlimited/unlimited); "
                     "the programs started with root's rights keep it\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("quorlix-redir-bs ended\n"), std::string::npos) << log;
}

// What a boot's `quorlix-redir-bs --refuse-served` did, run as the unit
// runs it, in mount and network namespaces of its own (empty /run and
// /var/lib, a firewall of its own) with `served` as the list the last run
// kept.
struct boot_run {
  bool ran = false;
  std::string skipped;  // why it could not run here
  int status = -1;
  std::string output;
  std::string refused;  // "<uid> <ports>" per user refused afterwards, as the firewall reads them
};

boot_run refuse_served_at_boot(const std::string& served, const std::vector<uid_t>& users, bool may_change_firewall) {
  boot_run out;
  char pattern[] = "/tmp/quorlix-bs-boot-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    out.skipped = "no scratch folder";
    return out;
  }
  const std::string scratch = pattern;
  const std::string output = scratch + "/output", refused = scratch + "/refused";
  const pid_t room = ::fork();
  if (room == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
        ::mount("tmpfs", "/var/lib", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      ::_exit(kNoNamespace);
    const std::string state = quorlix::build::state_folder;
    if (::mkdir(state.c_str(), 0700) != 0) ::_exit(kNoSetUp);
    std::ofstream(state + "/served-users") << served;
    ::chmod((state + "/served-users").c_str(), 0600);
    platformprocess::spawn_options how;
    const int into = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    how.output_fd = into;
    how.no_input = true;
    how.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    how.clean = platformprocess::clean_state::never;
    how.parent_death_signal = SIGKILL;
    int status = 0;
    {
      // Without the right to change the firewall (as in a container not
      // given it), in a child of its own: this one reads what was made.
      const pid_t boot = ::fork();
      if (boot == 0) {
        if (!may_change_firewall && ::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) ::_exit(kNoCapabilityDrop);
        try {
          const platformprocess::exit_status ended =
              platformprocess::run(REDIR_BS_PROGRAM, {"--refuse-served"}, how);
          ::_exit(ended.exited ? ended.code : 128 + ended.signal);
        } catch (const platformprocess::process_error&) {
          ::_exit(kNoSetUp);
        }
      }
      ::waitpid(boot, &status, 0);
    }
    std::ofstream list(refused);
    try {
      const std::set<std::uint32_t> asked(users.begin(), users.end());
      for (const auto& [uid, ports] : platformfirewall::make_netfilter_firewall()->list_refusals(asked)) {
        if (ports.empty()) continue;
        list << uid;
        for (const std::uint16_t p : ports) list << " " << p;
        list << "\n";
      }
    } catch (const std::exception& e) {
      list << "cannot be read: " << e.what() << "\n";
    }
    list.close();
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  int status = 0;
  if (room > 0) ::waitpid(room, &status, 0);
  out.output = read(output);
  out.refused = read(refused);
  ::unlink(output.c_str());
  ::unlink(refused.c_str());
  ::rmdir(scratch.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kNoNamespace) out.skipped = "no mount or network namespace here";
  else if (code == kNoCapabilityDrop) out.skipped = "the capability bounding set cannot be changed here";
  else if (code == kNoSetUp) out.skipped = "the program could not be started";
  out.ran = out.skipped.empty();
  out.status = code;
  return out;
}

// At boot, every user the kept list holds whole is refused in the real
// firewall whatever another user's line holds (a port 0, a uid no rule can
// match, a last line cut short), each part left out is said, and the run
// succeeds; where the firewall cannot be changed it fails and says which
// users are not refused.
TEST(BootstrapProgram, TheBootsRefusalsStandForEveryWholeEntryAndFailOnlyForOneNotMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the bootstrap runs only as root";
  const std::string served = "64301 25,110\n64302 0\n4294967290 25\n64303 465\n64304 99";
  const std::vector<uid_t> users = {64301, 64302, 64303, 64304, 4294967290u};
  const boot_run boot = refuse_served_at_boot(served, users, true);
  if (!boot.ran) GTEST_SKIP() << boot.skipped;
  EXPECT_EQ(boot.status, 0) << boot.output;
  EXPECT_EQ(boot.refused, "64301 25 110\n64303 465\n") << boot.output;
  for (const char* said :
       {"line 2 is not a user's refusal (port 0): left out", "line 3 is not a user's refusal (uid 4294967290 is above",
        "line 5 is cut short: left out", "the list has no end mark",
        "the new mail connections of uid 64301 to ports 25,110 are refused until its redirector runs",
        "the new mail connections of uid 64303 to ports 465 are refused until its redirector runs"})
    EXPECT_NE(boot.output.find(said), std::string::npos) << said << "\n" << boot.output;

  const boot_run refused = refuse_served_at_boot("64301 25,110\n64303 465\nend\n", users, false);
  if (!refused.ran) GTEST_SKIP() << refused.skipped;
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_EQ(refused.refused, "");
  for (const char* said : {"the new mail connections of uid 64301 to ports 25,110 cannot be refused: ",
                                  "the new mail connections of uid 64303 to ports 465 cannot be refused: "})
    EXPECT_NE(refused.output.find(said), std::string::npos) << said << "\n" << refused.output;
}

}  // namespace
