// The normal run and the apply run end to end in a temporary installation:
// verification through the mail engine double, staging, the handover to the
// saved copy of the processor and the copy-over; and the ways each can fail
// without harming the installation.
#include "crash_support.h"
#include "staged_install.h"
#include "update_runs.h"

#include <supprocessor/fault_points.h>

#include <supprocessor/popups.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_main.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

using namespace staged_install;

using namespace update_runs;

TEST(UpdateRuns, NormalRunStagesAndItsSavedCopyAppliesTheUpdate)
{
    installation inst;
    // Left by earlier runs: an older backup stays, the current version's
    // backup is made afresh, and a file named tmp gives way to the staging.
    msg_double::make_folders(inst.client + "/backup/client/000100/x");
    sup_test::write_text(inst.client + "/backup/client/000100/old.txt", "older backup\n");
    msg_double::make_folders(inst.client + "/backup/client/000101/x");
    sup_test::write_text(inst.client + "/backup/client/000101/stale.txt", "stale\n");
    sup_test::write_text(inst.client + "/tmp", "in the way\n");
    // "--xterm" is not handed on to the apply run.
    ASSERT_EQ(0, normal_run_in_child(inst, {"--xterm"}));
    EXPECT_EQ("-registry\n", inst.wait_for_launcher());
    const std::string log = wait_for_apply_end(inst);

    // Both packages went through the engine, client first.
    const auto verified = mail_double::read_calls(inst.mail_program());
    ASSERT_EQ(2u, verified.size());
    EXPECT_EQ((mail_double::call{"--file-verify", inst.client + "/updates/" + CLIENT_PACKAGE}),
              verified[0]);
    EXPECT_EQ((mail_double::call{"--file-verify", inst.client + "/updates/" + SYSTEM_PACKAGE}),
              verified[1]);
    EXPECT_EQ("quorlix-ctl\nquorlix-launcher\n", sup_test::read_text(inst.root / "stopped"));
    EXPECT_EQ("SIGHUP quorlix-controller\n", sup_test::read_text(inst.root / "signalled"));

    // The handover: the saved copy, started with the rebuilt argument list.
    const std::string saved = inst.client + "/backup/client/000101/" + PROGRAM_NAME;
    EXPECT_TRUE(contains(log, "[ main                      ]  launch the app '" + saved + "'\n"));
    EXPECT_TRUE(contains(log, "[ process_parameters        ]  all parameters: --client-folder " +
                                  inst.client + " --user-folder " + inst.user +
                                  " --system-folder " + inst.system + " --uid " +
                                  std::to_string(::getuid()) + " --gid " +
                                  std::to_string(::getgid()) + " --apply 000102 000102 \n"));
    EXPECT_TRUE(contains(log, "[ do_client_system_apply    ]  new_client_folder       = " +
                                  inst.client + "/tmp/client/000102\n"));
    EXPECT_TRUE(contains(log, "[ main                      ]  copy over ...successfully completed !!!\n"));
    EXPECT_TRUE(contains(log, "[ main                      ]  (--apply) Launch the app '" +
                                  inst.launcher_program() + "'\n"));

    // The installation is at 000102.
    EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt"));
    EXPECT_EQ("new in 102\n", sup_test::read_text(inst.client + "/new.txt"));
    EXPECT_FALSE(sup_test::exists(inst.client + "/readme.txt"));
    EXPECT_EQ("system binary 102\n", sup_test::read_text(inst.system + "/sys.bin"));
    EXPECT_EQ("library\n", sup_test::read_text(inst.system + "/lib/x.so"));
    EXPECT_EQ(sup_test::read_text(inst.client + "/tmp/client/000102/quorlix-client.ver"),
              sup_test::read_text(inst.client + "/quorlix-client.ver"));
    EXPECT_EQ(bytes_text(installation::system_version_file(102, "system binary 102\n")),
              sup_test::read_text(inst.client + "/quorlix-system.ver"));

    // The processed packages are gone; the previous version stays in the backup.
    EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
    EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
    EXPECT_EQ("readme 101\n", sup_test::read_text(inst.client + "/backup/client/000101/readme.txt"));
    EXPECT_EQ("system binary 101\n",
              sup_test::read_text(inst.client + "/backup/system/000101/sys.bin"));
    EXPECT_TRUE(sup_test::exists(inst.client + "/backup/system/000101/quorlix-system.ver"));
    EXPECT_EQ("older backup\n", sup_test::read_text(inst.client + "/backup/client/000100/old.txt"));
    EXPECT_FALSE(sup_test::exists(inst.client + "/backup/client/000101/stale.txt"));
    EXPECT_TRUE(sup_test::exists(inst.client +
                                 "/tmp/client/000102/patch-applied-client.000102"));
}

