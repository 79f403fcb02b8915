// The rollback run and the choice of the backup it restores, in a temporary
// installation with backups made by the test, the message program double
// answering the question and a launcher that records its arguments.
#include "run_fixture.h"
#include "staged_install.h"

#include <supprocessor/popups.h>
#include <supprocessor/rollback.h>
#include <supprocessor/run_states.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

using staged_install::bytes;
using staged_install::document;
using staged_install::double_sha256;
using staged_install::installation;
using staged_install::text;
using staged_install::token;
using staged_install::write_bytes;

namespace {

using program_double::remove_tree;

std::string version_text(std::uint32_t v)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%06u", v);
    return buffer;
}

// How a backup pair is damaged.
struct backup_options {
    bool corrupt_client_file = false;   // a listed client file differs from its digest
    bool without_system_ver = false;    // the client backup neither has nor lists quorlix-system.ver
    bool unreplaceable_system_entry = false; // lists "extra.dat" first (the test blocks it in S)
};

// A temporary installation at 000101 (client, system and user folders, the
// doubles and a recording launcher) with the settings pointing at it.
class rollback_env {
public:
    rollback_env()
    {
        settings.client_folder = inst.client;
        settings.system_folder = inst.system;
        settings.user_folder = inst.user;
    }

    std::string backup() const { return inst.client + "/backup"; }
    std::string client_backup(std::uint32_t v) const { return backup() + "/client/" + version_text(v); }
    std::string system_backup(std::uint32_t v) const { return backup() + "/system/" + version_text(v); }

    // A client and a system backup of version v: data/a.txt, readme.txt and
    // sys.bin say which version they belong to; the client backup holds the
    // message program, as every backup of the normal run does.
    void add_backup(std::uint32_t v, const backup_options& options = backup_options())
    {
        using namespace staged_install;
        const std::string n = std::to_string(v);
        const std::string cb = client_backup(v);
        const std::string sb = system_backup(v);
        msg_double::make_folders(cb + "/data/x");
        msg_double::make_folders(sb + "/lib/x");
        const std::string a_txt = "client data " + n + "\n";
        const std::string readme = "readme " + n + "\n";
        const std::string sys_bin = "system binary " + n + "\n";
        sup_test::write_text(cb + "/data/a.txt", options.corrupt_client_file ? "damaged\n" : a_txt);
        sup_test::write_text(cb + "/readme.txt", readme);
        sup_test::write_text(sb + "/sys.bin", sys_bin);
        sup_test::write_text(sb + "/lib/x.so", "library\n");

        std::vector<token> system_tokens;
        if (options.unreplaceable_system_entry) {
            sup_test::write_text(sb + "/extra.dat", "extra\n");
            system_tokens.push_back({KEEP, "extra.dat", FILE_KIND, {}, {}});
        }
        system_tokens.push_back({KEEP_VERIFIED, "sys.bin", FILE_KIND, {}, double_sha256(text(sys_bin))});
        system_tokens.push_back({KEEP, "lib", FOLDER_KIND, {}, {}});
        system_tokens.push_back({KEEP, "lib/x.so", FILE_KIND, {}, {}});
        if (!options.without_system_ver)
            write_bytes(cb + "/quorlix-system.ver", document(v, v, system_tokens));
        msg_double::make_folders(cb + "/" + MSG_IN_BUNDLE);
        msg_double::install(cb + "/" + MSG_IN_BUNDLE);
        msg_double::make_folders(cb + "/" + LAUNCHER_IN_BUNDLE);
        copy_binary(inst.launcher_program(), cb + "/" + LAUNCHER_IN_BUNDLE);
        std::vector<token> client_tokens = {
            {KEEP, "quorlix-msg.app", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-msg.app/Contents", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-msg.app/Contents/MacOS", FOLDER_KIND, {}, {}},
            {KEEP, MSG_IN_BUNDLE, FILE_KIND, {}, {}},
            {KEEP, "quorlix-launcher.app", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-launcher.app/Contents", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-launcher.app/Contents/MacOS", FOLDER_KIND, {}, {}},
            {KEEP, LAUNCHER_IN_BUNDLE, FILE_KIND, {}, {}},
            {KEEP, "data", FOLDER_KIND, {}, {}},
            {KEEP_VERIFIED, "data/a.txt", FILE_KIND, {}, double_sha256(text(a_txt))},
            {KEEP_VERIFIED, "readme.txt", FILE_KIND, {}, double_sha256(text(readme))}};
        if (!options.without_system_ver)
            client_tokens.push_back({KEEP, "quorlix-system.ver", FILE_KIND, {}, {}});
        write_bytes(cb + "/quorlix-client.ver", document(v, v, client_tokens));
    }

