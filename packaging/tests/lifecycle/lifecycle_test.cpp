// The product through its whole life, as its users live with it: installed
// by the install step into a sandbox, started by an administrator's
// launcher, updated by a signed package, diverting a mail connection
// through the redirector the unit starts, and removed by the uninstaller;
// and the same for a user without administrative rights, who is refused.
//
// The sandbox: a child that is process 1 of new PID, mount and network
// namespaces (everything it starts ends with it), with /proc of its own,
// overlays over /etc and the top folders of the installation and the
// prefix (so the install step and the test users change nothing outside),
// and /home and /run on tmpfs. The doubles in testing/ stand in for the
// engine (quorlix-mail), the message program (quorlix-msg) and the
// controller (quorlix-ctl): the install folder gets small scripts under
// those names that run the doubles kept in a scratch folder, where they
// record their calls.
//
// Runs held at one of their calls and power cuts are in
// held_lifecycle_test.cpp.
//
// Needs root and namespaces; the redirector step also needs iptables and
// NFQUEUE. Skips with the reason otherwise.
#include "in_sandbox.h"
#include "lifecycle_support.h"

#include <netns_sandbox/crowded_firewall.h>

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

TEST(LifeCycle, AnAdministratorInstallsUsesUpdatesDivertsAndRemovesTheProduct) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64201, true);
    const account other = box.add_user("qxother", 64202, false);
    box.install();
    box.check_installed_layout();

    // First login: the launcher prepares the user folder, the processor
    // checks the installation and the engine starts.
    box.start_controller(admin);
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(admin);
    box.check_user_folder(admin);
    const std::string log = read_file(admin.home + "/.quorlix/quorlix-sup.log");
    EXPECT_NE(log.find("check quorlix client installation PASSED"), std::string::npos) << log;
    EXPECT_NE(log.find("check quorlix system installation PASSED"), std::string::npos) << log;

    // The configuration program connects to the engine and shows its
    // window; it ends in order on SIGTERM.
    run_configuration_program(box, admin);

    // An update: placed by root, applied at the next engine start.
    const tree_snapshot home_of_other = snapshot(other.home);
    const std::string next = make_next_version(box);
    place_update(box, next);
    box.restart_engine();
    ASSERT_TRUE(box.wait_for_engine_runs(2)) << box.describe_user(admin);
    EXPECT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    EXPECT_TRUE(box.updates_folder_empty());
    box.check_only_root_writes();
    EXPECT_TRUE(box.wait_for_launcher_of(admin)) << "the apply run did not start the launcher again";

    // The redirector the unit starts diverts the administrator's mail.
    divert_mail_connection(box, admin);

    // "current" removes the user's own things only; "all" the rest.
    const tree_snapshot before_current = box.installed_tree();
    box.uninstall_current(admin);
    EXPECT_FALSE(exists(admin.home + "/.quorlix"));
    EXPECT_FALSE(exists(admin.home + "/.config/autostart/quorlix-launcher.desktop"));
    EXPECT_EQ(box.installed_tree(), before_current) << "current changed the installation";
    EXPECT_EQ(snapshot(other.home), home_of_other);

    const tree_snapshot etc_before = box.etc_tree();
    box.uninstall_all();
    EXPECT_FALSE(exists(box.install_folder()));
    EXPECT_FALSE(exists(quorlix::build::systemd_unit_file));
    EXPECT_EQ(box.etc_tree(), etc_before) << "all changed the administrator's folder";
    EXPECT_EQ(snapshot(other.home), home_of_other);
    EXPECT_FALSE(exists("/run/quorlix")) << "the bootstrap's lock or the copies of the users' settings stayed";
  });
}

// How many rules of others (netns_sandbox::foreign_rules) the firewall holds.
int others_rules() {
  std::istringstream lines(run("/usr/sbin/iptables-save", {}).output);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find("-j ACCEPT") != std::string::npos;
  return n;
}