// The engine decides: whatever it does not accept with status 0 is never
// staged, and only status 5 removes the packages. Any other answer is no
// "no update": the run ends with 4 and says what the engine answered; the
// attempt is not counted (nothing was changed).
TEST(UpdateRuns, UnverifiedPackagesAreNeverStaged)
{
    struct {
        const char* name;
        const char* answers;  // the engine double's script; null: no engine at all
        bool packages_kept;
        const char* answer;
    } const cases[] = {
        {"invalid signature", "0 5", false, "status 5"},
        {"engine failed", "1", true, "status 1"},
        {"second package unreadable", "0 2", true, "status 2"},
        {"engine killed", "killed", true, "killed by signal 9"},
        {"engine missing", nullptr, true, "not run: error 101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installation inst;
        if (c.answers != nullptr)
            mail_double::set_answers(inst.mail_program(), c.answers);
        else
            ::unlink(inst.mail_program().c_str());
        const tree_snapshot client_before = installed_client(inst);
        const tree_snapshot system_before = snapshot(inst.system);

        EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
        EXPECT_FALSE(sup_test::exists(inst.client + "/tmp"));
        EXPECT_FALSE(sup_test::exists(inst.client + "/backup"));
        EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.attempts"));
        EXPECT_EQ(c.packages_kept, sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
        EXPECT_EQ(c.packages_kept, sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
        EXPECT_EQ(client_before, installed_client(inst));
        EXPECT_EQ(system_before, snapshot(inst.system));
        EXPECT_FALSE(sup_test::exists(inst.root / "stopped"));
        EXPECT_EQ("SIGHUP quorlix-controller\n", sup_test::read_text(inst.root / "signalled"));
        const std::string log = inst.log();
        EXPECT_TRUE(contains(log, "[ main                      ]  sytem&client SUPs are _NOT_ available ...\n"));
        EXPECT_TRUE(contains(log, std::string("[ main                      ]  the engine's signature check answered ") +
                                      c.answer))
            << log;
        EXPECT_TRUE(contains(log, ": the update was not installed; this is not counted as an attempt.\n")) << log;
    }
}

// A package that verifies but cannot be applied, or holds another step than
// its name says: the staging fails before anything is stopped, C/tmp is
// removed, the packages stay, the user is told and the installation is as
// it was.
TEST(UpdateRuns, FailedStagingLeavesTheInstallationAsItWas)
{
    bytes broken = installation::client_package();
    broken.resize(broken.size() / 2);  // the deflate stream ends too early
    const struct {
        const char* name;
        bytes client_package;
        const char* log_line;
    } cases[] = {
        {"undecodable package", broken, "[ process_client_component ]  error:  eXception caught.401 0\n"},
        {"package named 000101-000102 holding 000103", installation::client_package(103),
         "[ process_client_component ]  error:  package " "quorlix-client-mac-ppc-000101-000102.sup"
         " holds 000101 to 000103.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installation inst;
        write_bytes(inst.client + "/updates/" + CLIENT_PACKAGE, signed_package(c.client_package));
        const tree_snapshot client_before = installed_client(inst);
        const tree_snapshot system_before = snapshot(inst.system);

        EXPECT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst));
        EXPECT_EQ(client_before, installed_client(inst));
        EXPECT_EQ(system_before, snapshot(inst.system));
        EXPECT_FALSE(sup_test::exists(inst.client + "/tmp"));
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
        EXPECT_TRUE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
        EXPECT_FALSE(sup_test::exists(inst.root / "stopped"));
        EXPECT_FALSE(sup_test::exists(inst.launcher_program() + ".args"));
        EXPECT_EQ("SIGHUP quorlix-controller\n", sup_test::read_text(inst.root / "signalled"));

        const std::string log = inst.log();
        EXPECT_TRUE(contains(log, c.log_line)) << log;
        EXPECT_TRUE(contains(log, "[ do_client_system_sup ]       error processing patches ... SUP process interupted.\n"));
        EXPECT_TRUE(contains(log, "[ main                      ]  clean the TMP folder done.\n"));
        const auto popups = msg_double::read_calls(inst.msg_program());
        ASSERT_FALSE(popups.empty());
        EXPECT_EQ((msg_double::call{"-s", "#OK Software update processing failed.\\nCurrent version: 000101"}),
                  popups.back());
    }
}

// Installed by the package, the product does not list the message program:
// it comes later, with the engine. The copy-over's please-wait pop-up, whose
// program is the one saved with the installed version, is then shown by the
// installed one, and the update goes in.
TEST(UpdateRuns, TheCopyOverIsShownWhenTheMessageProgramCameWithTheEngine)
{
    installation inst{installation::message_program_unlisted{}};
    ASSERT_EQ(0, normal_run_in_child(inst));
    EXPECT_EQ("-registry\n", inst.wait_for_launcher());
    const std::string log = wait_for_apply_end(inst);

    EXPECT_TRUE(contains(log, "[ main                      ]  copy over ...successfully completed !!!\n")) << log;
    EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt"));
    const std::size_t apply = log.find("pls wait ... copy over ...");
    ASSERT_NE(std::string::npos, apply) << log;
    EXPECT_FALSE(contains(log, "Error launching")) << log;
    EXPECT_NE(std::string::npos, log.find("[ popup_plswait         ] DONE\n", apply)) << log;
    EXPECT_NE(std::string::npos,
              log.find("[ popup_plswait         ] kill the app '" + inst.msg_program() + "'\n", apply))
        << log;
    EXPECT_EQ(std::string::npos, log.find("killing process: 0\n", apply)) << log;
}

// A changed file, or a journal left by an update that was cut short (the
// launcher restores from the backup before it starts the normal run; by
// hand it can still be reached): the run ends before any package is looked
// at, and nothing is created.
TEST(UpdateRuns, BrokenInstallationEndsTheNormalRunBeforeAnyPackage)
{
    const struct {
        const char* name;
        std::function<void(const installation&)> damage;
        const char* log_lines;
    } cases[] = {
        {"a changed file",
         [](const installation& inst) { sup_test::write_text(inst.client + "/data/a.txt", "changed by hand\n"); },
         "[ main                      ]  check quorlix client installation FAILED. \n"
         "[ main                      ]  Exit with code: -1\n"},
        {"an unfinished update",
         [](const installation& inst) {
             sup_test::write_text(inst.client + "/quorlix-sup.journal",
                                  "quorlix-sup-journal 1\nrestore 000100\nclient 0\nsystem 0\n");
         },
         "[ main                      ]  an interrupted update or restore is not finished.\n"
         "[ main                      ]  Exit with code: -1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installation inst;
        c.damage(inst);

        EXPECT_EQ(EXIT_MINUS_ONE, normal_run_in_child(inst));
        EXPECT_TRUE(mail_double::read_calls(inst.mail_program()).empty());
        EXPECT_EQ("SIGTERM quorlix-controller\n", sup_test::read_text(inst.root / "signalled"));
        EXPECT_EQ((std::vector<msg_double::call>{
                      {"-s", "#OK Your Quorlix installation is corrupted.\\nPlease reinstall Quorlix Mail."}}),
                  msg_double::read_calls(inst.msg_program()));
        EXPECT_TRUE(contains(inst.log(), c.log_lines)) << inst.log();
        EXPECT_FALSE(sup_test::exists(inst.client + "/backup"));
    }
}

// Staged by a normal run whose saved copy is missing (its name is not in the
// backup): the hand-over is refused before anything is stopped, the user is
// told, and the staged trees stay for the apply runs of the tests.
class ApplyRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EXIT_NOT_INSTALLED, normal_run_in_child(inst, {}, "quorlix-unknown"));
        const std::string log = inst.log();
        ASSERT_TRUE(contains(log, "/backup/client/000101/quorlix-unknown' is missing.\n"
                                  "[ main                      ]  the apply is not started; nothing was stopped.\n"))
            << log;
        ASSERT_FALSE(sup_test::exists(inst.root / "stopped"));
        ASSERT_EQ((std::vector<msg_double::call>{
                      {"-s", "# Please wait ...\\nProcessing Quorlix software updates.\\nYou can not send or receive email during this update."},
                      {"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}}),
                  msg_double::read_calls(inst.msg_program()));
        ASSERT_TRUE(sup_test::exists(inst.client + "/tmp/system/000102/sys.bin"));
        ::unlink((inst.msg_program() + ".calls").c_str());
    }

    int apply() const
    {
        return sup_test::run_program(inst.arguments({"--apply", "000102", "000102"}),
                                     inst.root / "streams");
    }

    installation inst;
};

TEST_F(ApplyRun, StagedTreeThatFailsItsCheckIsNotApplied)
{
    ::unlink((inst.client + "/tmp/client/000102/new.txt").c_str());
    const tree_snapshot client_before = installed_client(inst);
    const tree_snapshot system_before = snapshot(inst.system);

    EXPECT_EQ(EXIT_MINUS_ONE, apply());
    // The product is started again as it was, and the user is told.
    EXPECT_EQ("-registry\n", inst.wait_for_launcher());
    EXPECT_EQ(client_before, installed_client(inst));
    EXPECT_EQ(system_before, snapshot(inst.system));
    EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.journal"));
    const std::vector<msg_double::call> shown =
        msg_double::read_calls(inst.msg_program());
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_UPDATE_FAILED) + "000101"}), shown.back());
    const std::string log = inst.log();
    EXPECT_TRUE(contains(log, "[ do_client_system_apply    ]  error: checking processed ('ready to apply' quorlix components)\n"));
    EXPECT_TRUE(contains(log, "[ main                      ]  copy over ...FAILED !!!\n"));
}

