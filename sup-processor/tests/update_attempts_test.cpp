// The count of an update's attempts and the set-aside of a pair that keeps
// failing, end to end in a temporary installation: each failed start counts
// one attempt, the third sets the packages aside and tells the user, and
// the count stays until that pop-up was started.
#include "staged_install.h"
#include "update_runs.h"

#include <supprocessor/popups.h>
#include <supprocessor/switch_journal.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

using namespace update_runs;

// A pair that always fails at the copy-over: each start restores 000101,
// keeps the packages and counts the attempt (the launcher the apply run
// starts again tries nothing); the third failure moves them
// to updates-failed and tells the user which version was not installed and
// why. The next start has nothing to do.
TEST(UpdateRuns, AnUpdateThatFailsThreeTimesIsSetAsideAndTheUserTold)
{
    installation inst;
    const tree_snapshot client_before = installed_client(inst);
    const tree_snapshot system_before = snapshot(inst.system);
    const std::string installed_msg = inst.msg_program();
    // A step inside the copy-over, after its journal is written, fails.
    ::setenv("QUORLIX_SUP_FAULT_AT", "apply:6", 1);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ::unlink((inst.launcher_program() + ".args").c_str());
        ::unlink((inst.user + "/quorlix-sup.log").c_str());

        ASSERT_EQ(0, normal_run_in_child(inst));
        EXPECT_EQ("-registry\n", inst.wait_for_launcher());
        const std::string log = wait_for_apply_end(inst);
        EXPECT_TRUE(contains(log, "restoring version 000101 ...")) << log;
        EXPECT_EQ(client_before, installed_client(inst));
        EXPECT_EQ(system_before, snapshot(inst.system));
        const std::vector<msg_double::call> shown = msg_double::read_calls(installed_msg);
        ASSERT_FALSE(shown.empty());
        if (start < 3) {
            EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
            EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
            EXPECT_EQ("000102 " + std::to_string(start) + "\nputting the new version in place failed\n",
                      sup_test::read_text(inst.client + "/quorlix-sup.attempts"));
            EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), shown.back());
            // The launcher the apply run started tries nothing again.
            ::unlink((inst.launcher_program() + ".args").c_str());
            EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst, {"--retry-next-start"}));
            EXPECT_TRUE(contains(inst.log(), "the update to 000102 failed before (" + std::to_string(start) +
                                                 " of 3 attempts); it is tried again at the next start.\n"))
                << inst.log();
            EXPECT_FALSE(sup_test::exists(inst.launcher_program() + ".args"));
            EXPECT_EQ(shown, msg_double::read_calls(installed_msg));
            continue;
        }
        EXPECT_EQ((msg_double::call{"-s",
                                    "#OK The software update to version 000102 was not installed:\\n"
                                    "it failed 3 times, the last time because putting the new version in place failed.\\n"
                                    "Its update packages were moved to " + inst.client + "/updates-failed.\\n"
                                    "Current version: 000101"}),
                  shown.back());
        for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE}) {
            EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + name));
            EXPECT_TRUE(sup_test::exists(inst.client + "/updates-failed/" + name));
        }
        EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.attempts"));
    }
    ::unsetenv("QUORLIX_SUP_FAULT_AT");

    ::unlink((inst.msg_program() + ".calls").c_str());
    EXPECT_EQ(0, normal_run_in_child(inst));
    EXPECT_TRUE(contains(inst.log(), "sytem&client SUPs are _NOT_ available"));
    EXPECT_TRUE(msg_double::read_calls(inst.msg_program()).empty());
}

namespace {

std::string set_aside_popup(const installation& inst, const std::string& reason)
{
    return "#OK The software update to version 000102 was not installed:\\n"
           "it failed 3 times, the last time because " + reason + ".\\n"
           "Its update packages were moved to " + inst.client + "/updates-failed.\\n"
           "Current version: 000101";
}

void expect_set_aside(const installation& inst)
{
    for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE}) {
        EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + name)) << name;
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates-failed/" + name)) << name;
    }
    EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.attempts"));
}

} // namespace