// The lines of an iptables-save listing that are ours (any user's).
std::string our_rule_lines(const std::string& saved) {
  std::string out;
  std::istringstream lines(saved);
  for (std::string line; std::getline(lines, line);)
    if (line.find("quorlix") != std::string::npos) out += line + "\n";
  return out;
}

// The firewall rules of quorlix-redir (of any user) as iptables-save and
// ip6tables-save list them (the IPv6 side refuses a served user's IPv6
// mail connections).
std::string our_rules() {
  std::string out;
  for (const char* save : {"/usr/sbin/iptables-save", "/usr/sbin/ip6tables-save"})
    if (::access(save, X_OK) == 0) out += our_rule_lines(run(save, {}).output);
  return out;
}

// Two users log in at once on a fresh installation: each launcher gives its
// user's engine ports of that user's own, so that both engines listen and
// each user's mail connection reaches that user's engine through the
// redirector the unit starts. The package's removal scripts then stop the
// daemons and leave nothing of ours in /run, and nothing of ours in the
// firewall however much else it holds (30,000 rules of others, a third in
// each table ours use) on a machine kept busy by eight processes: the
// prerm ends with status 0, the others' rules are as they were and the
// users reach their servers directly.
TEST(LifeCycle, TwoUsersLoggedInAtOnceFromTheTemplateAreBothProtected) {
  in_sandbox([](sandbox& box) {
    const account ann = box.add_user("qxann", 64221, false);
    const account bob = box.add_user("qxbob", 64222, false);
    box.install();
    box.start_launcher(ann);
    box.start_launcher(bob);
    ASSERT_TRUE(box.wait_for_engine_runs(2)) << box.describe_user(ann) << box.describe_user(bob);
    box.check_user_folder(ann);
    box.check_user_folder(bob);
    const int ann_port = sandbox::engine_port(ann), bob_port = sandbox::engine_port(bob);
    EXPECT_NE(ann_port, bob_port);
    for (const account& a : {ann, bob}) {
      EXPECT_NE(read_file(box.scratch() + "/" + a.name + ".out")
                    .find("quorlix.conf held the template's engine ports, which every user shares: "
                          "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887 -> 127.0.0.1:" + std::to_string(sandbox::engine_port(a))),
                std::string::npos)
          << box.describe_user(a);
    }
    if (!has_netfilter()) {
      skipped_step() = "the redirector step: no iptables or no NFQUEUE in this kernel";
      return;
    }
    const std::unique_ptr<netns_sandbox::greeter> server = start_mail_server();
    ASSERT_TRUE(server);

    // Each engine as it makes itself at its first start: its hijack port on
    // the port the launcher gave it and a mail port (the user's own
    // sockets), and its redirector key in the user's file.
    struct engine {
      std::unique_ptr<engine_double::HijackDouble> hijack;
      std::unique_ptr<netns_sandbox::greeter> mail;
    };
    std::map<std::string, engine> engines;
    for (const account& a : {ann, bob}) {
      const std::string key = "lifecycle-key-of-" + a.name;  // at most 32 characters
      engine& e = engines[a.name];
      ::syscall(SYS_setfsuid, a.uid);
      try {
        e.hijack = std::make_unique<engine_double::HijackDouble>(key, static_cast<std::uint16_t>(sandbox::engine_port(a)));
      } catch (const std::exception& error) {
        ADD_FAILURE() << a.name << "'s engine cannot listen on its port: " << error.what();
      }
      e.mail = std::make_unique<netns_sandbox::greeter>(netns_sandbox::listen_tcp(0x7f000001, 0), "220 engine of " + a.name);
      ::syscall(SYS_setfsuid, 0);
      ASSERT_TRUE(e.hijack);
      e.hijack->setDefaultReply(std::to_string(e.mail->port()));
      const std::string config = a.home + "/.quorlix/quorlix.conf";
      write_file(config, "TR_REDIRECTOR_KEY=" + key + "\n" + read_file(config), 0600);
      ASSERT_EQ(::chown(config.c_str(), a.uid, a.gid), 0) << config << ": " << std::strerror(errno);
    }

    reaped_child bootstrap = start_bootstrap(box);
    for (const account& a : {ann, bob}) {
      const bool diverted = wait_until(
          [&] { return greeting_as(a.uid, kMailServer, 25).rfind("220 engine of " + a.name, 0) == 0; }, 30s);
      EXPECT_TRUE(diverted) << a.name << "\n--- bootstrap:\n" << read_file(box.scratch() + "/bootstrap.out");
    }
    // Once both are diverted (until then they reach the server directly):
    // each user's connections reach that user's engine, and only that one.
    const int direct = server->accepted();
    for (int round = 0; round < 3; ++round)
      for (const account& a : {ann, bob})
        EXPECT_EQ(greeting_as(a.uid, kMailServer, 25).substr(0, 14 + a.name.size()), "220 engine of " + a.name);
    for (const account& a : {ann, bob}) {
      const engine& e = engines[a.name];
      EXPECT_GE(e.hijack->requests().size(), 3u) << a.name;
      EXPECT_TRUE(e.hijack->errors().empty()) << a.name;
    }
    EXPECT_EQ(server->accepted(), direct) << "a diverted connection reached the real server";

    // The package goes: its scripts stop the daemons, and nothing of ours
    // stays in /run (the bootstrap's lock, the copies with the users' keys).
    ASSERT_TRUE(exists("/run/quorlix"));
    ASSERT_TRUE(netns_sandbox::load_foreign_rules(10000));
    const int others = others_rules();
    ASSERT_NE(our_rule_lines(run("/usr/sbin/iptables-save", {}).output), "");
    {
      const netns_sandbox::busy_load load(8);
      for (const char* script : {"prerm", "postrm"}) {
        // Above the prerm's own bound: the script ends itself.
        const auto status = package_script(script, {"remove"}, "", 700s);
        EXPECT_TRUE(status.success()) << script << ": " << status.describe() << "\n" << status.output;
      }
    }
    // Nothing of ours in either firewall (the IPv6 one holds the refusals).
    const std::string left = our_rules();
    EXPECT_EQ(left, "") << "rules of ours stayed";
    EXPECT_EQ(others_rules(), others) << "the others' rules are as they were";
    const auto ended = bootstrap.wait(30s);
    EXPECT_TRUE(ended.success()) << ended.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");
    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir").empty());
    EXPECT_FALSE(exists("/run/quorlix"));
    for (const account& a : {ann, bob})
      EXPECT_EQ(greeting_as(a.uid, kMailServer, 25).substr(0, 15), "220 real server") << a.name;
  });
}