    // The entries of B/client and B/system, as "client/000100" and so on.
    std::set<std::string> backup_entries() const
    {
        std::set<std::string> out;
        for (const char* side : {"client", "system"}) {
            for (const auto& entry : staged_install::snapshot(backup() + "/" + side))
                if (entry.first.find('/') == std::string::npos)
                    out.insert(std::string(side) + "/" + entry.first);
        }
        return out;
    }

    // Everything in the test folder except what the doubles and the test
    // write for themselves.
    staged_install::tree_snapshot state() const
    {
        return staged_install::without(staged_install::snapshot(inst.root.path()),
                                       {"log.txt", "client/quorlix-sup.lock", "client/quorlix-msg.app/Contents/MacOS/quorlix-msg."});
    }

    std::vector<msg_double::call> popups() const { return msg_double::read_calls(inst.msg_program()); }
    bool launcher_started() const { return sup_test::exists(inst.launcher_program() + ".args"); }

    installation inst;
    run_fixture::captured_log log{inst.root / "log.txt"};
    run_fixture::test_tools tools;
    sup_settings settings;
};

TEST(Rollback, YesRestoresTheNewestIntactPairAndStartsTheLauncher)
{
    rollback_env env;
    env.add_backup(99);
    env.add_backup(100);
    sup_test::write_text(env.inst.client + "/only-in-101.txt", "newer\n");
    const std::string client_ver = sup_test::read_text(env.client_backup(100) + "/quorlix-client.ver");
    const std::string system_ver = sup_test::read_text(env.client_backup(100) + "/quorlix-system.ver");
    msg_double::set_answers(env.inst.msg_program(), "100");

    EXPECT_EQ(run_outcome::finished, rollback_run(env.settings, env.tools));

    const std::string& c = env.inst.client;
    EXPECT_EQ("client data 100\n", sup_test::read_text(c + "/data/a.txt"));
    EXPECT_EQ("readme 100\n", sup_test::read_text(c + "/readme.txt"));
    EXPECT_EQ("system binary 100\n", sup_test::read_text(env.inst.system + "/sys.bin"));
    EXPECT_EQ(client_ver, sup_test::read_text(c + "/quorlix-client.ver"));
    EXPECT_EQ(system_ver, sup_test::read_text(c + "/quorlix-system.ver"));
    EXPECT_EQ("newer\n", sup_test::read_text(c + "/only-in-101.txt"));
    EXPECT_EQ((std::set<std::string>{"client/000099", "system/000099"}), env.backup_entries());

    EXPECT_EQ(run_fixture::stops_in(c), env.tools.stopped);
    const std::vector<msg_double::call> expected_popups = {
        {"-s", std::string(POPUP_RESTORE_QUESTION) + "000100" + POPUP_RESTORE_QUESTION_END, "-r", "100"},
        {"-s", std::string(POPUP_RESTORE_SUCCEEDED) + "000100"}};
    EXPECT_EQ(expected_popups, env.popups());
    EXPECT_EQ("-registry\n", env.inst.wait_for_launcher());
    EXPECT_TRUE(env.log.has("[ detect_valid_rollbacks ]  rollback selected version: 000100\n"));
    EXPECT_TRUE(env.log.has(
        "[ do_client_system_rollback ]  client was rollbacked to version: 000100 SUCCESSFULY\n"));
}

