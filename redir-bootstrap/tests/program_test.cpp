// The real quorlix-redir-bs, started by root as the systemd unit starts it,
// in a mount namespace of its own: /run (its lock and the users' copies) is
// an empty tmpfs there, and so are /var/lib (where it keeps the users it
// serves) and the installation folder, so that no real redirector is
// started.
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

}  // namespace