// A pair whose staging always fails: each start of the product counts one
// attempt, and the later runs of that start (the launcher's next cycles, or
// the launcher an apply run started, which say "--retry-next-start") leave
// it alone, without a pop-up. The third start's failure sets the packages
// aside and tells the user.
TEST(UpdateRuns, AnUpdateWhoseStagingAlwaysFailsIsTriedOncePerStartAndSetAsideAtTheThird)
{
    installation inst;
    bytes broken = installation::client_package();
    broken.resize(broken.size() / 2);
    write_bytes(inst.client + "/updates/" + CLIENT_PACKAGE, signed_package(broken));
    const tree_snapshot client_before = installed_client(inst);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ::unlink((inst.msg_program() + ".calls").c_str());
        EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
        EXPECT_TRUE(contains(inst.log(), "update to 000102: attempt " + std::to_string(start) + " of 3.\n"))
            << inst.log();
        const auto popups = msg_double::read_calls(inst.msg_program());
        ASSERT_FALSE(popups.empty());
        if (start < 3) {
            EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), popups.back());
            EXPECT_EQ("000102 " + std::to_string(start) + "\nbuilding the new version failed\n",
                      sup_test::read_text(inst.client + "/quorlix-sup.attempts"));
            EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
            EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
        } else {
            EXPECT_EQ((msg_double::call{"-s", set_aside_popup(inst, "building the new version failed")}),
                      popups.back());
            expect_set_aside(inst);
        }

        // The same start's next run tries nothing and tells nothing.
        ::unlink((inst.msg_program() + ".calls").c_str());
        ::unlink((inst.user + "/quorlix-sup.log").c_str());
        const std::string count_before = sup_test::read_text(inst.client + "/quorlix-sup.attempts");
        const int status = normal_run_in_child(inst, {"--retry-next-start"});
        EXPECT_TRUE(msg_double::read_calls(inst.msg_program()).empty());
        EXPECT_EQ(count_before, sup_test::read_text(inst.client + "/quorlix-sup.attempts"));
        EXPECT_FALSE(contains(inst.log(), "attempt ")) << inst.log();
        if (start < 3) {
            EXPECT_EQ(EXIT_NOT_INSTALLED, status);
            EXPECT_TRUE(contains(inst.log(), "[ main                      ]  the update to 000102 failed before (" +
                                                 std::to_string(start) +
                                                 " of 3 attempts); it is tried again at the next start.\n"))
                << inst.log();
        } else {
            EXPECT_EQ(0, status);
        }
    }
    EXPECT_EQ(client_before, installed_client(inst));
}

// A set-aside cut short (the count at the limit; none, one or both packages
// moved; the user not told) is finished by the next start before it looks
// for packages: nothing is taken for a stray, both packages end in
// updates-failed, the user is told, and the count goes last.
TEST(UpdateRuns, ASetAsideCutShortIsFinishedAtTheNextStart)
{
    const struct {
        const char* name;
        std::vector<std::string> moved;
    } cases[] = {
        {"nothing moved", {}},
        {"the client package moved", {CLIENT_PACKAGE}},
        {"both moved", {CLIENT_PACKAGE, SYSTEM_PACKAGE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installation inst;
        sup_test::write_text(inst.client + "/quorlix-sup.attempts",
                             "000102 3\nputting the new version in place failed\n");
        ::mkdir((inst.client + "/updates-failed").c_str(), 0755);
        for (const std::string& name : c.moved)
            ASSERT_EQ(0, ::rename((inst.client + "/updates/" + name).c_str(),
                                  (inst.client + "/updates-failed/" + name).c_str()));

        EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
        expect_set_aside(inst);
        const std::string log = inst.log();
        EXPECT_FALSE(contains(log, "inequal")) << log;
        EXPECT_TRUE(mail_double::read_calls(inst.mail_program()).empty());
        EXPECT_EQ((std::vector<msg_double::call>{
                      {"-s", set_aside_popup(inst, "putting the new version in place failed")}}),
                  msg_double::read_calls(inst.msg_program()));
    }
}

// A count whose version is in place (a cut between the journal's removal
// and the count's) goes at the next start; one of a version still to come
// stays, and a run without the rights to change the installation touches
// none.
TEST(UpdateRuns, ACountOfAnInstalledVersionIsRemovedAtTheNextStart)
{
    const struct {
        const char* count;
        bool removed;
    } cases[] = {
        {"000101 1\nthe update was cut short\n", true},
        {"000100 3\nputting the new version in place failed\n", true},
        {"000103 1\nthe update was cut short\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        installation inst;
        for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE})
            ::unlink((inst.client + "/updates/" + name).c_str());
        sup_test::write_text(inst.client + "/quorlix-sup.attempts", c.count);

        EXPECT_EQ(0, normal_run_in_child(inst));
        EXPECT_EQ(!c.removed, sup_test::exists(inst.client + "/quorlix-sup.attempts"));
        EXPECT_EQ(c.removed, contains(inst.log(), "its count of attempts is removed.\n")) << inst.log();
        EXPECT_TRUE(msg_double::read_calls(inst.msg_program()).empty());
    }
}

// A count that cannot be written (the disk turns read-only at any step of
// its write) stops the run before it changes anything: no backup, no
// staging, nothing stopped, the packages stay and the user is told.
TEST(UpdateRuns, ACountThatCannotBeWrittenStopsTheRunBeforeAnyChange)
{
    int hits = 0;
    for (int n = 1; n < 80; ++n) {
        SCOPED_TRACE("normal:" + std::to_string(n));
        installation inst;
        ::setenv("QUORLIX_SUP_FAULT_AT", ("normal:" + std::to_string(n)).c_str(), 1);
        const int status = normal_run_in_child(inst);
        ::unsetenv("QUORLIX_SUP_FAULT_AT");
        const std::string log = inst.log();
        if (!contains(log, "[ fault point ] normal " + std::to_string(n) + "\n"))
            break;
        if (!contains(log, "the attempt cannot be counted; the update is not tried and nothing was changed.\n")) {
            if (hits > 0)
                break;  // past the count's write
            continue;
        }
        ++hits;
        EXPECT_EQ(EXIT_NOT_INSTALLED, status);
        EXPECT_FALSE(sup_test::exists(inst.client + "/backup"));
        EXPECT_FALSE(sup_test::exists(inst.client + "/tmp"));
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
        EXPECT_FALSE(sup_test::exists(inst.root / "stopped"));
        EXPECT_EQ((std::vector<msg_double::call>{{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}}),
                  msg_double::read_calls(inst.msg_program()));
    }
    // Every call of the write: the removal of a temporary name left, its
    // creation, the writing, the sync, the rename and the folder's sync.
    EXPECT_EQ(6, hits);
}

// The message program cannot be started when a set-aside is to be told (a
// copy-over that failed a third time, or a set-aside found at the limit):
// the packages are moved, but the count stays at the limit; the next start
// tells the user and only then forgets it.
TEST(UpdateRuns, ASetAsideWhosePopUpCannotStartIsToldAtTheNextStart)
{
    installation inst;
    sup_test::write_text(inst.client + "/quorlix-sup.attempts",
                         "000102 3\nputting the new version in place failed\n");
    const std::string count = sup_test::read_text(inst.client + "/quorlix-sup.attempts");
    ASSERT_EQ(0, ::chmod(inst.msg_program().c_str(), 0644));
    EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
    for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE})
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates-failed/" + name)) << name;
    EXPECT_EQ(count, sup_test::read_text(inst.client + "/quorlix-sup.attempts")) << inst.log();
    EXPECT_TRUE(contains(inst.log(), "the set-aside was not shown; the next start tells it.\n")) << inst.log();
    EXPECT_TRUE(msg_double::read_calls(inst.msg_program()).empty());

    ASSERT_EQ(0, ::chmod(inst.msg_program().c_str(), 0755));
    EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
    expect_set_aside(inst);
    EXPECT_EQ((std::vector<msg_double::call>{
                  {"-s", set_aside_popup(inst, "putting the new version in place failed")}}),
              msg_double::read_calls(inst.msg_program()));
}