// `program` run by `a` in a session of its own whose controlling terminal is
// `terminal` (the alert of "stop" asks there); its output and errors go to
// the file `output`.
pid_t start_on_terminal(const account& a, const std::string& program, const std::vector<std::string>& arguments,
                        int terminal, const std::string& output_file) {
  const int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> environment = user_environment(a);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv, envp;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const int input = ::open("/dev/null", O_RDONLY);
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || input < 0 || ::dup2(input, 0) < 0 ||
        ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 || ::chdir(a.home.c_str()) != 0 ||
        ::setgroups(a.groups.size(), a.groups.data()) != 0 || ::setgid(a.gid) != 0 || ::setuid(a.uid) != 0)
      ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output);
  return child;
}

// Everything the terminal's other end shows until `text` appears or
// `process` ends (two minutes at most).
std::string read_terminal_until(int master, const std::string& text, pid_t process) {
  std::string shown;
  wait_until(
      [&] {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0) {
          char buffer[512];
          const ssize_t n = ::read(master, buffer, sizeof buffer);
          if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
        }
        siginfo_t ended{};
        return shown.find(text) != std::string::npos ||
               ::waitid(P_PID, static_cast<id_t>(process), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0;
      },
      120s);
  return shown;
}

// Where systemd does not run, an administrator (no root, in the
// administrators' group) stops the redirectors with the set-user-id
// uninstaller and starts them again at its alert. While the product stands
// stopped no daemon runs and no rule of ours is left, nothing failed on the
// way (the daemons keep their rules as they end; the tool removes them once
// the daemons are gone, however many rules others have: 30,000 here, a
// third in each table ours use, on a machine kept busy by eight processes;
// theirs stay as they were), and the restart brings the user's
// redirector back. An ordinary user, who gets the same set-user-id tool on
// a terminal, is refused before anything stops.
TEST(LifeCycle, OnlyAnAdministratorStopsAndRestartsTheRedirectorsWhereSystemdDoesNotRun) {
  if (!has_netfilter()) GTEST_SKIP() << "no iptables or no NFQUEUE in this kernel: the redirectors cannot run";
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxstop", 64231, true);
    const account ordinary = box.add_user("qxplain", 64232, false);
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    box.start_launcher(admin);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(admin);
    const std::string chain = "quorlix-1-" + std::to_string(admin.uid) + "-o";
    reaped_child bootstrap = start_bootstrap(box);
    ASSERT_TRUE(wait_until([&] { return our_rules().find(chain) != std::string::npos; }, 60s))
        << read_file(box.scratch() + "/bootstrap.out");

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);

    const std::string refused_output = box.scratch() + "/refused.out";
    const pid_t refused =
        start_on_terminal(ordinary, box.install_folder() + "/quorlix-uninstaller", {"stop"}, terminal, refused_output);
    const auto refusal = sandbox::wait_child(refused, 60s);
    const std::string refusal_log = read_file(refused_output);
    EXPECT_TRUE(refusal.exited && refusal.code == 1) << refusal.describe() << "\n" << refusal_log;
    EXPECT_NE(refusal_log.find("quorlix-uninstaller stop stops the protection of every user and may only be run by "
                               "root or a member of the group " +
                               std::string(quorlix::build::admin_group) + ". Nothing was stopped."),
              std::string::npos)
        << refusal_log;
    EXPECT_EQ(platformprocess::find_by_name("quorlix-redir-bs", uid_t{0}).size(), 1u);
    EXPECT_FALSE(platformprocess::find_by_name("quorlix-redir", uid_t{0}).empty());
    EXPECT_NE(our_rules().find(chain), std::string::npos) << "the refused stop took the rules away";

    ASSERT_TRUE(netns_sandbox::load_foreign_rules(10000));
    const int others = others_rules();
    const std::string tool_output = box.scratch() + "/stop.out";
    std::string shown;
    pid_t tool = 0;
    {
      const netns_sandbox::busy_load load(8);
      tool = start_on_terminal(admin, box.install_folder() + "/quorlix-uninstaller", {"stop"}, terminal, tool_output);
      shown = read_terminal_until(master, "(press Return)", tool);
    }
    ASSERT_NE(shown.find("Operation of Quorlix Mail has been temporarily suspended"), std::string::npos)
        << shown << read_file(tool_output);

    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir").empty());
    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir-bs").empty());
    EXPECT_EQ(our_rules(), "");
    EXPECT_EQ(others_rules(), others) << "the others' rules are as they were";
    const auto ended = bootstrap.wait(30s);
    EXPECT_TRUE(ended.success()) << ended.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");

    const std::string written = "\n";
    ASSERT_EQ(::write(master, written.data(), written.size()), 1);
    const auto status = sandbox::wait_child(tool, 60s);
    const std::string log = read_file(tool_output);
    EXPECT_TRUE(status.success()) << status.describe() << "\n" << log;
    EXPECT_EQ(log.find("Could not"), std::string::npos) << log;
    EXPECT_EQ(log.find(" failed"), std::string::npos) << log;
    EXPECT_TRUE(wait_until([&] { return our_rules().find(chain) != std::string::npos; }, 60s))
        << "the restarted bootstrap did not divert the user again\n" << log;
    ::close(terminal);
    ::close(master);
  });
}

