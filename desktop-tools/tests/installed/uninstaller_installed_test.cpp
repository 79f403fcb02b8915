// The real uninstaller in the sandbox: installed set-user-id root and run
// by a hostile ordinary user, its root phase and every root program it
// starts take a clean state (recorded by a stand-in in place of systemctl
// and the redirector's bootstrap); the caller's own deletion run uses the
// caller's home from the password database; "all" cut short at each of its
// steps is finished by the next run with nothing stranded; and a command
// line it does not take changes nothing.
#include "sandbox.h"

#include <desktoptools/installation.h>
#include <desktoptools/startup_item.h>
#include <desktoptools/uninstaller.h>
#include <loginitems/login_items.h>
#include <netns_sandbox/crowded_firewall.h>
#include <platformfirewall/firewall.h>
#include <platformlog/log.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;
using namespace installed;
using Lines = std::vector<std::string>;

namespace {

const Lines kCleanEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
const std::string kNoSignals = "0000000000000000";

class InstalledUninstaller : public SandboxTest {
 protected:
  std::string tool() const { return install() + "/quorlix-uninstaller"; }

  // The tool where the installation keeps it: owned by root, set-user-id
  // when ordinary users are to run it.
  void installTool(bool setUserId) {
    fs::create_directories(install());
    fs::copy_file(UNINSTALLER_PROGRAM, tool(), fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(tool().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(tool().c_str(), setUserId ? 04755 : 0755), 0);
  }

  // What a caller who trusts PATH would run instead.
  std::string plantShims() {
    const std::string shims = sandbox_.scratch() + "/shims";
    for (const char* name : {"systemctl", "iptables", "quorlix-redir-bs", "quorlix-sup-processor", "sh", "pager"}) {
      writeFile(shims + "/" + name, "#!/bin/sh\necho " + std::string(name) + " >> " + log("shims") + "\n", 0755);
    }
    return shims;
  }
};

// A pseudo-terminal for the alert of "stop".
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int slave() const { return slave_; }
  // Everything shown until `text` appears (or `process` ends, or 120 s).
  std::string waitFor(const std::string& text, pid_t process) {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline && !gone(process)) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
  }
  void type(const std::string& text) { [[maybe_unused]] const ssize_t n = ::write(master_, text.data(), text.size()); }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// The caller at its most hostile: its own variables, umask 0, a folder of
// its own, few open files, little CPU time, the lowest priority, hang-up and
// termination ignored and a signal blocked.
void hostileState() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = 40;
  ::setrlimit(RLIMIT_NOFILE, &files);
  rlimit cpu{};
  ::getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = 100;
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::setpriority(PRIO_PROCESS, 0, 19);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

Lines splitOn(const std::string& text, char separator) {
  Lines parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Field `index` (1-based) of /proc/<pid>/stat, counted as proc(5) does.
std::string statField(pid_t pid, int index) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string word;
  for (int i = 3; i <= index; ++i) rest >> word;
  return word;
}

// The soft limit on open files in /proc/<pid>/limits.
std::string openFilesLimit(pid_t pid) {
  for (const std::string& line : splitOn(readFile("/proc/" + std::to_string(pid) + "/limits"), '\n')) {
    if (line.rfind("Max open files", 0) == 0) return splitOn(line.substr(14), ' ').at(0);
  }
  return {};
}

// A root program the tool started from a hostile caller: root's ids and the
// fixed state, nothing of the caller's.
void expectCleanRootChild(const Lines& record) {
  SCOPED_TRACE(record.empty() ? std::string("no record") : record[0]);
  EXPECT_EQ(recorded(record, "uid"), Lines{"0 0 0"});
  EXPECT_EQ(recorded(record, "env"), kCleanEnvironment);
  EXPECT_EQ(recorded(record, "cwd"), Lines{"/"});
  EXPECT_EQ(recorded(record, "umask"), Lines{"0022"});
  EXPECT_EQ(recorded(record, "sigign"), Lines{kNoSignals});
  EXPECT_EQ(recorded(record, "sigblk"), Lines{kNoSignals});
  EXPECT_EQ(recorded(record, "nice"), Lines{"0"});
  ASSERT_EQ(recorded(record, "nofile").size(), 1u);
  EXPECT_EQ(recorded(record, "nofile")[0].rfind("1024 ", 0), 0u) << recorded(record, "nofile")[0];
  EXPECT_EQ(recorded(record, "cpu"), Lines{"unlimited unlimited"});
}

// "stop" run by an administrator who is not root, through the set-user-id
// tool and from a hostile process state: while it waits at the alert, the tool itself holds the fixed state; systemctl (or,
// without systemd, the redirector's bootstrap) got it too.
TEST_F(InstalledUninstaller, StopFromAHostileCallerStartsRootProgramsInACleanState) {
  for (const bool systemd : {true, false}) {
    SCOPED_TRACE(systemd ? "with systemd" : "without systemd");
    sandbox_.run([&] {
      for (const char* name : {"stop.out", "stop.err", "shims"}) fs::remove(log(name));
      installTool(true);
      fs::copy_file(STATE_RECORDER, install() + "/quorlix-redir-bs");
      if (systemd) {
        fs::create_directories("/run/systemd/system");
        sandbox_.place("/usr/bin/systemctl", STATE_RECORDER);
      }
      const std::string shims = plantShims();
      const std::string hostileFolder = sandbox_.scratch() + "/hostile";
      fs::create_directories(hostileFolder);
      ::chmod(hostileFolder.c_str(), 0777);

      Terminal terminal;
      ASSERT_GE(terminal.slave(), 0);
      Launch how;
      how.program = tool();
      how.arguments = {"stop"};
      how.environment = {"PATH=" + shims + ":/usr/bin:/bin", "SYSTEMD_PAGER=" + shims + "/pager",
                         "LD_LIBRARY_PATH=" + shims, "HOME=" + sandbox_.user(1).home, "QUORLIX_HOSTILE=1",
                         // The leak checker of a sanitizer build cannot work in a set-user-id process.
                         "ASAN_OPTIONS=detect_leaks=0"};
      how.as = sandbox_.user(0);
      how.umask = 0;
      how.folder = hostileFolder;
      how.output = log("stop.out");
      how.errors = log("stop.err");
      how.terminal = terminal.slave();
      how.prepare = hostileState;
      const pid_t uninstaller = launch(how);

      const std::string shown = terminal.waitFor("(press Return)", uninstaller);
      if (readFile(log("stop.err")).find("needs root rights") != std::string::npos) {
        sandbox_.skip("set-user-id programs do not gain rights here (no_new_privs or nosuid)");
      }
      ASSERT_NE(shown.find("Operation of Quorlix Mail has been temporarily suspended"), std::string::npos)
          << shown << readFile(log("stop.err"));

      // The tool's own root phase, seen from outside while it waits (its
      // variables are not: /proc shows the block it was started with; what
      // its children got shows them).
      const std::string proc = "/proc/" + std::to_string(uninstaller);
      EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
      EXPECT_EQ(statusField(uninstaller, "Umask"), "0022");
      EXPECT_EQ(statusField(uninstaller, "SigIgn"), kNoSignals);
      EXPECT_EQ(statusField(uninstaller, "SigBlk"), kNoSignals);
      EXPECT_EQ(statField(uninstaller, 19), "0");
      EXPECT_EQ(openFilesLimit(uninstaller), "1024");

      terminal.type("\n");
      const int status = waitExit(uninstaller);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readFile(log("stop.err"));

      const auto started = records(readFile(log("stop.out")));
      ASSERT_EQ(started.size(), systemd ? 2u : 1u) << readFile(log("stop.out"));
      if (systemd) {
        EXPECT_EQ(started[0][0], "record stop quorlix.service");
        EXPECT_EQ(started[1][0], "record start quorlix.service");
      } else {
        EXPECT_EQ(started[0][0], "record");
      }
      for (const auto& record : started) expectCleanRootChild(record);
      EXPECT_FALSE(fs::exists(log("shims"))) << readFile(log("shims"));
    });
  }
}

// "current" through the set-user-id tool with $HOME pointing at another
// user's home: the deletion run gets the caller's folder from the password
// database, runs with the caller's ids and gets the caller's environment
// back (it asks the caller on the caller's display); the other user's
// folder stays.
TEST_F(InstalledUninstaller, CurrentTakesTheCallersFolderFromThePasswordDatabase) {
  sandbox_.run([&] {
    installTool(true);
    fs::copy_file(STATE_RECORDER, install() + "/quorlix-sup-processor");
    const TestUser& caller = sandbox_.user(0);
    const TestUser& other = sandbox_.user(1);
    for (const TestUser& user : {caller, other}) {
      writeFile(user.home + "/.quorlix/AUTHkey.db", "keys", 0600);
      ASSERT_EQ(::chown((user.home + "/.quorlix").c_str(), user.uid, user.gid), 0) << std::strerror(errno);
      ASSERT_EQ(::chown((user.home + "/.quorlix/AUTHkey.db").c_str(), user.uid, user.gid), 0) << std::strerror(errno);
    }
    Launch how;
    how.program = tool();
    how.arguments = {"current"};
    how.environment = {"PATH=/usr/bin:/bin", "HOME=" + other.home, "DISPLAY=:7", "ASAN_OPTIONS=detect_leaks=0"};
    how.as = caller;
    how.output = log("current.out");
    how.errors = log("current.err");
    const int status = waitExit(launch(how), std::chrono::seconds(180));
    const std::string errors = readFile(log("current.err"));
    if (errors.find("needs root rights") != std::string::npos) {
      sandbox_.skip("set-user-id programs do not gain rights here (no_new_privs or nosuid)");
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << errors;

    const auto runs = records(readFile(log("current.out")));
    ASSERT_EQ(runs.size(), 1u) << readFile(log("current.out"));
    EXPECT_EQ(runs[0][0], "record --user-folder " + caller.home + "/.quorlix --client-folder " + install() +
                              " --system-folder " + install() + " --uid 65501 --gid 65501 --user-delete "
                              "--user-delete-currentuser");
    EXPECT_EQ(recorded(runs[0], "uid"), Lines{"65501 65501 65501"});
    const Lines environment = recorded(runs[0], "env");
    EXPECT_NE(std::find(environment.begin(), environment.end(), "DISPLAY=:7"), environment.end());
    EXPECT_FALSE(fs::exists(caller.home + "/.quorlix"));
    EXPECT_EQ(readFile(other.home + "/.quorlix/AUTHkey.db"), "keys");
  });
}

// What "all" must leave behind once it is done: none of our rules, daemons,
// unit, user data, login items or installation; ppp's own script and what
// links in the installation pointed at stay.
struct AllScene {
  Sandbox& sandbox;
  std::string install;
  std::vector<pid_t> daemons;
  std::string rulesSaved, rulesSaved6;  // as iptables-save and ip6tables-save list them

  std::string outside() const { return sandbox.scratch() + "/outside"; }

  void layOut() {
    std::error_code ignored;
    fs::remove_all(install, ignored);
    fs::create_directories(install + "/user_default");
    fs::copy_file(UNINSTALLER_PROGRAM, install + "/quorlix-uninstaller");
    // The deletion run as the user answers "remove the data" (arguments:
    // --user-folder <folder> ...).
    writeFile(install + "/quorlix-sup-processor", "#!/bin/sh\nexec /bin/rm -rf \"$2\"\n", 0755);
    writeFile(install + "/quorlix-mail", "engine", 0755);
    writeFile(install + "/user_default/AUTHkey.db", "template", 0644);
    writeFile(outside() + "/keep", "keep");
    fs::create_directory_symlink(outside(), install + "/outside-link");
    writeFile("/etc/systemd/system/quorlix.service",
              std::string("[Service]\n# ") + desktoptools::kInstalledMarker + "\n");
    writeFile("/etc/ppp/ip-up", "#!/bin/sh\n# ppp's own\n", 0755);
    // What the bootstrap keeps in /run: its lock and the root-only copies
    // of the users' redirector settings.
    writeFile("/run/quorlix/quorlix-redir-bs.lock", "", 0600);
    for (const TestUser& user : sandbox.users())
      writeFile("/run/quorlix/redir/" + std::to_string(user.uid) + ".conf", "TR_REDIRECTOR_KEY=secret\n", 0600);

    std::vector<std::pair<std::string, TestUser>> homes;
    homes.push_back({sandbox.rootHome(), TestUser{"root", 0, 0, sandbox.rootHome(), {}}});
    for (const TestUser& user : sandbox.users()) homes.push_back({user.home, user});
    for (const auto& [home, user] : homes) {
      writeFile(home + "/.quorlix/AUTHkey.db", "keys", 0600);
      writeFile(home + "/.config/autostart/other.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/true\n");
      loginitems::AutostartLoginItems store(home + "/.config/autostart");
      platformlog::MemoryLog quiet;
      desktoptools::StartupItem(store, quiet).addItem(desktoptools::installedLauncher(install));
      for (const auto& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), user.uid, user.gid), 0) << entry.path() << ": " << std::strerror(errno);
      }
    }

