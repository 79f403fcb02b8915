// The service as the package installs it, under a real systemd: a
// container booted by its own systemd (booted_container.h) gets the
// product's package, an administrator and a second user whose engines run
// there, and a mail server in a network behind the container's own
// (container_site.h). Both iptables front ends, chosen with
// update-alternatives as an administrator chooses them: the service's
// programs run under the unit's real limits, systemd restarts what is
// killed from outside, keeps stopped what an administrator stopped,
// restarts on upgrade only what runs and keeps the administrator's
// disable, and the removal and the purge leave nothing. The administrator's
// guide and the manual pages are where a newcomer looks. And the package's
// programs pass Debian's hardening-check.
//
// Needs root and systemd-nspawn (systemd-container); skips with the reason
// where a container cannot boot.
#include "booted_container.h"
#include "container_site.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

const char* const kPrograms[] = {"quorlix-gui.app/Contents/MacOS/quorlix-gui",
                                 "quorlix-launcher.app/Contents/MacOS/quorlix-launcher",
                                 "quorlix-sup-processor",
                                 "quorlix-uninstaller",
                                 "quorlix-redir",
                                 "quorlix-redir-bs"};

// What changes on a machine whatever is installed (logs, dpkg's own
// records, caches, the journal, run-time state, the boot's clock files).
bool changes_anyway(const std::string& path) {
  static const char* const prefixes[] = {"var/log", "var/lib/dpkg", "var/cache", "var/lib/systemd/timers",
                                         "var/lib/systemd/random-seed", "var/lib/systemd/catalog", "run",
                                         "tmp", "var/tmp", "root", "etc/machine-id", "var/lib/dbus"};
  for (const char* prefix : prefixes) {
    const std::string p = prefix;
    if (path == p || path.rfind(p + "/", 0) == 0) return !(path == "run/quorlix" || path.rfind("run/quorlix/", 0) == 0);
  }
  return false;
}

// What the container changed of this machine's tree: its files, and its
// folders but those that are this machine's (copied up as they are, for
// a change below them).
tree_snapshot machine_changes(const booted_container& box) {
  tree_snapshot out = snapshot(box.changes(), [](const std::string& path) { return !changes_anyway(path); });
  for (auto it = out.begin(); it != out.end();) {
    struct stat changed {}, machine {};
    const bool copied_up = ::lstat((box.changes() + "/" + it->first).c_str(), &changed) == 0 &&
                           S_ISDIR(changed.st_mode) && ::lstat(("/" + it->first).c_str(), &machine) == 0 &&
                           changed.st_mode == machine.st_mode && changed.st_uid == machine.st_uid &&
                           changed.st_gid == machine.st_gid;
    it = copied_up ? out.erase(it) : std::next(it);
  }
  return out;
}

std::string difference(const tree_snapshot& before, const tree_snapshot& after) {
  std::string out;
  for (const auto& [path, state] : after)
    if (!before.count(path) || before.at(path) != state) out += "  left: " + path + " " + state + "\n";
  for (const auto& [path, state] : before)
    if (!after.count(path)) out += "  gone: " + path + " " + state + "\n";
  return out;
}

// Whether the C library's start files carry the control-flow protection
// marking, without which no program linked with them can (Debian 12's do
// not).
bool start_files_marked() {
  const auto notes = run("/usr/bin/readelf", {"-n", LC_START_FILE});
  return notes.output.find("x86 feature: IBT, SHSTK") != std::string::npos;
}

// How many functions of an ELF file begin as -fcf-protection begins them
// (endbr64), counted in its bytes.
int marked_entries(const std::string& path) {
  const std::string bytes = read_file(path);
  const std::string endbr64("\xf3\x0f\x1e\xfa", 4);
  int n = 0;
  for (auto at = bytes.find(endbr64); at != std::string::npos; at = bytes.find(endbr64, at + 4)) ++n;
  return n;
}