// The package's removal where the firewall will not let go of our rules
// (quorlix-redir --remove-all-rules fails at every try): the prerm tries
// again until its bound (10 minutes, passed quickly here by a clock that
// runs fast), then fails, saying plainly that the rules are still there,
// the command that removes them and the variable that lets the removal go
// on without; the package, and with it that command, stays. With that
// variable the prerm goes on at once, keeping the rules, and says what is
// then to be done.
TEST(LifeCycle, APrermThatCannotRemoveTheRulesSaysSoAndKeepsThePackage) {
  in_sandbox([](sandbox& box) {
    box.install();
    const std::string redir = box.install_folder() + "/quorlix-redir";
    const std::string tries = box.scratch() + "/tries";
    write_file(redir,
               "#!/bin/sh\necho try >> " + tries +
                   "\necho 'Cannot remove the firewall rules of quorlix-redir: nf_tables did not answer in time' >&2\n"
                   "exit 1\n",
               0755);
    // A clock 150 seconds on at every look, and pauses that take none.
    const std::string bin = box.scratch() + "/fast-clock";
    ::mkdir(bin.c_str(), 0755);
    const std::string now = box.scratch() + "/now";
    write_file(bin + "/date",
               "#!/bin/sh\nn=$(cat " + now + " 2>/dev/null || echo 1000000)\necho $((n + 150)) > " + now +
                   "\necho $n\n",
               0755);
    write_file(bin + "/sleep", "#!/bin/sh\nexit 0\n", 0755);
    const auto status = run("/usr/bin/env", {"PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin", "/bin/sh",
                                             std::string(LC_BUILD_DIR) + "/packaging/debian/prerm", "remove"});
    EXPECT_TRUE(status.exited && status.code == 1) << status.describe() << "\n" << status.output;
    EXPECT_NE(status.output.find("the firewall rules of quorlix-redir are still in place after 10 minutes of trying"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("Remove the rules with: " + redir + " --remove-all-rules"), std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("QUORLIX_KEEP_RULES=yes apt remove quorlix-desktop"), std::string::npos)
        << status.output;
    const std::string tried = read_file(tries);
    EXPECT_GE(std::count(tried.begin(), tried.end(), '\n'), 2) << "tried again";
    EXPECT_TRUE(exists(redir)) << "the command stays";

    ::unlink(tries.c_str());
    const auto kept = package_script("prerm", {"remove"}, bin + ":", 60s, {"QUORLIX_KEEP_RULES=yes"});
    EXPECT_TRUE(kept.success()) << kept.describe() << "\n" << kept.output;
    EXPECT_NE(kept.output.find("the firewall rules of quorlix-redir stay"), std::string::npos) << kept.output;
    EXPECT_NE(kept.output.find("run " + redir + " --remove-all-rules"), std::string::npos) << kept.output;
    EXPECT_FALSE(exists(tries)) << "the rules were tried all the same";
  });
}

// Where systemd does not run, the package's configuration after an upgrade
// replaces a running bootstrap of the old version with the new one (as the
// unit's restart does under systemd), unless the local policy (policy-rc.d)
// forbids it; on a fresh installation it starts nothing and tells the
// administrator how to.
TEST(LifeCycle, AnUpgradeWhereSystemdDoesNotRunRestartsARunningBootstrap) {
  in_sandbox([](sandbox& box) {
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    const std::string program = box.install_folder() + "/quorlix-redir-bs";
    // A container's policy-rc.d forbids starting services; an
    // administrator's machine has none.
    ::unlink("/usr/sbin/policy-rc.d");

    const auto fresh = package_script("postinst", {"configure"});
    EXPECT_TRUE(fresh.success()) << fresh.describe() << "\n" << fresh.output;
    EXPECT_NE(fresh.output.find("systemd is not running: start the redirectors with " + program), std::string::npos)
        << fresh.output;
    EXPECT_EQ(only_process_of("quorlix-redir-bs"), 0);

    // The old version runs; the upgrade puts a new file in its place, as
    // dpkg does (written beside it and renamed over it).
    reaped_child old = start_bootstrap(box);
    ASSERT_TRUE(wait_until([&] { return exists("/run/quorlix/quorlix-redir-bs.lock"); }, 30s))
        << read_file(box.scratch() + "/bootstrap.out");
    EXPECT_TRUE(run("/bin/cp", {"-p", program, program + ".dpkg-new"}).success());
    ASSERT_EQ(::rename((program + ".dpkg-new").c_str(), program.c_str()), 0);

    write_file("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n", 0755);
    const auto forbidden = package_script("postinst", {"configure", "100"});
    EXPECT_TRUE(forbidden.success()) << forbidden.describe() << "\n" << forbidden.output;
    EXPECT_NE(forbidden.output.find("policy-rc.d forbids restarting quorlix-redir-bs"), std::string::npos)
        << forbidden.output;
    EXPECT_EQ(only_process_of("quorlix-redir-bs"), old.pid()) << "the policy was not followed";
    ::unlink("/usr/sbin/policy-rc.d");

    const auto upgrade = package_script("postinst", {"configure", "100"});
    EXPECT_TRUE(upgrade.success()) << upgrade.describe() << "\n" << upgrade.output;
    EXPECT_EQ(upgrade.output.find("systemd is not running"), std::string::npos) << upgrade.output;
    const auto ended = old.wait(30s);
    EXPECT_TRUE(ended.success()) << "the old bootstrap: " << ended.describe() << "\n"
                                 << read_file(box.scratch() + "/bootstrap.out");
    pid_t now = 0;
    EXPECT_TRUE(wait_until([&] { return (now = only_process_of("quorlix-redir-bs")) != 0; }, 30s))
        << "no bootstrap runs after the upgrade\n" << upgrade.output;
    if (now != 0) {
      std::error_code error;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(now) + "/exe", error), program)
          << "the bootstrap that runs is not the installed one";
    }
  });
}