    // The daemons, and a controller of one user's, under their own names.
    for (const auto& [name, owner] : std::vector<std::pair<std::string, uid_t>>{
             {"quorlix-redir", 0}, {"quorlix-redir-bs", 0}, {"quorlix-controller", sandbox.user(0).uid}}) {
      const std::string program = sandbox.scratch() + "/bin/" + name;
      if (!fs::exists(program)) {
        fs::create_directories(sandbox.scratch() + "/bin");
        fs::copy_file("/bin/sleep", program);
      }
      Launch how;
      how.program = program;
      how.arguments = {"600"};
      if (owner != 0) how.as = sandbox.user(0);
      daemons.push_back(launch(how));
    }

    // Each user's redirector rules, as the redirector installs them; after
    // the first time the same rule set is restored in one command (the
    // front end takes a few dozen commands to build it).
    if (!rulesSaved.empty() && restoreRules()) return;
    const auto firewall = platformfirewall::make_netfilter_firewall();
    try {
      for (const TestUser& user : sandbox.users()) {
        firewall->add_rule(platformfirewall::opening_rule(
            desktoptools::kRedirectorRule, user.uid, static_cast<std::uint16_t>(6000 + user.uid % 100), 110));
      }
    } catch (const platformfirewall::firewall_error& error) {
      sandbox.skip(std::string("the firewall cannot take the redirector's rules here: ") + error.what());
    }
    rulesSaved = saved("iptables-save");
    rulesSaved6 = saved("ip6tables-save");
  }

  static std::string saved(const std::string& program) {
    const std::string save = frontEnd(program);
    if (save.empty()) return {};
    platformprocess::spawn_options options;
    options.capture_output = true;
    const auto listing = platformprocess::run(save, {}, options);
    return listing.success() ? listing.output : std::string();
  }

  static std::string frontEnd(const std::string& name) {
    for (const std::string folder : {"/usr/sbin/", "/sbin/"}) {
      if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
    }
    return {};
  }

  bool restoreRules() {
    const std::string file = sandbox.scratch() + "/log/rules.saved";
    for (const auto& [text, program] : {std::pair<const std::string&, const char*>{rulesSaved6, "ip6tables-restore"},
                                        {rulesSaved, "iptables-restore"}}) {
      if (text.empty()) continue;
      writeFile(file, text);
      const std::string restore = frontEnd(program);
      if (restore.empty() || !platformprocess::run(restore, {file}).success()) return false;
    }
    return rulesLeft() == 3;
  }

  // Lines of ours in the IPv6 firewall (the refusals of the users' IPv6
  // mail connections).
  static std::size_t ipv6RulesLeft() {
    std::size_t left = 0;
    std::istringstream lines(saved("ip6tables-save"));
    for (std::string line; std::getline(lines, line);) left += line.find("quorlix") != std::string::npos;
    return left;
  }

  std::size_t rulesLeft() { return platformfirewall::make_netfilter_firewall()->list_rules().size(); }

  // What of ours is still there, by name; empty once all of it is gone.
  Lines leftOver() {
    Lines left;
    if (rulesLeft() != 0) left.push_back(std::to_string(rulesLeft()) + " rules");
    if (ipv6RulesLeft() != 0) left.push_back(std::to_string(ipv6RulesLeft()) + " lines in the IPv6 firewall");
    for (const pid_t daemon : daemons) {
      if (!gone(daemon)) left.push_back("process " + statusField(daemon, "Name"));
    }
    if (fs::exists("/etc/systemd/system/quorlix.service")) left.push_back("the unit");
    if (fs::exists(fs::symlink_status("/run/quorlix"))) left.push_back("/run/quorlix");
    if (fs::exists(fs::symlink_status(install))) left.push_back(install);
    for (const TestUser& user : sandbox.users()) {
      if (fs::exists(user.home + "/.quorlix")) left.push_back(user.name + "'s user folder");
      if (fs::exists(user.home + "/.config/autostart/quorlix-launcher.desktop")) left.push_back(user.name + "'s login item");
    }
    if (fs::exists(sandbox.rootHome() + "/.config/autostart/quorlix-launcher.desktop")) left.push_back("root's login item");
    return left;
  }

  void expectOthersKept() {
    EXPECT_EQ(readFile(outside() + "/keep"), "keep");
    EXPECT_EQ(readFile("/etc/ppp/ip-up"), "#!/bin/sh\n# ppp's own\n");
    for (const TestUser& user : sandbox.users()) EXPECT_TRUE(fs::exists(user.home + "/.config/autostart/other.desktop"));
  }

  int runAll(int killAt, const std::string& name) {
    Launch how;
    how.program = install + "/quorlix-uninstaller";
    how.arguments = {"all"};
    how.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "HOME=" + sandbox.rootHome()};
    if (killAt > 0) how.environment.push_back("QUORLIX_UNINSTALLER_KILL_AT=" + std::to_string(killAt));
    how.errors = sandbox.scratch() + "/log/" + name;
    return waitExit(launch(how), std::chrono::seconds(180));
  }
};