TEST_F(ApplyRun, VersionsOutOfStepCopyNothingAndStillStartTheLauncher)
{
    write_bytes(inst.client + "/quorlix-system.ver",
                installation::system_version_file(100, "system binary 101\n"));
    const tree_snapshot client_before = installed_client(inst);
    const tree_snapshot system_before = snapshot(inst.system);

    EXPECT_EQ(0, apply());
    EXPECT_EQ("-registry\n", inst.wait_for_launcher());
    EXPECT_EQ(client_before, installed_client(inst));
    EXPECT_EQ(system_before, snapshot(inst.system));
    const std::string log = inst.log();
    EXPECT_TRUE(contains(log, "[ main                      ]  Error current system version.and curent client version are not in sync.\n"
                              "[ main                      ]  Exit with code: -1\n"));
    EXPECT_FALSE(contains(log, "copy over"));
    // The pop-up comes from the installed message program, which the user
    // can run (the copy saved with 000101 lies in root's backup/).
    EXPECT_EQ((std::vector<msg_double::call>{
                  {"-s", "#OK Your Quorlix installation is corrupted.\\nPlease reinstall Quorlix Mail."}}),
              msg_double::read_calls(inst.msg_program()));
}

// A link at C/backup, C/backup/client, C/backup/system/<v>, C/tmp or
// C/updates (or below them) is never the processor's: a run (as root, where
// the tests run as root) removes it, says so, and makes its backup and
// staging in real folders of its own. Nothing the link points at changes.
TEST(UpdateRuns, LinksPlantedInTheProcessorsFoldersAreRemovedNeverFollowed)
{
    const char* const places[] = {"backup", "backup/client", "backup/system/000101", "tmp",
                                  "updates/old"};
    for (const char* place : places) {
        SCOPED_TRACE(place);
        installation inst;
        const std::string outside = inst.root / "outside";
        msg_double::make_folders(outside + "/client/000101/x");
        sup_test::write_text(outside + "/keep.txt", "not the processor's\n");
        sup_test::write_text(outside + "/client/000101/keep.txt", "not the processor's either\n");
        const tree_snapshot outside_before = snapshot(outside);
        const std::string link = inst.client + "/" + place;
        msg_double::make_folders(link);  // its parents
        ::rmdir(link.c_str());
        ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));

        ASSERT_EQ(0, normal_run_in_child(inst));
        EXPECT_EQ("-registry\n", inst.wait_for_launcher());
        const std::string log = wait_for_apply_end(inst);

        EXPECT_TRUE(contains(log, "[ main                      ]  '" + link +
                                      "' is a symbolic link; removed.\n"))
            << log;
        EXPECT_EQ(outside_before, snapshot(outside));
        EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt"));
        struct stat st;
        ASSERT_EQ(0, ::lstat((inst.client + "/backup/client/000101").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ("readme 101\n", sup_test::read_text(inst.client + "/backup/client/000101/readme.txt"));
        for (const char* folder : {"backup", "backup/client", "backup/system", "tmp", "updates"}) {
            ASSERT_EQ(0, ::lstat((inst.client + "/" + folder).c_str(), &st)) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        }
    }
}