// What in /etc names the product (the unit's enable links), one path a
// line.
std::string etc_naming_the_product(sandbox& box) {
  std::string found;
  for (const auto& [path, state] : box.etc_tree())
    if (path.find("quorlix") != std::string::npos || state.find("quorlix") != std::string::npos) found += path + "\n";
  return found;
}

constexpr char kEnableLink[] = "systemd/system/multi-user.target.wants/quorlix.service";

// Where systemd is installed but does not run (a container, another init),
// the package still enables the unit; "all" takes the unit away and must
// take its enable links with it: nothing in /etc names the product after.
TEST(LifeCycle, AllWhereSystemdIsInstalledButNotRunningLeavesNoLinkToTheUnit) {
  if (!exists("/usr/bin/systemctl") && !exists("/bin/systemctl"))
    GTEST_SKIP() << "systemctl is not installed: the package enables no unit";
  in_sandbox([](sandbox& box) {
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    const auto configured = package_script("postinst", {"configure"});
    EXPECT_TRUE(configured.success()) << configured.describe() << "\n" << configured.output;
    ASSERT_NE(etc_naming_the_product(box).find(kEnableLink), std::string::npos)
        << "the package did not enable the unit\n" << etc_naming_the_product(box) << configured.output;

    box.uninstall_all();
    EXPECT_EQ(etc_naming_the_product(box), "") << "left in /etc after \"all\"";
  });
}