// "all" with three users, killed at each of its steps in turn and then run
// again: as long as anything of ours is left the tool is still there, and
// the second run always finishes the job.
TEST_F(InstalledUninstaller, AllCutShortAtAnyStepIsFinishedByTheNextRun) {
  sandbox_.run([&] {
    AllScene scene{sandbox_, install(), {}, {}, {}};
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      scene.layOut();
      const int cut = scene.runAll(step, "all-" + std::to_string(step));
      if (WIFEXITED(cut)) {
        // Past the last step: the run went through.
        EXPECT_EQ(WEXITSTATUS(cut), 0) << readFile(log("all-" + std::to_string(step)));
        EXPECT_EQ(scene.leftOver(), Lines{});
        scene.expectOthersKept();
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(cut) && WTERMSIG(cut) == SIGKILL) << cut;
      if (!scene.leftOver().empty()) {
        EXPECT_TRUE(fs::exists(install() + "/quorlix-uninstaller")) << ::testing::PrintToString(scene.leftOver());
      }
      const int again = scene.runAll(0, "again-" + std::to_string(step));
      EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << readFile(log("again-" + std::to_string(step)));
      EXPECT_EQ(scene.leftOver(), Lines{});
      scene.expectOthersKept();
      if (step > 200 || ::testing::Test::HasFailure()) break;
    }
    // Login items, deletion runs, daemons, rules, files and the folder's
    // entries: each was a step.
    EXPECT_GT(step, 15);
    std::printf("\"all\" went through at its run with %d steps\n", step - 1);
  });
}