// The service's programs run under the unit's limits, as systemd set them.
void check_limits(const std::vector<pid_t>& programs) {
  for (const pid_t pid : programs) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << pid << "\n" << status;
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << "no system-call filter: " << pid;
  }
}

pid_t main_pid(const booted_container& box) { return std::atoi(service(box)["MainPID"].c_str()); }

class ServiceUnderSystemd : public ::testing::TestWithParam<std::string> {};

TEST_P(ServiceUnderSystemd, RunsProtectedRestartsStopsUpgradesAndGoesAsTheUnitSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to boot a container";
  const std::string front_end = GetParam();
  const std::string folder = std::string(LC_BUILD_DIR) + "/packaging/container-packages";
  make_folders(folder);
  booted_container box;
  const std::string why = box.boot("qxlc-" + front_end, {folder});
  if (!why.empty()) GTEST_SKIP() << "no container boots here: " << why;
  const product_packages packages = make_packages();
  ASSERT_EQ(packages.problem, "");

  // The administrator's choice of front end.
  for (const std::string family : {"iptables", "ip6tables"})
    in_box(box, {"/usr/bin/update-alternatives", "--set", family, "/usr/sbin/" + family + "-" + front_end});
  EXPECT_NE(box.run({"/usr/sbin/iptables", "-V"}).output.find(front_end == "nft" ? "(nf_tables)" : "(legacy)"),
            std::string::npos);

  std::vector<site_user> users(2);
  users[0] = {"qxadmin", 64301, true, 20001, nullptr, nullptr};
  users[1] = {"qxuser", 64302, false, 20002, nullptr, nullptr};
  for (site_user& u : users) ASSERT_NO_FATAL_FAILURE(add_site_user(box, u));
  const mail_server server = start_container_mail_server(box);
  ASSERT_TRUE(server.v4 && server.v6);
  for (const site_user& u : users) ASSERT_EQ(mail_greeting(box, u, kServer4).substr(0, 15), "220 real server");
  if (LC_SANITIZED) {
    // The checked build's leak check stops the world with ptrace, which
    // the unit's system-call filter refuses: every program of the service
    // would end failing its check. That one call is let through.
    make_folders(box.path("/etc/systemd/system/quorlix.service.d"));
    write_file(box.path("/etc/systemd/system/quorlix.service.d/sanitizer.conf"),
               "[Service]\nSystemCallFilter=ptrace\n");
  }
  const tree_snapshot before = machine_changes(box);

  {
    SCOPED_TRACE("first installation");
    const auto installed = in_box(box, {"/usr/bin/dpkg", "-i", packages.first});
    EXPECT_EQ(enabled(box), "enabled");
    ASSERT_TRUE(diverts(box, users)) << box.log() << installed.output;
    const int direct = server.accepted();
    for (int round = 0; round < 3; ++round)
      for (const site_user& u : users) EXPECT_TRUE(reaches_engine(mail_greeting(box, u, kServer4), u)) << u.name;
    for (const site_user& u : users) {
      EXPECT_EQ(mail_greeting(box, u, kServer6), "connect: Connection refused") << u.name << "'s IPv6 mail";
      EXPECT_TRUE(u.hijack->errors().empty()) << u.name;
    }
    EXPECT_EQ(server.accepted(), direct) << "a diverted connection reached the real server";
    // root's mail is not a user's: it reaches the server.
    for (const char* address : {kServer4, kServer6})
      EXPECT_EQ(greeting({0, address, 25, box.network(), 5s}).substr(0, 15), "220 real server") << address;
    std::vector<pid_t> programs = {box.outside(main_pid(box))};
    for (const site_user& u : users) programs.push_back(redirector_of(box, u.uid));
    check_limits(programs);
    // A newcomer finds the guide and the manual pages where Debian's
    // packages keep theirs, and man reads the pages without a warning.
    EXPECT_EQ(box.run({"/bin/ls", "/usr/share/doc/quorlix-desktop"}).output,
              "administration.md.gz\nchangelog.gz\ncopyright\nfailing-mail.md.gz\n");
    EXPECT_EQ(box.run({"/bin/zcat", "/usr/share/doc/quorlix-desktop/administration.md.gz"}).output.rfind("# ", 0), 0u);
    for (const auto& [page, option] : {std::pair{"quorlix-redir-bs", "--refuse-served"}, {"quorlix-redir", "-r"}}) {
      EXPECT_EQ(box.run({"/usr/bin/man", "-w", page}).output, std::string("/usr/share/man/man8/") + page + ".8.gz\n");
      const auto shown = box.run({"/usr/bin/man", "--warnings", "-P", "/bin/cat", page});
      EXPECT_TRUE(shown.success()) << page << ": " << shown.describe() << "\n" << shown.output;
      EXPECT_NE(shown.output.find(std::string("\n       ") + option), std::string::npos) << shown.output;
      EXPECT_EQ(shown.output.find("warning"), std::string::npos) << shown.output;
    }
  }

  // Killed from outside, the bootstrap is back after RestartSec, and the
  // redirectors after their bootstrap's pause; meanwhile the users' new
  // mail waits and then reaches their engines, never the server.
  const std::string restart = service(box)["RestartUSec"];
  ASSERT_TRUE(restart.size() > 1 && restart.back() == 's') << "RestartSec in whole seconds: " << restart;
  const long restart_usec = std::atol(restart.c_str()) * 1000000;
  const struct {
    const char* what;
    int bootstrap;       // its signal; 0: not killed
    int redirectors[2];  // each user's redirector's signal; 0: not killed
  } kills[] = {{"the bootstrap, SIGTERM", SIGTERM, {0, 0}},
               {"the bootstrap, SIGKILL", SIGKILL, {0, 0}},
               {"the redirectors, SIGTERM and SIGKILL", 0, {SIGTERM, SIGKILL}}};
  for (const auto& k : kills) {
    SCOPED_TRACE(k.what);
    auto before_kill = service(box);
    const pid_t old_main = main_pid(box);
    pid_t old[2];
    for (int i = 0; i < 2; ++i) ASSERT_GT(old[i] = redirector_of(box, users[i].uid), 0) << box.log();
    const int direct = server.accepted();
    if (k.bootstrap != 0) {
      ASSERT_EQ(::kill(box.outside(old_main), k.bootstrap), 0) << std::strerror(errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (k.redirectors[i] != 0) {
        ASSERT_EQ(::kill(old[i], k.redirectors[i]), 0) << std::strerror(errno);
      }
    }
    const auto replaced = [&](int i) {
      const pid_t now = redirector_of(box, users[i].uid);
      return now != old[i] && (now != 0 || k.bootstrap == 0);
    };
    // Gone: systemd waits to restart the bootstrap (its exit's time is
    // known only until then), or the redirectors have ended.
    std::string exited_at;
    ASSERT_TRUE(wait_until(
        [&] {
          if (k.bootstrap == 0) return redirector_of(box, users[0].uid) != old[0] && redirector_of(box, users[1].uid) != old[1];
          auto now = service(box);
          if (now["SubState"] == "auto-restart") exited_at = now["ExecMainExitTimestampMonotonic"];
          const pid_t main = main_pid(box);
          return !exited_at.empty() || (main != 0 && main != old_main);
        },
        60s))
        << box.log();
    std::vector<std::future<std::string>> waiting;
    for (const site_user& u : users)
      waiting.push_back(std::async(std::launch::async, [&] { return mail_greeting(box, u, kServer4, 90s); }));
    ASSERT_TRUE(wait_until(
        [&] {
          for (int i = 0; i < 2; ++i)
            if (redirector_of(box, users[i].uid) == 0 || !replaced(i)) return false;
          return service(box)["ActiveState"] == "active";
        },
        90s))
        << box.log();
    auto after = service(box);
    if (k.bootstrap != 0) {
      EXPECT_NE(main_pid(box), old_main);
      EXPECT_EQ(std::atol(after["NRestarts"].c_str()), std::atol(before_kill["NRestarts"].c_str()) + 1);
      // systemd's own clock: a restart that waited for anything but
      // RestartSec shows here.
      const long gap = std::atol(after["ExecMainStartTimestampMonotonic"].c_str()) - std::atol(exited_at.c_str());
      EXPECT_FALSE(exited_at.empty()) << "the restart was not seen waiting";
      EXPECT_GE(gap, restart_usec);
      EXPECT_LT(gap, restart_usec + 10000000);
    } else {
      EXPECT_EQ(main_pid(box), old_main) << "the bootstrap was restarted for its redirectors";
    }
    for (std::size_t i = 0; i < users.size(); ++i) {
      const std::string waited = waiting[i].get();
      EXPECT_TRUE(reaches_engine(waited, users[i])) << users[i].name << ": " << waited << "\n" << box.log();
    }
    EXPECT_EQ(server.accepted(), direct) << "mail went out unprotected";
  }

  {
    SCOPED_TRACE("the administrator's stop");
    in_box(box, {"/usr/bin/systemctl", "stop", "quorlix.service"});
    auto stopped = service(box);
    EXPECT_EQ(stopped["ActiveState"], "inactive") << box.log();
    EXPECT_TRUE(container_processes(box, "quorlix-redir").empty());
    EXPECT_TRUE(container_processes(box, "quorlix-redir-bs").empty());
    EXPECT_NE(rules_of_ours(box), "") << "the stop took the users' rules";
    // Longer than RestartSec: a restart would divert the waiting
    // connection; a stopped service lets it wait, and never go out.
    const int direct = server.accepted();
    const std::string waited = mail_greeting(box, users[1], kServer4, std::chrono::seconds(2 * restart_usec / 1000000 + 2));
    EXPECT_EQ(waited.rfind("connect: ", 0), 0u) << waited;
    EXPECT_EQ(server.accepted(), direct);
    EXPECT_EQ(service(box)["ActiveState"], "inactive");
    EXPECT_EQ(service(box)["NRestarts"], stopped["NRestarts"]);
  }
  {
    SCOPED_TRACE("an upgrade while stopped");
    in_box(box, {"/usr/bin/dpkg", "-i", packages.upgrades[0]});
    EXPECT_EQ(service(box)["ActiveState"], "inactive");
    EXPECT_EQ(enabled(box), "enabled");
  }
  {
    SCOPED_TRACE("an upgrade of a disabled unit that runs");
    in_box(box, {"/usr/bin/systemctl", "start", "quorlix.service"});
    in_box(box, {"/usr/bin/systemctl", "disable", "quorlix.service"});
    ASSERT_TRUE(diverts(box, users)) << box.log();
    const pid_t old_main = main_pid(box);
    in_box(box, {"/usr/bin/dpkg", "-i", packages.upgrades[1]});
    EXPECT_TRUE(wait_until([&] { return main_pid(box) != old_main && main_pid(box) != 0; }, 60s))
        << "not restarted\n" << box.log();
    EXPECT_EQ(enabled(box), "disabled");
    EXPECT_TRUE(diverts(box, users)) << box.log();
  }
  const std::string journal = box.run({"/usr/bin/journalctl", "--no-pager", "-u", "quorlix.service"}).output;
  for (const char* report : {"runtime error:", "Sanitizer"})
    EXPECT_EQ(journal.find(report), std::string::npos) << "a fault report of the service's programs:\n" << journal;
  {
    SCOPED_TRACE("removal");
    in_box(box, {"/usr/bin/dpkg", "--remove", "quorlix-desktop"});
    EXPECT_TRUE(container_processes(box, "quorlix-redir").empty());
    EXPECT_TRUE(container_processes(box, "quorlix-redir-bs").empty());
    EXPECT_EQ(rules_of_ours(box), "");
    for (const site_user& u : users)
      for (const char* address : {kServer4, kServer6})
        EXPECT_EQ(mail_greeting(box, u, address).substr(0, 15), "220 real server") << u.name << " " << address;
    EXPECT_EQ(service(box)["LoadState"], "not-found");
    EXPECT_FALSE(exists(box.path(quorlix::build::install_folder)));
    EXPECT_FALSE(exists(box.path("/run/quorlix")));
  }
  {
    SCOPED_TRACE("purge");
    in_box(box, {"/usr/bin/dpkg", "--purge", "quorlix-desktop"});
    EXPECT_EQ(difference(before, machine_changes(box)), "");
    EXPECT_EQ(box.run({"/usr/bin/systemctl", "list-unit-files", "quorlix*", "--no-legend"}).output, "");
  }
}

// Debian's hardening-check on the six programs as the package installs
// them: every check it makes, but the fortification of a build that leaves
// it out (the sanitizer builds) and, where the C library's start files
// cannot carry it, the program's control-flow marking, for which the
// code's own marking is counted instead.
TEST(LifeCycle, ThePackagesProgramsPassDebiansHardeningCheck) {
  if (!exists("/usr/bin/hardening-check")) GTEST_SKIP() << "hardening-check (devscripts) is not installed";
  const product_packages packages = make_packages();
  ASSERT_EQ(packages.problem, "");
  const std::string unpacked = packages.folder + "/unpacked";
  ASSERT_TRUE(run("/bin/rm", {"-rf", unpacked}).success());
  const auto extracted = run("/usr/bin/dpkg-deb", {"-x", packages.first, unpacked});
  ASSERT_TRUE(extracted.success()) << extracted.describe() << "\n" << extracted.output;
  std::vector<std::string> arguments;
  if (!LC_FORTIFIED) arguments.push_back("--nofortify");
  const bool markable = start_files_marked();
  if (!markable) arguments.push_back("--nocfprotection");
  for (const char* program : kPrograms)
    arguments.push_back(unpacked + quorlix::build::install_folder + "/" + program);
  const auto checked = run("/usr/bin/hardening-check", arguments, 600s);
  EXPECT_TRUE(checked.success()) << checked.describe() << "\n" << checked.output;
  if (!markable) {
    for (const char* program : kPrograms) {
      EXPECT_GT(marked_entries(unpacked + quorlix::build::install_folder + "/" + program), 100)
          << program << " was built without -fcf-protection";
    }
  }
  run("/bin/rm", {"-rf", unpacked});
}

// A test killed while its container runs leaves nothing running: the
// container's processes end with it, and what it left on disk goes when
// the next container is made.
TEST(LifeCycle, AContainerEndsWithTheTestThatBootedIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to boot a container";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::fflush(nullptr);
  const pid_t test = ::fork();
  if (test == 0) {
    ::close(report[0]);
    booted_container box;
    const std::string why = box.boot("qxlc-killed", {});
    const std::string told =
        (why.empty() ? std::to_string(box.outside(1)) + " " + box.scratch() : "! " + why) + "\n";
    if (::write(report[1], told.data(), told.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string told;
  char buffer[4096];
  ssize_t n;
  while (told.find('\n') == std::string::npos && (n = ::read(report[0], buffer, sizeof buffer)) > 0)
    told.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  if (told.rfind("! ", 0) == 0) GTEST_SKIP() << "no container boots here: " << told.substr(2);
  std::istringstream words(told);
  pid_t init = 0;
  std::string scratch;
  ASSERT_TRUE(words >> init >> scratch) << told;
  EXPECT_TRUE(wait_until([&] { return !exists("/proc/" + std::to_string(init)); }, 60s))
      << "the container's systemd outlived its test";
  EXPECT_TRUE(exists(scratch + ".lock"));
  remove_killed_containers();
  EXPECT_FALSE(exists(scratch)) << "left behind";
  EXPECT_FALSE(exists(scratch + ".lock")) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, ServiceUnderSystemd, ::testing::Values("nft", "legacy"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