// The package enables the unit on its first installation only: an upgrade
// keeps it enabled, or disabled when the administrator disabled it, and
// neither it nor the removal touches anything else in /etc. A purge forgets
// the choice, so the next installation enables the unit again. An upgrade
// of a version that had the unit in /etc leaves it enabled at its new
// place. (Without a running systemd, as here, the links are all there is
// to it.)
TEST(LifeCycle, ThePackageEnablesTheUnitOnItsFirstInstallationOnly) {
  if (!exists("/usr/bin/deb-systemd-helper") || !exists("/usr/bin/systemctl"))
    GTEST_SKIP() << "deb-systemd-helper or systemctl is not installed: the package enables no unit";
  in_sandbox([](sandbox& box) {
    box.install();
    ASSERT_FALSE(exists("/run/systemd/system"));
    const tree_snapshot etc_before = box.etc_tree();
    // An earlier version had the unit in /etc/systemd/system, enabled
    // there; dpkg has removed it by the time the new version's postinst
    // runs, and left the link.
    const std::string old_link = std::string("/etc/") + kEnableLink;
    ASSERT_EQ(::symlink("/etc/systemd/system/quorlix.service", old_link.c_str()), 0) << std::strerror(errno);
    const struct step {
      const char* what;
      std::string script;
      std::vector<std::string> arguments;
      bool enabled_after;
    } steps[] = {
        {"upgrade of a version with the unit in /etc", "postinst", {"configure", "99"}, true},
        {"upgrade of an enabled unit", "postinst", {"configure", "100"}, true},
        {"administrator's disable", "/usr/bin/systemctl", {"disable", "quorlix.service"}, false},
        {"upgrade of a disabled unit", "postinst", {"configure", "100"}, false},
        {"removal", "prerm", {"remove"}, false},
        {"removal", "postrm", {"remove"}, false},
        {"installation after the removal", "postinst", {"configure", "100"}, false},
        {"purge", "postrm", {"purge"}, false},
        {"installation after the purge", "postinst", {"configure"}, true},
    };
    for (const step& s : steps) {
      SCOPED_TRACE(s.what);
      const auto status = s.script[0] == '/' ? run(s.script, s.arguments, 60s) : package_script(s.script, s.arguments);
      EXPECT_TRUE(status.success()) << status.describe() << "\n" << status.output;
      EXPECT_EQ(status.output.find("could not"), std::string::npos) << status.output;
      tree_snapshot expected = etc_before;
      const tree_snapshot now = box.etc_tree();
      if (s.enabled_after) {
        ASSERT_TRUE(now.count(kEnableLink)) << etc_naming_the_product(box);
        EXPECT_NE(now.at(kEnableLink).find(quorlix::build::systemd_unit_file), std::string::npos)
            << "the link does not lead to the installed unit: " << now.at(kEnableLink);
        expected[kEnableLink] = now.at(kEnableLink);
      }
      // The folder made for the link stays when the link goes, as on Debian.
      const std::string wants = "systemd/system/multi-user.target.wants";
      if (now.count(wants) && !etc_before.count(wants)) expected[wants] = now.at(wants);
      EXPECT_EQ(now, expected) << etc_naming_the_product(box);
    }
  });
}