// "all" with 10,000 and 30,000 rules of others in the firewall (a third in
// each table the redirector's rules use), on a machine kept busy by eight
// processes: it ends with 0, nothing of ours is left, and the others'
// rules are as they were.
TEST_F(InstalledUninstaller, AllLeavesNothingOfOursAmongTheRulesOfOthers) {
  sandbox_.run([&] {
    AllScene scene{sandbox_, install(), {}, {}, {}};
    for (const int others : {10000, 30000}) {
      SCOPED_TRACE(std::to_string(others) + " rules of others");
      scene.layOut();
      ASSERT_TRUE(netns_sandbox::load_foreign_rules(others / 3, AllScene::frontEnd("iptables-restore")));
      const auto rules_of_others = [] {
        platformprocess::spawn_options options;
        options.capture_output = true;
        const std::string saved = platformprocess::run(AllScene::frontEnd("iptables-save"), {}, options).output;
        int n = 0;
        for (std::size_t at = saved.find("-j ACCEPT"); at != std::string::npos; at = saved.find("-j ACCEPT", at + 1)) ++n;
        return n;
      };
      const int before = rules_of_others();
      ASSERT_GE(before, others / 3 * 3);
      int status = -1;
      {
        const netns_sandbox::busy_load load(8);
        status = scene.runAll(0, "all-among-" + std::to_string(others));
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << status << readFile(log("all-among-" + std::to_string(others)));
      EXPECT_EQ(scene.leftOver(), Lines{});
      EXPECT_EQ(rules_of_others(), before) << "the others' rules are as they were";
    }
  });
}

// A user whose deletion run got no answer keeps that user's folder and the
// installation that can delete it: "all" ends with 1 and names the user,
// and the next run, with the question answered, finishes the job.
TEST_F(InstalledUninstaller, AllWithAnUnansweredDeletionKeepsWhatTheNextRunNeeds) {
  sandbox_.run([&] {
    AllScene scene{sandbox_, install(), {}, {}, {}};
    scene.layOut();
    const TestUser& unanswered = sandbox_.user(1);
    const std::string folder = unanswered.home + "/.quorlix";
    writeFile(install() + "/quorlix-sup-processor",
              "#!/bin/sh\n[ \"$2\" = \"" + folder + "\" ] && exit 255\nexec /bin/rm -rf \"$2\"\n", 0755);
    const int first = scene.runAll(0, "unanswered");
    const std::string errors = readFile(log("unanswered"));
    EXPECT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 1) << first << errors;
    EXPECT_EQ(scene.leftOver(), (Lines{install(), unanswered.name + "'s user folder"}));
    for (const char* kept : {"quorlix-uninstaller", "quorlix-sup-processor", "quorlix-mail"}) {
      EXPECT_TRUE(fs::exists(install() + "/" + kept)) << kept;
    }
    EXPECT_NE(errors.find("] User folders left in place: " + unanswered.name + " (" + folder + ")\n"),
              std::string::npos)
        << errors;

    writeFile(install() + "/quorlix-sup-processor", "#!/bin/sh\nexec /bin/rm -rf \"$2\"\n", 0755);
    const int again = scene.runAll(0, "answered");
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again << readFile(log("answered"));
    EXPECT_EQ(scene.leftOver(), Lines{});
    scene.expectOthersKept();
  });
}