// A FIFO, a device node (where the test may make one) and a folder named
// like packages, and a file of another name, beside a valid pair: each goes
// as itself, with a line in the log (nothing a link in the folder points at
// is touched), and the pair is installed at the first start.
TEST(UpdateRuns, StrayEntriesInUpdatesGoAsThemselvesAndTheUpdateIsInstalled)
{
    installation inst;
    const std::string updates = inst.client + "/updates/";
    const std::string outside = inst.root / "outside.txt";
    sup_test::write_text(outside, "not the processor's\n");
    std::vector<std::string> strays = {"quorlix-client-mac-ppc-000102-000103.sup",
                                       "quorlix-client-mac-ppc-000100-000101.sup", "notes.txt"};
    ASSERT_EQ(0, ::mkfifo((updates + strays[0]).c_str(), 0644));
    ASSERT_EQ(0, ::mkdir((updates + strays[1]).c_str(), 0755));
    sup_test::write_text(updates + strays[1] + "/" + CLIENT_PACKAGE, "inside the folder\n");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (updates + strays[1] + "/link.sup").c_str()));
    sup_test::write_text(updates + strays[2], "notes\n");
    if (::mknod((updates + "quorlix-system-mac-ppc-000102-000103.sup").c_str(), S_IFCHR | 0644,
                ::makedev(1, 3)) == 0)
        strays.push_back("quorlix-system-mac-ppc-000102-000103.sup");
    else
        std::cout << "no device node: " << std::strerror(errno) << "\n";

    ASSERT_EQ(0, normal_run_in_child(inst));
    EXPECT_EQ("-registry\n", inst.wait_for_launcher());
    const std::string log = wait_for_apply_end(inst);

    EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt")) << log;
    EXPECT_EQ("system binary 102\n", sup_test::read_text(inst.system + "/sys.bin"));
    for (const std::string& stray : strays) {
        EXPECT_TRUE(contains(log, "[ search_client_sys_updates ]  '" + updates + stray +
                                      "' is not an update package; removed.\n"))
            << stray << "\n" << log;
        struct stat st;
        EXPECT_NE(0, ::lstat((updates + stray).c_str(), &st)) << stray;
    }
    EXPECT_EQ("not the processor's\n", sup_test::read_text(outside));
    EXPECT_FALSE(sup_test::exists(updates + CLIENT_PACKAGE));
    EXPECT_FALSE(sup_test::exists(updates + SYSTEM_PACKAGE));
}

