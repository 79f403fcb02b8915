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
