// The tools on the real process seam, in a sandbox: a temporary root folder
// for every path, a stand-in process table whose entries are sleepers this
// test started, recording programs in place of the update processor,
// systemctl and the launcher, and shims first on PATH for every program a
// shell-minded tool would reach for. Nothing may run through PATH or a
// shell, each user's deletion runs with that user's ids, and the
// redirector's rules and the login item are gone afterwards.
#include <desktoptools/installation.h>
#include <desktoptools/launcher.h>
#include <desktoptools/startup_item.h>
#include <desktoptools/uninstaller.h>
#include <platformprocess/process.h>

#include "fakes.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using desktoptools::testing::ScratchFolder;
using desktoptools::testing::Timeline;
using desktoptools::testing::writeFile;
using Lines = std::vector<std::string>;

namespace {

constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Lines readLines(const std::string& path) {
  std::istringstream in(readFile(path));
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeProgram(const std::string& path, const std::string& text) {
  writeFile(path, text);
  ::chmod(path.c_str(), 0755);
}

bool waitUntil(const std::function<bool()>& condition, int tenths = 50) {
  for (int i = 0; i < tenths * 10; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether `pid` is a live process (a zombie waiting for init is not).
bool alive(pid_t pid) {
  for (const std::string& line : readLines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

// A sleeper of ours, listed in the stand-in table under `name` and `uid`.
struct StandIn {
  pid_t pid;
  std::string name;
};

// The PosixSystem with its pauses recorded instead of slept.
class SandboxSystem : public desktoptools::PosixSystem {
 public:
  explicit SandboxSystem(std::string procRoot) : PosixSystem(std::move(procRoot)) {}
  void sleepSeconds(unsigned seconds) override { sleeps.push_back(seconds); }
  std::vector<unsigned> sleeps;
};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the tools switch ids and run programs as other users";
    root_ = scratch_.path();
    ::chmod(root_.c_str(), 0755);
    install_ = root_ + "/usr/local/quorlix";
    fs::create_directories(install_);
    fs::create_directories(root_ + "/proc");
    fs::create_directories(root_ + "/log");
    ::chmod((root_ + "/log").c_str(), 0777);
    for (const char* name : {"sup", "systemctl", "bootstrap", "launcher"}) {
      writeFile(root_ + "/log/" + name, "");
      ::chmod((root_ + "/log/" + name).c_str(), 0666);
    }

    // Every recorder notes who it runs as and which program started it: a
    // shell in between would show as its parent. "-p" keeps the shell from
    // dropping an effective root it was wrongly given.
    const std::string record =
        "printf '%s %s %s|%s|%s\\n' \"$(/usr/bin/id -u)\" \"$(/usr/bin/id -g)\" \"$(/usr/bin/id -G)\" "
        "\"$(/bin/cat /proc/$PPID/comm)\" \"$*\" >> " + root_ + "/log/";
    // The deletion run answers "remove the data" (--user-folder <folder> ...).
    writeProgram(install_ + "/quorlix-sup-processor", "#!/bin/sh -p\n" + record + "sup\nexec /bin/rm -rf -- \"$2\"\n");
    writeProgram(root_ + "/usr/bin/systemctl", "#!/bin/sh -p\n" + record + "systemctl\n");
    writeProgram(install_ + "/quorlix-redir-bs", "#!/bin/sh -p\n" + record + "bootstrap\n");
    writeProgram(desktoptools::installedLauncher(install_), "#!/bin/sh -p\n" + record + "launcher\n");
    fs::create_directories(root_ + "/run/systemd/system");

    // What a tool that trusts PATH would run, and a planted fake sudo.
    for (const char* name : {"sudo", "killall", "ipfw", "nft", "systemctl", "pkill", "kill", "quorlix-sup-processor"}) {
      writeProgram(root_ + "/shims/" + name, std::string("#!/bin/sh\necho \"") + name + " $*\" >> " + root_ +
                                                 "/log/shims\n");
    }
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (root_ + "/shims:" + savedPath_).c_str(), 1);

    // ppp's own scripts, in the sandbox's etc.
    writeFile(root_ + "/etc/ppp/ip-up", "#!/bin/sh\n# ppp\n");
    writeFile(root_ + "/etc/ppp/ip-down", "#!/bin/sh\n# ppp\n");
    paths_.installFolder = install_;
    paths_.runtimeFolder = root_ + "/run/quorlix";
    paths_.markedFiles = {root_ + "/etc/systemd/system/quorlix.service", root_ + "/etc/ppp/ip-up",
                          root_ + "/etc/ppp/ip-down"};
    serviceSettings_.systemctlCandidates = {root_ + "/usr/bin/systemctl"};
    serviceSettings_.systemdRuntimeFolder = root_ + "/run/systemd/system";
    serviceSettings_.bootstrap = install_ + "/quorlix-redir-bs";

    platformfirewall::divert_rule rule;
    rule.number = desktoptools::kRedirectorRule;
    rule.divert_port = 6669;
    firewall_.rules = {rule, rule};
  }

  void TearDown() override {
    if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
    for (const StandIn& process : standIns_) {
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, nullptr, 0);
    }
  }

  // The process runs as that user too: a signal sent for a user goes with
  // that user's permission, so the kernel must see the ids /proc shows.
  StandIn standIn(const std::string& name, uid_t uid) {
    platformprocess::spawn_options as;
    if (uid != 0) as.as = platformprocess::identity{uid, static_cast<gid_t>(uid), std::vector<gid_t>{}};
    const pid_t pid = platformprocess::spawn("/bin/sleep", {"60"}, as);
    const std::string dir = root_ + "/proc/" + std::to_string(pid);
    const std::string ids = std::to_string(uid);
    writeFile(dir + "/status", "Name:\t" + name + "\nState:\tS (sleeping)\nUid:\t" + ids + "\t" + ids + "\t" +
                                   ids + "\t" + ids + "\n");
    writeFile(dir + "/comm", name + "\n");
    writeFile(dir + "/cmdline", name + std::string(1, '\0'));
    fs::create_symlink("/usr/local/quorlix/" + name, dir + "/exe");
    standIns_.push_back({pid, name});
    return standIns_.back();
  }

  // The signal that ended a stand-in, or 0 while it still runs.
  int endedBy(const StandIn& process) {
    int status = 0;
    if (::waitpid(process.pid, &status, WNOHANG) != process.pid) return 0;
    standIns_.erase(std::remove_if(standIns_.begin(), standIns_.end(),
                                   [&](const StandIn& p) { return p.pid == process.pid; }),
                    standIns_.end());
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  int waitEnd(const StandIn& process) {
    int signal = 0;
    waitUntil([&] { return (signal = endedBy(process)) != 0; });
    return signal;
  }

  // A user's home with a user folder and the launcher's autostart entry, as
  // the launcher leaves them, owned by the user.
  std::string makeHome(const std::string& name, uid_t uid) {
    const std::string home = root_ + "/home/" + name;
    fs::create_directories(home + "/.quorlix");
    writeFile(home + "/.config/autostart/other.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/true\n");
    loginitems::AutostartLoginItems store(home + "/.config/autostart");
    Timeline ignored;
    desktoptools::StartupItem(store, ignored).addItem(desktoptools::installedLauncher(install_));
    // No assertion can return a home: a failed call throws, which fails the
    // test as well.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (::lchown(entry.path().c_str(), uid, uid) != 0)
        throw std::system_error(errno, std::generic_category(), "lchown " + entry.path().string());
    }
    if (::chown(home.c_str(), uid, uid) != 0) throw std::system_error(errno, std::generic_category(), "chown " + home);
    return home;
  }

  Lines autostartEntries(const std::string& home) {
    Lines names;
    for (const auto& entry : fs::directory_iterator(home + "/.config/autostart")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScratchFolder scratch_;
  std::string root_;
  std::string install_;
  std::string savedPath_;
  std::vector<StandIn> standIns_;
  desktoptools::UninstallerPaths paths_;
  desktoptools::ServiceSettings serviceSettings_;
  platformfirewall::simulated_firewall firewall_;
};

TEST_F(Sandbox, AllRunsEachUsersDeletionWithThatUsersIdsAndLeavesNothingOfOurs) {
  const std::string homeA = makeHome("a", kUserA);
  const std::string homeB = makeHome("b", kUserB);
  writeFile(root_ + "/etc/systemd/system/quorlix.service",
            std::string("[Service]\n# ") + desktoptools::kInstalledMarker + "\n");
  const StandIn redirector = standIn("quorlix-redir", 0);
  const StandIn bootstrap = standIn("quorlix-redir-bs", 0);
  const StandIn controller = standIn("quorlix-controller", kUserA);
  const StandIn bystander = standIn("quorlix-redirx", 0);

  Timeline log;
  SandboxSystem system(root_ + "/proc");
  loginitems::AutostartLoginItems rootItems(root_ + "/root/.config/autostart");
  directoryservice::FixedDirectory directory(
      {{"a", homeA, kUserA, kUserA, {kUserA}}, {"b", homeB, kUserB, kUserB, {kUserB}}}, "root", root_ + "/root");
  desktoptools::testing::FakeNotification notification(log, usernotification::Response::Default);
  desktoptools::LinuxProductService service(serviceSettings_, system, log);
  std::ostringstream out;
  const desktoptools::UninstallerServices services{
      system, log, rootItems, directory, notification, out, firewall_, service, [](const std::string& home) {
        return std::make_unique<loginitems::AutostartLoginItems>(home + "/.config/autostart");
      }};

  EXPECT_EQ(desktoptools::uninstallerMain({"all"}, paths_, services), 0);

  const std::string tail = " --client-folder " + install_ + " --system-folder " + install_;
  const std::string self = readFile("/proc/self/comm").substr(0, readFile("/proc/self/comm").size() - 1);
  EXPECT_EQ(readLines(root_ + "/log/sup"),
            (Lines{"65534 65534 65534|" + self + "|--user-folder " + homeA + "/.quorlix" + tail +
                       " --uid 65534 --gid 65534 --user-delete",
                   "65533 65533 65533|" + self + "|--user-folder " + homeB + "/.quorlix" + tail +
                       " --uid 65533 --gid 65533 --user-delete"}));
  EXPECT_EQ(readLines(root_ + "/log/systemctl"), (Lines{"0 0 0|" + self + "|disable --now quorlix.service"}));
  EXPECT_FALSE(fs::exists(root_ + "/log/shims")) << readFile(root_ + "/log/shims");

  EXPECT_TRUE(firewall_.rules.empty());
  EXPECT_FALSE(fs::exists(install_));
  EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/quorlix.service"));
  EXPECT_EQ(readFile(root_ + "/etc/ppp/ip-up"), "#!/bin/sh\n# ppp\n");
  EXPECT_EQ(readFile(root_ + "/etc/ppp/ip-down"), "#!/bin/sh\n# ppp\n");
  const Lines events = log.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      root_ + "/etc/ppp/ip-up was not installed by Quorlix Mail: left in place"),
            events.end());
  for (const std::string& home : {homeA, homeB}) {
    EXPECT_EQ(autostartEntries(home), Lines{"other.desktop"}) << home;
  }

  EXPECT_EQ(waitEnd(redirector), SIGKILL);
  EXPECT_EQ(waitEnd(bootstrap), SIGKILL);
  EXPECT_EQ(waitEnd(controller), SIGKILL);
  EXPECT_EQ(endedBy(bystander), 0);
}

// "current" from an ordinary user through a set-user-id root tool: the child
// takes the ids such a tool starts with (real user 65534, effective and
// saved user root) and runs the command on the real seam.
TEST_F(Sandbox, CurrentFromASetUserIdToolWorksWithTheCallersIdsAndLeavesNoRuleOfTheCaller) {
  const std::string home = makeHome("a", kUserA);
  const platformfirewall::divert_rule othersRule = platformfirewall::opening_rule(1, 1234, 38001, 25);
  const platformfirewall::divert_rule othersRefusal =
      platformfirewall::refusal_rules(platformfirewall::kRefusalNumber, 1234, {25}).front();
  firewall_.rules = {platformfirewall::opening_rule(1, kUserA, 38000, 25),
                     platformfirewall::connection_rule(1, kUserA, 38000), othersRule, othersRefusal,
                     platformfirewall::refusal_rules(platformfirewall::kRefusalNumber, kUserA, {25}).front()};
  const StandIn redirector = standIn("quorlix-redir", 0);
  const StandIn usersFake = standIn("quorlix-redir", kUserA);
  const StandIn ownController = standIn("quorlix-controller", kUserA);
  const StandIn othersController = standIn("quorlix-controller", 1234);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const gid_t group = kUserA;
    if (::setgroups(1, &group) != 0 || ::setresgid(kUserA, kUserA, kUserA) != 0 ||
        ::setresuid(kUserA, 0, 0) != 0) {
      ::_exit(10);
    }
    Timeline log;
    SandboxSystem system(root_ + "/proc");
    loginitems::AutostartLoginItems items(home + "/.config/autostart");
    directoryservice::FixedDirectory directory({}, "a", home);
    desktoptools::testing::FakeNotification notification(log, usernotification::Response::Default);
    desktoptools::LinuxProductService service(serviceSettings_, system, log);
    std::ostringstream out;
    const int status = desktoptools::uninstallerMain(
        {"current"}, paths_,
        desktoptools::UninstallerServices{system, log, items, directory, notification, out, firewall_, service, {}});
    if (status != 0) ::_exit(11);
    // Only the caller's redirector rules and refusal go; another user's stay.
    if (firewall_.rules != std::vector<platformfirewall::divert_rule>{othersRule, othersRefusal}) ::_exit(12);
    if (system.sleeps != std::vector<unsigned>{14, 2}) ::_exit(13);
    // Back to the caller for good.
    uid_t real = 0, effective = 0, saved = 0;
    ::getresuid(&real, &effective, &saved);
    if (real != kUserA || effective != kUserA || saved != kUserA || ::setuid(0) == 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string self = readFile("/proc/self/comm").substr(0, readFile("/proc/self/comm").size() - 1);
  EXPECT_EQ(readLines(root_ + "/log/sup"),
            (Lines{"65534 65534 65534|" + self + "|--user-folder " + home + "/.quorlix --client-folder " + install_ +
                   " --system-folder " + install_ + " --uid 65534 --gid 65534 --user-delete --user-delete-currentuser"}));
  EXPECT_FALSE(fs::exists(root_ + "/log/shims")) << readFile(root_ + "/log/shims");
  EXPECT_EQ(autostartEntries(home), Lines{"other.desktop"});
  // Root's redirector got the reload; what the user named so did not, and
  // only the caller's own controller was stopped.
  EXPECT_EQ(waitEnd(redirector), SIGHUP);
  EXPECT_EQ(waitEnd(ownController), SIGKILL);
  EXPECT_EQ(endedBy(usersFake), 0);
  EXPECT_EQ(endedBy(othersController), 0);
}

TEST_F(Sandbox, StopUsesTheSystemdUnitWhereSystemdRunsAndTheDaemonsByNameElsewhere) {
  writeFile(root_ + "/answer", "\n");
  for (const bool systemd : {true, false}) {
    if (!systemd) fs::remove_all(root_ + "/run/systemd");
    const StandIn redirector = standIn("quorlix-redir", 0);
    const StandIn bootstrap = standIn("quorlix-redir-bs", 0);
    platformfirewall::divert_rule rule;
    rule.number = desktoptools::kRedirectorRule;
    firewall_.rules = {rule};

    Timeline log;
    SandboxSystem system(root_ + "/proc");
    loginitems::MemoryLoginItems items;
    directoryservice::FixedDirectory directory({}, "root", root_ + "/root");
    usernotification::TerminalNotification notification(root_ + "/answer", root_ + "/prompt", &log);
    desktoptools::LinuxProductService service(serviceSettings_, system, log);
    std::ostringstream out;
    EXPECT_EQ(desktoptools::uninstallerMain(
                  {"stop"}, paths_,
                  desktoptools::UninstallerServices{system, log, items, directory, notification, out, firewall_,
                                                    service, {}}),
              0)
        << systemd;
    EXPECT_TRUE(firewall_.rules.empty());
    if (systemd) {
      const std::string self = readFile("/proc/self/comm").substr(0, readFile("/proc/self/comm").size() - 1);
      EXPECT_EQ(readLines(root_ + "/log/systemctl"),
                (Lines{"0 0 0|" + self + "|stop quorlix.service", "0 0 0|" + self + "|start quorlix.service"}));
      EXPECT_EQ(endedBy(redirector), 0);
    } else {
      EXPECT_EQ(waitEnd(redirector), SIGTERM);
      EXPECT_EQ(waitEnd(bootstrap), SIGTERM);
      EXPECT_EQ(readLines(root_ + "/log/bootstrap").size(), 1u);
      EXPECT_EQ(readLines(root_ + "/log/systemctl").size(), 2u);
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/log/shims")) << readFile(root_ + "/log/shims");
}

TEST_F(Sandbox, TheAutostartEntryStartsTheInstalledLauncher) {
  const std::string home = root_ + "/home/a";
  fs::create_directories(home);
  for (const char* name : {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"}) {
    writeFile(install_ + "/user_default/" + name, "x");
  }
  Timeline log;
  desktoptools::PosixSystem system;
  loginitems::AutostartLoginItems items(home + "/.config/autostart");
  desktoptools::QuorlixLauncher launcher({install_, home, root_}, system, log, items);
  ASSERT_EQ(launcher.checkUserDefaults(), desktoptools::QuorlixLauncher::Preparation::ready);

  // What a desktop session does at login: read the entry and run its Exec.
  const Lines entries = autostartEntries(home);
  ASSERT_EQ(entries.size(), 1u);
  const Lines lines = readLines(home + "/.config/autostart/" + entries[0]);
  const auto exec = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Exec=", 0) == 0; });
  ASSERT_NE(exec, lines.end());
  EXPECT_EQ(*exec, "Exec=\"" + desktoptools::installedLauncher(install_) + "\"");
  const std::string program = exec->substr(6, exec->size() - 7);
  EXPECT_TRUE(platformprocess::run(program, {}).success());
  EXPECT_EQ(readLines(root_ + "/log/launcher").size(), 1u);
}

// The launcher in a process of its own, as it runs at login.
class LauncherProcess : public Sandbox {
 protected:
  pid_t startLauncher() {
    fs::create_directories(root_ + "/home/a");
    for (const char* name : {"quorlix.conf", "AUTHkey.db", "quorlix-account.defaults"}) {
      writeFile(install_ + "/user_default/" + name, "x");
    }
    const pid_t child = ::fork();
    if (child == 0) {
      Timeline log;
      desktoptools::PosixSystem system;
      loginitems::MemoryLoginItems items;
      desktoptools::QuorlixLauncher launcher({install_, root_ + "/home/a", root_}, system, log, items);
      appframe::Application application;
      ::_exit(application.run(launcher));
    }
    return child;
  }
};

TEST_F(LauncherProcess, SigtermWithoutARunningEngineEndsTheLauncher) {
  fs::remove(install_ + "/quorlix-sup-processor");
  // No engine installed: every start ends at once, and the launcher spends
  // its time in the pause between starts.
  const pid_t launcher = startLauncher();
  ASSERT_GT(launcher, 0);
  // The user folder appears once the frame handles SIGTERM; from then on
  // the worker is between update processor, engine starts and pauses.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root_ + "/home/a/.quorlix/quorlix-account.defaults"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(launcher, SIGTERM), 0);
  int status = 0;
  pid_t ended = 0;
  EXPECT_TRUE(waitUntil([&] { return (ended = ::waitpid(launcher, &status, WNOHANG)) == launcher; }, 20));
  if (ended != launcher) {
    ::kill(launcher, SIGKILL);
    ::waitpid(launcher, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LauncherProcess, TheEngineDiesWithTheLauncher) {
  fs::remove(install_ + "/quorlix-sup-processor");
  writeProgram(install_ + "/quorlix-mail", "#!/bin/sh\necho $$ > " + root_ + "/log/engine.pid\nexec /bin/sleep 60\n");
  const pid_t launcher = startLauncher();
  ASSERT_GT(launcher, 0);
  pid_t engine = 0;
  ASSERT_TRUE(waitUntil([&] {
    const std::string text = readFile(root_ + "/log/engine.pid");
    engine = text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    return engine > 0 && platformprocess::program_name(engine) == "sleep";
  }));
  ::kill(launcher, SIGKILL);
  ::waitpid(launcher, nullptr, 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(engine); })) << "engine " << engine << " outlived its launcher";
  if (alive(engine)) ::kill(engine, SIGKILL);
}

}  // namespace