// Once the journal is gone the new version is in place: a read-only disk at
// the sync of its folder, or at any step after it, leaves 000102 running and
// said so, no failure told to the user, the launcher started, and the next
// start removes what the apply run could not (the packages, the count).
TEST_F(ApplyRun, FailuresAfterTheJournalsRemovalLeaveTheNewVersionSaidSo)
{
    const std::string saved = inst.root / "saved";
    ::mkdir(saved.c_str(), 0755);
    crash_support::copy_tree(inst.client, saved + "/client");
    crash_support::copy_tree(inst.system, saved + "/system");
    const std::string saved_msg = inst.client + "/backup/client/000101/" + MSG_IN_BUNDLE;
    auto fresh = [&] {
        crash_support::copy_tree(saved + "/client", inst.client);
        crash_support::copy_tree(saved + "/system", inst.system);
        ::unlink((inst.user + "/quorlix-sup.log").c_str());
    };
    // The number of steps of a whole apply run, counted in a child.
    const std::string steps = inst.root / "steps";
    sup_test::run_in_child(inst.root / "streams", [&] {
        std::vector<std::string> words = {"/somewhere/" + std::string(PROGRAM_NAME)};
        for (const std::string& a : inst.arguments({"--apply", "000102", "000102"}))
            words.push_back(a);
        std::vector<char*> argv = sup_test::argv_of(words);
        sup_main(static_cast<int>(words.size()), argv.data(), default_run_state_handlers());
        sup_test::write_text(steps, std::to_string(fault_points_passed()));
        return 0;
    });
    const int total = std::atoi(sup_test::read_text(steps).c_str());
    ASSERT_GT(total, 8);

    int durability_failures = 0;
    for (int n = total; n > total - 4; --n) {
        SCOPED_TRACE("apply:" + std::to_string(n));
        fresh();
        ::unlink((inst.launcher_program() + ".args").c_str());
        ::setenv("QUORLIX_SUP_FAULT_AT", ("apply:" + std::to_string(n)).c_str(), 1);
        const int status = apply();
        ::unsetenv("QUORLIX_SUP_FAULT_AT");
        EXPECT_EQ("-registry\n", inst.wait_for_launcher());
        const std::string log = wait_for_apply_end(inst);
        EXPECT_TRUE(contains(log, "[ fault point ] apply " + std::to_string(n) + "\n")) << log;
        if (contains(log, "journal could not be made durable")) {
            ++durability_failures;
            EXPECT_TRUE(contains(log, "[ do_client_system_apply    ]  version 000102 is in place; the removal of its "
                                      "journal could not be made durable (its packages and count stay for the "
                                      "next start).\n"))
                << log;
        }
        EXPECT_EQ(0, status) << log;
        EXPECT_FALSE(contains(log, "FAILED")) << log;
        EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.journal"));
        EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt"));
        for (const msg_double::call& shown : msg_double::read_calls(saved_msg))
            EXPECT_NE(std::string(POPUP_UPDATE_FAILED) + "000101", shown.back());

        ::unlink((inst.msg_program() + ".calls").c_str());
        EXPECT_EQ(0, normal_run_in_child(inst));
        EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.attempts")) << inst.log();
        EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + CLIENT_PACKAGE));
        EXPECT_FALSE(sup_test::exists(inst.client + "/updates/" + SYSTEM_PACKAGE));
        EXPECT_TRUE(msg_double::read_calls(inst.msg_program()).empty());
    }
    EXPECT_EQ(1, durability_failures);
}