// systemctl of a running systemd, as far as the package's scripts use it:
// the unit runs or not (a file in `state`), is enabled while its link is
// there, and what start, restart and stop did is written to `state`/done
// ("restart" only where systemd restarts: try-restart restarts only a unit
// that runs). The offline calls with --root go to the real systemctl.
std::string systemctl_double(const std::string& state) {
  return "#!/bin/sh\n"
         "for word; do case \"$word\" in --root=*) exec /usr/bin/systemctl \"$@\";; esac; done\n"
         "for word; do\n"
         "  case \"$word\" in\n"
         "    daemon-reload) exit 0;;\n"
         "    is-enabled) if [ -L /etc/" + std::string(kEnableLink) + " ]; then echo enabled; exit 0; fi; echo disabled; exit 1;;\n"
         "    is-active) [ -e " + state + "/running ] && exit 0; exit 3;;\n"
         "    start|restart) touch " + state + "/running; echo \"$word\" >>" + state + "/done; exit 0;;\n"
         "    try-restart) [ -e " + state + "/running ] && echo restart >>" + state + "/done; exit 0;;\n"
         "    stop) rm -f " + state + "/running; echo stop >>" + state + "/done; exit 0;;\n"
         "  esac\n"
         "done\n"
         "echo \"systemctl double: $* is not served\" >&2; exit 1\n";
}