TEST(Rollback, WithoutRightsBackupOrConsentNothingIsStoppedOrChanged)
{
    const struct {
        const char* name;
        std::function<void(rollback_env&)> setup;
        msg_double::call popup;
    } cases[] = {
        {"no rights",
         [](rollback_env& e) { e.add_backup(100); e.tools.rights = false; },
         {"-s", std::string(POPUP_NEED_ADMIN_RIGHTS) + "000101"}},
        {"no backup", [](rollback_env&) {},
         {"-s", std::string(POPUP_RESTORE_NO_BACKUP) + "000101"}},
        {"no backup, installed version unreadable",
         [](rollback_env& e) { std::remove((e.inst.client + "/quorlix-client.ver").c_str()); },
         {"-s", std::string(POPUP_RESTORE_NO_BACKUP) + "<unknown>"}},
        {"the user says No",
         [](rollback_env& e) { e.add_backup(100); msg_double::set_answers(e.inst.msg_program(), "101"); },
         {"-s", std::string(POPUP_RESTORE_QUESTION) + "000100" + POPUP_RESTORE_QUESTION_END, "-r", "100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rollback_env env;
        c.setup(env);
        const auto before = env.state();

        EXPECT_EQ(run_outcome::finished, rollback_run(env.settings, env.tools));

        EXPECT_EQ(std::vector<msg_double::call>{c.popup}, env.popups());
        EXPECT_TRUE(env.tools.stopped.empty());
        EXPECT_EQ(before, env.state());
        EXPECT_FALSE(env.launcher_started());
    }
}

// Entries whose type differs between the installed version and the backup
// (a folder where the backup has a file, a file where it has a folder, a
// link where it has either) are put back with the backup's type; nothing a
// link points at is touched.
TEST(Rollback, TypeChangesAndLinksAreRestoredAsTheBackupHasThem)
{
    rollback_env env;
    backup_options extra;
    extra.unreplaceable_system_entry = true;
    env.add_backup(100, extra);
    msg_double::make_folders(env.inst.system + "/extra.dat/inner/x");
    program_double::remove_tree(env.inst.client + "/data");
    sup_test::write_text(env.inst.client + "/data", "a file where a folder was\n");
    const std::string outside = env.inst.root / "outside";
    ::mkdir(outside.c_str(), 0755);
    sup_test::write_text(outside + "/keep.txt", "not ours\n");
    ::unlink((env.inst.system + "/lib/x.so").c_str());
    ASSERT_EQ(0, ::symlink((outside + "/keep.txt").c_str(), (env.inst.system + "/lib/x.so").c_str()));
    ::unlink((env.inst.client + "/readme.txt").c_str());
    ASSERT_EQ(0, ::symlink(outside.c_str(), (env.inst.client + "/readme.txt").c_str()));
    msg_double::set_answers(env.inst.msg_program(), "100");

    EXPECT_EQ(run_outcome::finished, rollback_run(env.settings, env.tools));

    EXPECT_EQ((staged_install::tree_snapshot{{"a.txt", "33188:client data 100\n"}}),
              staged_install::snapshot(env.inst.client + "/data"));
    EXPECT_EQ("extra\n", sup_test::read_text(env.inst.system + "/extra.dat"));
    EXPECT_EQ("library\n", sup_test::read_text(env.inst.system + "/lib/x.so"));
    EXPECT_EQ("readme 100\n", sup_test::read_text(env.inst.client + "/readme.txt"));
    EXPECT_EQ((staged_install::tree_snapshot{{"keep.txt", "33188:not ours\n"}}),
              staged_install::snapshot(outside));
    EXPECT_TRUE(env.log.has("[ do_client_system_rollback ]  check quorlix system installation PASSED. \n"));
    EXPECT_FALSE(sup_test::exists(env.inst.client + "/quorlix-sup.journal"));
}

// A restore that fails part-way (here: its fifth file operation fails, as on
// a read-only folder) keeps every backup and its journal, so that the next
// run, with nobody asked, finishes the restore from the same backup.
TEST(Rollback, FailedRestoreKeepsTheBackupsAndTheNextRunFinishesIt)
{
    rollback_env env;
    env.add_backup(99);
    env.add_backup(100);
    const std::set<std::string> backups = env.backup_entries();
    msg_double::set_answers(env.inst.msg_program(), "100");

    ::setenv("QUORLIX_SUP_FAULT_AT", "rollback:5", 1);
    const run_outcome first = rollback_run(env.settings, env.tools);
    ::unsetenv("QUORLIX_SUP_FAULT_AT");

    EXPECT_EQ(run_outcome::installation_broken, first);
    EXPECT_TRUE(env.log.has("[ do_client_system_rollback ]  error:  eXception caught.108 30\n"
                            "[ do_client_system_rollback ]    writing a file failed: Read-only file system\n"
                            "[ do_client_system_rollback ]  _no_ rollback done. \n"));
    EXPECT_EQ(backups, env.backup_entries());
    EXPECT_TRUE(sup_test::exists(env.inst.client + "/quorlix-sup.journal"));

    env.tools.stopped.clear();
    EXPECT_EQ(run_outcome::finished, rollback_run(env.settings, env.tools));

    EXPECT_EQ("client data 100\n", sup_test::read_text(env.inst.client + "/data/a.txt"));
    EXPECT_EQ("readme 100\n", sup_test::read_text(env.inst.client + "/readme.txt"));
    EXPECT_EQ("system binary 100\n", sup_test::read_text(env.inst.system + "/sys.bin"));
    EXPECT_FALSE(sup_test::exists(env.inst.client + "/quorlix-sup.journal"));
    // The launcher that started the recovery is waiting for it: not stopped.
    std::vector<std::string> stops = run_fixture::stops_in(env.inst.client);
    stops.erase(stops.begin() + 2);
    EXPECT_EQ(stops, env.tools.stopped);
    const auto shown = env.popups();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((msg_double::call{"-s", std::string(POPUP_RESTORE_SUCCEEDED) + "000100"}), shown.back());
}

// A restore killed right after it made a folder (0700, not yet the backup's
// mode) leaves the folder for the next restore, which gives it the backup's
// owner, group and mode: the folder being there already is no reason to
// leave it as it is, and the final check compares modes too.
TEST(Rollback, AFolderMadeByAKilledRestoreGetsTheBackupsModeFromTheNext)
{
    for (int n = 1; n < 200; ++n) {
        rollback_env env;
        env.add_backup(100);
        const std::string data = env.inst.client + "/data";
        ASSERT_EQ(0, ::chmod((env.client_backup(100) + "/data").c_str(), 0750));
        program_double::remove_tree(data);  // the newer version had none
        msg_double::set_answers(env.inst.msg_program(), "100");

        ::setenv("QUORLIX_SUP_KILL_AT", ("rollback:" + std::to_string(n)).c_str(), 1);
        sup_test::run_in_child(env.inst.root / "streams", [&] {
            return exit_status_of(rollback_run(env.settings, env.tools));
        });
        ::unsetenv("QUORLIX_SUP_KILL_AT");
        struct stat st;
        if (::lstat(data.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700)
            continue;  // killed at another moment

        ASSERT_TRUE(sup_test::exists(env.inst.client + "/quorlix-sup.journal"));
        EXPECT_EQ(run_outcome::finished, rollback_run(env.settings, env.tools)) << env.log.text();
        ASSERT_EQ(0, ::lstat(data.c_str(), &st));
        EXPECT_EQ(0750u, st.st_mode & 07777);
        EXPECT_EQ("client data 100\n", sup_test::read_text(data + "/a.txt"));
        EXPECT_FALSE(sup_test::exists(env.inst.client + "/quorlix-sup.journal"));
        return;
    }
    FAIL() << "no step between making a folder and setting its mode";
}

// Without an answer from the message program the rollback is not started,
// and the run says so (and ends with a failure) instead of treating silence
// as a No.
TEST(Rollback, MissingAnswerIsReportedNotTakenAsNo)
{
    rollback_env env;
    env.add_backup(100);
    // A folder in the message program's place, installed and saved with
    // the backup: none can be started.
    ::unlink(env.inst.msg_program().c_str());
    ::mkdir(env.inst.msg_program().c_str(), 0755);
    const std::string saved = env.client_backup(100) + "/" + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
    ::unlink(saved.c_str());
    ::mkdir(saved.c_str(), 0755);

    EXPECT_EQ(run_outcome::unanswered, rollback_run(env.settings, env.tools));

    EXPECT_TRUE(env.log.has("no answer from the message program; the rollback was not started.\n"))
        << env.log.text();
    EXPECT_TRUE(env.tools.stopped.empty());
}

TEST(DetectValidRollbacks, ChoosesOnlyTheNewestPairAndCleansUpWhatCannotServe)
{
    using entries = std::set<std::string>;
    backup_options broken_client;
    broken_client.corrupt_client_file = true;
    backup_options no_system_ver;
    no_system_ver.without_system_ver = true;
    const struct {
        const char* name;
        std::function<void(rollback_env&)> setup;
        std::string version;    // selected; empty for none
        bool backup_folder;     // whether B is there afterwards
        entries left;
        std::string log_line;
    } cases[] = {
        {"two intact pairs", [](rollback_env& e) { e.add_backup(100); e.add_backup(101); },
         "000101", true, {"client/000100", "client/000101", "system/000100", "system/000101"},
         "[ detect_valid_rollbacks ]  backups _AVAILABLE_ ...\n"},
        {"newest versions differ",
         [](rollback_env& e) {
             e.add_backup(100);
             e.add_backup(101);
             remove_tree(e.system_backup(101));
         },
         "", true, {}, "[ detect_valid_rollbacks ]  client backup/system backup missmatch.\n"},
        {"no six-digit client version",
         [](rollback_env& e) {
             e.add_backup(100);
             remove_tree(e.client_backup(100));
             msg_double::make_folders(e.backup() + "/client/12345/x");
             sup_test::write_text(e.backup() + "/client/notes.txt", "n\n");
         },
         "", true, {}, "[ detect_valid_rollbacks ]  no backup folders or broken backups\n"},
        {"newest client backup damaged",
         [&](rollback_env& e) { e.add_backup(100); e.add_backup(101, broken_client); }, "", true,
         {"client/000100", "system/000100"},
         "[ detect_valid_rollbacks ]  check backed up quorlix client installation FAILED. \n"},
        {"newest pair without system version file",
         [&](rollback_env& e) { e.add_backup(100); e.add_backup(101, no_system_ver); }, "", true,
         {"client/000100", "system/000100"},
         "[ check_bk_system_component ]  error:  eXception caught.101 0\n"},
        {"no backup folder", [](rollback_env&) {}, "", false, {},
         "[ detect_valid_rollbacks ]  _no_ valid rollbacks detected.\n"},
        {"no client backup folder",
         [](rollback_env& e) {
             e.add_backup(100);
             remove_tree(e.backup() + "/client");
         },
         "", true, {}, "does _not_ exist.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rollback_env env;
        c.setup(env);

        EXPECT_EQ(c.version, detect_valid_rollbacks(env.settings).value_or(""));

        EXPECT_EQ(c.backup_folder, sup_test::exists(env.backup()));
        EXPECT_EQ(c.left, env.backup_entries());
        EXPECT_TRUE(env.log.has(c.log_line)) << env.log.text();
    }
}

TEST(DetectValidRollbacks, FallsBackToTheOlderPairOnlyInALaterSearch)
{
    rollback_env env;
    backup_options broken_client;
    broken_client.corrupt_client_file = true;
    env.add_backup(100);
    env.add_backup(101, broken_client);

    EXPECT_EQ(std::nullopt, detect_valid_rollbacks(env.settings));
    EXPECT_EQ("000100", detect_valid_rollbacks(env.settings));
}

TEST(Rmtree, ReportsAFailureAndKeepsTheFolderWhenAskedTo)
{
    rollback_env env;
    const std::string folder = env.inst.root / "f";
    msg_double::make_folders(folder + "/sub/x");
    sup_test::write_text(folder + "/sub/file", "x");

    EXPECT_TRUE(rmtree_only(folder, "[p] "));
    EXPECT_TRUE(sup_test::exists(folder));
    EXPECT_TRUE(staged_install::snapshot(folder).empty());
    EXPECT_TRUE(rmtree(folder, ""));
    EXPECT_FALSE(sup_test::exists(folder));

    EXPECT_FALSE(rmtree(folder, "[p] "));
    EXPECT_TRUE(env.log.has("[p] [rmtree]       error:  eXception caught.101 0\n"));
    EXPECT_TRUE(env.log.has("[p] [rmtree]       cleanup content+folder '" + folder + "'  _FAILED_ !!!\n"));
    EXPECT_FALSE(rmtree_only(folder, ""));
    EXPECT_TRUE(env.log.has("[rmtree_only]  cleanup content , _not_ folder '" + folder + "'  _FAILED_ !!!\n"));
}

} // namespace