// One folder of the installation is read-only (a read-only mount over it):
// each start's copy-over fails in it, and the restore still brings the old
// version back whole, since every file in that folder is the old version's
// already and is left as it is; the journal goes, the old version starts
// (the apply run starts the launcher) and the attempt counts. The third
// start sets the pair aside with its pop-up.
TEST(UpdateRuns, AReadOnlyFolderFailsTheCopyOverAndTheOldVersionStartsEachTime)
{
    // This test's process alone sees the mount, and so do the runs it starts.
    const std::string why = sup_test::own_mount_namespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    installation inst;
    const std::string folder = inst.client + "/data";
    ASSERT_EQ(0, ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr));
    // Gone before the installation's folder is removed, however the test ends.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
        &folder, [](const std::string* path) { ::umount2(path->c_str(), MNT_DETACH); });
    ASSERT_EQ(0, ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
    const tree_snapshot client_before = installed_client(inst);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ::unlink((inst.launcher_program() + ".args").c_str());
        ::unlink((inst.user + "/quorlix-sup.log").c_str());
        ::unlink((inst.msg_program() + ".calls").c_str());

        ASSERT_EQ(0, normal_run_in_child(inst));
        EXPECT_EQ("-registry\n", inst.wait_for_launcher());
        const std::string log = wait_for_apply_end(inst);
        EXPECT_TRUE(contains(log, "copy over ...FAILED !!!")) << log;
        EXPECT_TRUE(contains(log, "version 000101 restored.")) << log;
        EXPECT_EQ(client_before, installed_client(inst)) << log;
        EXPECT_FALSE(sup_test::exists(inst.client + "/" + sw_update::journal_file)) << log;
        const std::vector<msg_double::call> shown = msg_double::read_calls(inst.msg_program());
        ASSERT_FALSE(shown.empty());
        if (start < 3) {
            EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), shown.back());
            EXPECT_EQ("000102 " + std::to_string(start) + "\nputting the new version in place failed\n",
                      sup_test::read_text(inst.client + "/quorlix-sup.attempts"));
        } else {
            EXPECT_EQ((msg_double::call{"-s", set_aside_popup(inst, "putting the new version in place failed")}),
                      shown.back());
            expect_set_aside(inst);
        }
    }
}
