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
// Needs root and namespaces; the redirector step also needs iptables and
// NFQUEUE. Skips with the reason otherwise.
#include "lifecycle_support.h"

#include <gtest/gtest.h>

using namespace lifecycle;
using namespace std::chrono_literals;

namespace {

// Runs body as process 1 of the sandbox; the test fails when the sandbox
// reports a failure, and is skipped when it cannot be made.
void in_sandbox(const std::function<void(sandbox&)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces and install";
  std::string reason;
  const int status = run_in_sandbox(body, reason);
  if (status == kSkipped) GTEST_SKIP() << reason;
  EXPECT_EQ(status, 0) << "the sandbox reported failures (see above)";
}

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
    box.run_configuration_program(admin);

    // An update: placed by root, applied at the next engine start.
    const tree_snapshot home_of_other = snapshot(other.home);
    const std::string next = box.make_next_version();
    box.place_update(next);
    box.restart_engine();
    ASSERT_TRUE(box.wait_for_engine_runs(2)) << box.describe_user(admin);
    EXPECT_EQ(box.installed_components(), box.components_of(next)) << box.describe_user(admin);
    EXPECT_TRUE(box.updates_folder_empty());
    box.check_only_root_writes();
    EXPECT_TRUE(box.wait_for_launcher_of(admin)) << "the apply run did not start the launcher again";

    // The redirector the unit starts diverts the administrator's mail.
    box.divert_mail_connection(admin);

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
    EXPECT_FALSE(exists("/etc/systemd/system/quorlix.service"));
    tree_snapshot etc_expected = etc_before;
    etc_expected.erase("systemd/system/quorlix.service");
    EXPECT_EQ(box.etc_tree(), etc_expected) << "all removed more than the README says";
    EXPECT_EQ(snapshot(other.home), home_of_other);
    EXPECT_FALSE(exists("/run/quorlix")) << "the bootstrap's lock or the copies of the users' settings stayed";
  });
}

// Two users log in at once on a fresh installation: each launcher gives its
// user's engine ports of that user's own, so that both engines listen and
// each user's mail connection reaches that user's engine through the
// redirector the unit starts. The package's removal scripts then stop the
// daemons and leave nothing of ours in /run.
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
    if (!box.has_netfilter()) {
      std::printf("[ SKIPPED  ] the redirector step: no iptables or no NFQUEUE in this kernel\n");
      return;
    }
    const std::unique_ptr<netns_sandbox::greeter> server = box.start_mail_server();
    ASSERT_TRUE(server);

    // Each engine as it makes itself at its first start: its hijack port on
    // the port the launcher gave it (the user's own socket), a mail port,
    // and its redirector key in the user's file.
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
      ::syscall(SYS_setfsuid, 0);
      ASSERT_TRUE(e.hijack);
      e.mail = std::make_unique<netns_sandbox::greeter>(netns_sandbox::listen_tcp(0x7f000001, 0), "220 engine of " + a.name);
      e.hijack->setDefaultReply(std::to_string(e.mail->port()));
      const std::string config = a.home + "/.quorlix/quorlix.conf";
      write_file(config, "TR_REDIRECTOR_KEY=" + key + "\n" + read_file(config), 0600);
      ::chown(config.c_str(), a.uid, a.gid);
    }

    const pid_t bootstrap = box.start_bootstrap();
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
    for (const char* script : {"prerm", "postrm"}) {
      const auto status = run("/bin/sh", {std::string(LC_BUILD_DIR) + "/packaging/debian/" + script, "remove"}, 60s);
      EXPECT_TRUE(status.success()) << script << ": " << status.describe() << "\n" << status.output;
    }
    const auto ended = sandbox::wait_child(bootstrap, 30s);
    EXPECT_TRUE(ended.success()) << ended.describe() << "\n" << read_file(box.scratch() + "/bootstrap.out");
    EXPECT_TRUE(platformprocess::find_by_name("quorlix-redir").empty());
    EXPECT_FALSE(exists("/run/quorlix"));
    for (const account& a : {ann, bob})
      EXPECT_EQ(greeting_as(a.uid, kMailServer, 25).substr(0, 15), "220 real server") << a.name;
  });
}

TEST(LifeCycle, AUserWithoutAdministrativeRightsIsRefusedAndNothingChanges) {
  in_sandbox([](sandbox& box) {
    const account user = box.add_user("qxuser", 64211, false);
    box.install();
    box.start_controller(user);
    const std::string next = box.make_next_version();
    box.place_update(next);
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