// Where systemd runs, the package starts the unit on its first
// installation, and an upgrade restarts it only when it runs: one the
// administrator stopped stays stopped, and one that runs is restarted
// (with the new programs) even when disabled. The removal stops it; an
// installation after a removal starts it where it is enabled.
TEST(LifeCycle, WhereSystemdRunsAnUpgradeRestartsTheUnitOnlyWhenItRuns) {
  if (!exists("/usr/bin/deb-systemd-invoke") || !exists("/usr/bin/deb-systemd-helper") || !exists("/usr/bin/systemctl"))
    GTEST_SKIP() << "deb-systemd-invoke, deb-systemd-helper or systemctl is not installed";
  in_sandbox([](sandbox& box) {
    box.install();
    make_folders("/run/systemd/system");
    // A container's policy-rc.d forbids starting services; an
    // administrator's machine has none.
    ::unlink("/usr/sbin/policy-rc.d");
    const std::string doubles = box.scratch() + "/systemd", state = doubles + "/state";
    make_folders(state);
    write_file(doubles + "/systemctl", systemctl_double(state), 0755);
    const struct step {
      const char* what;
      std::string script;
      std::vector<std::string> arguments;
      const char* done;  // what systemd did in this step
    } steps[] = {
        {"first installation", "postinst", {"configure"}, "start\n"},
        {"upgrade while it runs", "postinst", {"configure", "100"}, "restart\n"},
        {"administrator's stop", "systemctl", {"stop", "quorlix.service"}, "stop\n"},
        {"upgrade while stopped", "postinst", {"configure", "100"}, ""},
        {"administrator's disable", "/usr/bin/systemctl", {"--root=/", "disable", "quorlix.service"}, ""},
        {"administrator's start", "systemctl", {"start", "quorlix.service"}, "start\n"},
        {"upgrade of a disabled unit that runs", "postinst", {"configure", "100"}, "restart\n"},
        {"removal", "prerm", {"remove"}, "stop\n"},
        // The removal's stop is not the administrator's: an installation
        // after it starts the unit where it is enabled, as Debian's own
        // packages do; the administrator's disable stays.
        {"installation after the removal of a disabled unit", "postinst", {"configure", "100"}, ""},
        {"administrator's enable", "/usr/bin/systemctl", {"--root=/", "enable", "quorlix.service"}, ""},
        {"removal of the enabled unit", "prerm", {"remove"}, "stop\n"},
        {"installation after the removal", "postinst", {"configure", "100"}, "start\n"},
        {"administrator's stop after it", "systemctl", {"stop", "quorlix.service"}, "stop\n"},
        {"upgrade while stopped after it", "postinst", {"configure", "100"}, ""},
    };
    std::string done;
    for (const step& s : steps) {
      SCOPED_TRACE(s.what);
      const std::string program = s.script == "systemctl" ? doubles + "/systemctl" : s.script;
      const auto status =
          program[0] == '/' ? run(program, s.arguments, 60s) : package_script(s.script, s.arguments, doubles + ":");
      EXPECT_TRUE(status.success()) << status.describe() << "\n" << status.output;
      EXPECT_EQ(status.output.find("could not"), std::string::npos) << status.output;
      done += s.done;
      EXPECT_EQ(read_file(state + "/done"), done) << status.output;
    }
  });
}

TEST(LifeCycle, AUserWithoutAdministrativeRightsIsRefusedAndNothingChanges) {
  in_sandbox([](sandbox& box) {
    const account user = box.add_user("qxuser", 64211, false);
    box.install();
    box.start_controller(user);
    const std::string next = make_next_version(box);
    place_update(box, next);
    const tree_snapshot installed = box.installed_tree();

    box.start_launcher(user);
    ASSERT_TRUE(box.wait_for_engine_runs(1)) << box.describe_user(user);
    EXPECT_TRUE(box.popup_shown("#OK You need to be logged in as a user with full administrative rights"))
        << box.describe_user(user);
    EXPECT_EQ(box.installed_tree(), installed) << "the installation changed for a user without the rights";
    EXPECT_FALSE(box.updates_folder_empty()) << "the package was taken";
  });
}

}  // namespace