// --help and --version answer; a command line that is not one known word
// logs the usage and ends with 2, and nothing is changed.
TEST_F(InstalledUninstaller, CommandLineAnswersHelpAndVersionAndChangesNothingOnAnUnknownWord) {
  sandbox_.run([&] {
    AllScene scene{sandbox_, install(), {}, {}, {}};
    scene.layOut();
    const auto run = [&](const std::vector<std::string>& arguments) {
      platformprocess::spawn_options options;
      options.capture_output = true;
      options.no_input = true;
      options.timeout = std::chrono::seconds(120);
      return platformprocess::run(install() + "/quorlix-uninstaller", arguments, options);
    };
    const auto help = run({"--help"});
    EXPECT_TRUE(help.success());
    EXPECT_EQ(help.output.rfind("quorlix-uninstaller usage:\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("\nquorlix-uninstaller --version (shows the version)\n"), std::string::npos);
    const auto version = run({"--version"});
    EXPECT_TRUE(version.success());
    EXPECT_EQ(version.output, std::string("quorlix-uninstaller ") + quorlix::build::version_text + "\n");

    for (const Lines& arguments : {Lines{"Current"}, Lines{}, Lines{"current", "all"}, Lines{"--bogus"}}) {
      const auto usage = run(arguments);
      EXPECT_TRUE(usage.exited && usage.code == 2) << usage.describe();
      EXPECT_NE(usage.output.find("] quorlix-uninstaller rollback (reverts to last version of quorlix)\n"),
                std::string::npos)
          << usage.output;
    }
    EXPECT_EQ(scene.rulesLeft(), 3u);
    // Everything, the rules' IPv6 refusals too.
    EXPECT_EQ(scene.leftOver().size(), 15u) << ::testing::PrintToString(scene.leftOver());
  });
}

// Root that may not raise hard limits (no CAP_SYS_RESOURCE, as on some
// virtual machines) cannot give the tool its fixed limits back: it says
// which limit stays instead of going on with it silently.
TEST_F(InstalledUninstaller, ALimitRootCannotRaiseBackIsLogged) {
  sandbox_.run([&] {
    installTool(true);
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) {
      sandbox_.skip("the capability bounding set cannot be changed here");
    }
    const auto runTool = [&](const std::string& word, const std::string& name) {
      Launch how;
      how.program = tool();
      how.arguments = {word};
      how.environment = {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
      how.as = sandbox_.user(0);
      how.errors = log(name);
      how.prepare = [] {
        const rlimit cpu{100, 100};
        ::setrlimit(RLIMIT_CPU, &cpu);
      };
      return waitExit(launch(how), std::chrono::seconds(60));
    };
    runTool("stop", "rights.err");
    if (readFile(log("rights.err")).find("needs root rights") != std::string::npos) {
      sandbox_.skip("set-user-id programs do not gain rights here (no_new_privs or nosuid)");
    }
    const int status = runTool("rollback", "limits.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(readFile(log("limits.err"))
                  .find("] Resource limit not restored: RLIMIT_CPU stays at 100/100 (wanted unlimited/unlimited); "
                        "the programs started with root's rights keep it\n"),
              std::string::npos)
        << readFile(log("limits.err"));
  });
}

// Under a file size limit of 0 (ulimit -f 0) the first log line to a file
// would end the tool with SIGXFSZ and no word: it goes on, ends with the
// command's status and says on standard output that its log was lost.
TEST(UninstallerUnderAFileSizeLimit, ReportsTheLostLogInsteadOfDying) {
  char pattern[] = "/tmp/qx-fsize-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string errors = folder + "/errors";
  const int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errorFile, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = 0;
    const int input = ::open("/dev/null", O_RDONLY);
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0 || input < 0 || ::dup2(input, 0) < 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(errorFile, 2) < 0) {
      ::_exit(120);
    }
    char program[] = UNINSTALLER_PROGRAM;
    char word[] = "rollback";
    char* argv[] = {program, word, nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char asan[] = "ASAN_OPTIONS=detect_leaks=0";
    char* environment[] = {path, asan, nullptr};
    ::execve(program, argv, environment);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(errorFile);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_EQ(shown,
            "quorlix-uninstaller could not write its log to standard error (File too large); the system log holds "
            "it\n");
  EXPECT_EQ(fs::file_size(errors), 0u);
  fs::remove_all(folder);
}

}  // namespace
