// The processor installed set-user-id root in an installation that root
// owns, started by its user as the launcher starts it: an administrator's
// update is applied and every file stays root's; the user's programs run as
// the user; anyone else is told they lack the rights and nothing changes.
#include "raised_rights.h"

#include <supprocessor/popups.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>

#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

using namespace staged_install;
using namespace raised_rights;

// A member of the administrators' group has the update applied: the
// installation becomes 000102, every entry root's and writable by root
// alone (set-user-id bits kept), the folders holding saved processors
// reachable only by administrators; the engine's check, the pop-ups and the
// launcher ran as the user with the user's groups and display; the log is
// the user's.
TEST_F(RaisedRights, AnAdministratorsUpdateIsAppliedAndEverythingStaysRoots)
{
    EXPECT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();

    EXPECT_EQ("client data 102\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
    EXPECT_EQ("new in 102\n", sup_test::read_text(inst_dir + "/new.txt"));
    EXPECT_EQ("system binary 102\n", sup_test::read_text(inst_dir + "/sys.bin"));
    EXPECT_FALSE(sup_test::exists(inst_dir + "/readme.txt"));
    EXPECT_FALSE(sup_test::exists(inst_dir + "/quorlix-sup.journal"));

    const std::string user = user_with({admin});
    EXPECT_EQ(user + "-registry\n", record("launcher"));
    const std::vector<std::string> engine = lines_of(record("mail"));
    ASSERT_EQ(2u, engine.size());
    for (const std::string& line : engine)
        EXPECT_EQ(0u, line.find(user + "--file-verify " + INSTALLED + "/updates/")) << line;
    // Every pop-up of the normal and the apply run started: the message
    // program they use is one the user may run (the copy saved in backup/
    // is not).
    EXPECT_EQ(std::string::npos, inst->log().find("Error launching")) << inst->log();
    // The please-wait pop-ups may be taken down before they record
    // themselves; those that did ran as the user.
    for (const std::string& line : lines_of(record("msg")))
        EXPECT_EQ(0u, line.find(user)) << line;

    struct stat st;
    ASSERT_EQ(0, ::stat((user_dir + "/quorlix-sup.log").c_str(), &st));
    EXPECT_EQ(raised_sandbox::USER_ID, st.st_uid);

    for (const auto& entry : owned_state(inst_dir)) {
        const std::string& state = entry.second;
        const bool kept_for_admins = entry.first == "backup" || entry.first == "tmp";
        const std::string owner = kept_for_admins ? "0:" + std::to_string(admin) : "0:0";
        EXPECT_NE(std::string::npos, state.find(" " + owner)) << entry.first << " " << state;
        struct stat entry_st;
        ASSERT_EQ(0, ::lstat((inst_dir + "/" + entry.first).c_str(), &entry_st));
        if (!S_ISLNK(entry_st.st_mode)) {
            EXPECT_EQ(0u, entry_st.st_mode & 022) << entry.first << " is writable by others";
        }
        if (kept_for_admins) {
            EXPECT_EQ(0750u, entry_st.st_mode & 07777) << entry.first;
        }
    }
    ASSERT_EQ(0, ::stat((inst_dir + "/lib/x.so").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((inst_dir + "/backup/client/000101/" + PROGRAM_NAME).c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
}

// Anyone else is told they lack the rights, by the message program running
// as them; the installation, its packages and its folders stay exactly as
// they were. Started by hand, the apply run refuses the same way.
TEST_F(RaisedRights, AnyoneElseIsToldAndNothingChanges)
{
    const tree_snapshot before = owned_state(inst_dir);
    const std::string refusal = std::string(
        "#OK You need to be logged in as a user with full administrative rights for\\n"
        "this computer before you can use the software update feature of Quorlix Mail.\\n"
        "Current version: 000101");
    const std::string user = user_with({});

    // Status 4: an update was found and not installed.
    EXPECT_EQ(4, run_processor(arguments(), {}, false)) << inst->log();
    EXPECT_EQ(before, owned_state(inst_dir));
    EXPECT_EQ((std::vector<std::string>{user + "-s " + refusal}), lines_of(record("msg"))) << inst->log();
    EXPECT_NE(std::string::npos, inst->log().find("The user doesn't have SUP rights ..."));

    ::unlink((records + "/msg").c_str());
    EXPECT_EQ(255, run_processor(arguments({"--apply", "000102", "000102"}), {}, false));
    EXPECT_EQ(before, owned_state(inst_dir));
    EXPECT_EQ((std::vector<std::string>{user + "-s " + refusal}), lines_of(record("msg")));
    EXPECT_FALSE(sup_test::exists(records + "/launcher"));
}

// Root that may not raise hard limits (no CAP_SYS_RESOURCE, as on some
// virtual machines) cannot give the run its fixed limits back: the log says
// which limit stays instead of the run going on with it silently.
TEST_F(RaisedRights, ALimitRootCannotRaiseBackIsLogged)
{
    const int status = raised_sandbox::run(inst_dir, [&] {
        if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
            return 80;
        const rlimit cpu{100, 100};
        if (::setrlimit(RLIMIT_CPU, &cpu) != 0)
            return 81;
        return raised_sandbox::run_as_user(arguments(), {}, environment());
    });
    if (status == 80)
        GTEST_SKIP() << "the capability bounding set cannot be changed here";
    EXPECT_EQ(4, status) << inst->log();
    EXPECT_NE(std::string::npos,
              inst->log().find("\n[ main                      ]  Resource limit not restored: RLIMIT_CPU stays at "
                               "100/100 (wanted unlimited/unlimited); the programs started with root's rights "
                               "keep it\n"))
        << inst->log();
}

// A limit root cannot raise back that would cut a run on the installation
// short (a file size limit, a handful of descriptors) stops that run before
// it changes anything, with a line in the log: an administrator's update is
// not begun, and a restore is left, journal and all, to the next start.
TEST_F(RaisedRights, ARunOnTheInstallationRefusesLimitsRootCannotRaise)
{
    switch_journal journal;
    journal.restore_version = "000101";
    journal.newer_client_list = read_whole_file(inst_dir + "/" + CLIENT_VERSION_FILE);
    journal.newer_system_list = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);
    const struct {
        const char* what;
        int resource;
        rlim_t value;
        bool recover;
        int status;
        const char* line;
    } cases[] = {
        {"update, file size", RLIMIT_FSIZE, 1u << 20, false, 4,
         "Resource limit too low for this run: RLIMIT_FSIZE is 1048576/1048576 (the run needs "
         "unlimited); nothing was changed.\n"},
        {"restore, descriptors", RLIMIT_NOFILE, 16, true, 255,
         "Resource limit too low for this run: RLIMIT_NOFILE is 16/16 (the run needs at least "
         "256); nothing was changed.\n"},
        {"restore, stack", RLIMIT_STACK, 32u << 10, true, 255,
         "Resource limit too low for this run: RLIMIT_STACK is 32768/32768 (the run needs at least "
         "1048576); nothing was changed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.recover) {
            ::mkdir((inst_dir + "/backup").c_str(), 0700);
            write_journal(inst_dir, journal);
        }
        ::unlink((user_dir + "/quorlix-sup.log").c_str());
        const tree_snapshot before = owned_state(inst_dir);
        const int status = raised_sandbox::run(inst_dir, [&] {
            if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
                return 80;
            const rlimit low{c.value, c.value};
            if (::setrlimit(c.resource, &low) != 0)
                return 81;
            return raised_sandbox::run_as_user(
                c.recover ? arguments({"--recover"}) : arguments(), c.recover ? std::vector<gid_t>{}
                                                                              : std::vector<gid_t>{admin},
                environment());
        });
        if (status == 80)
            GTEST_SKIP() << "the capability bounding set cannot be changed here";
        EXPECT_EQ(c.status, status) << inst->log();
        EXPECT_NE(std::string::npos, inst->log().find("[ main                      ]  " + std::string(c.line)))
            << inst->log();
        EXPECT_EQ(before, owned_state(inst_dir)) << inst->log();
        EXPECT_FALSE(sup_test::exists(records + "/msg"));
    }
    EXPECT_TRUE(sup_test::exists(inst_dir + "/" + sw_update::journal_file));
}

// Started with raised rights, the processor works only on the installation
// it was built for and only for its caller: another folder, or ids that are
// not the caller's, are refused before anything, even the log, is made.
TEST_F(RaisedRights, OnlyTheBuiltInstallationAndTheCallersOwnIds)
{
    const std::string elsewhere = base / "elsewhere";
    ::mkdir(elsewhere.c_str(), 0755);
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"--client-folder", elsewhere, "--user-folder", user_dir, "--system-folder", INSTALLED,
          "--uid", std::to_string(raised_sandbox::USER_ID), "--gid", std::to_string(raised_sandbox::GROUP_ID)},
         "it works only on"},
        {{"--client-folder", INSTALLED, "--user-folder", user_dir, "--system-folder", INSTALLED,
          "--uid", "0", "--gid", "0"},
         "--uid and --gid must be the caller's own"},
        {{"--client-folder", INSTALLED, "--user-folder", "home/.quorlix", "--system-folder", INSTALLED,
          "--uid", std::to_string(raised_sandbox::USER_ID), "--gid", std::to_string(raised_sandbox::GROUP_ID)},
         "the user folder must be an absolute path"},
    };
    const tree_snapshot before = owned_state(inst_dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(2, run_processor(c.args, {admin}, false));
        EXPECT_FALSE(sup_test::exists(user_dir + "/quorlix-sup.log"));
        EXPECT_EQ(before, owned_state(inst_dir));
    }
}

// An update cut short after its journal: whoever logs in first has it
// finished. The launcher of a user outside the administrators' group starts
// the installed processor with "--recover"; that keeps root for the restore
// alone, hands it to the copy saved with the backup (which the user cannot
// even look at), and the installation is 000101 again, whole and root's,
// the journal gone; the log and the pop-up are the user's. Without a
// journal the same command changes nothing and offers nothing.
TEST_F(RaisedRights, AnyUserHasAnInterruptedUpdateFinished)
{
    const auto product = [&] {
        tree_snapshot out;
        for (const auto& e : owned_state(inst_dir))
            if (e.first.rfind("backup", 0) != 0 && e.first.rfind("tmp", 0) != 0 &&
                e.first.rfind("updates", 0) != 0 && e.first != "quorlix-sup.lock")
                out.insert(e);
        return out;
    };
    const tree_snapshot v101 = product();
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    ASSERT_EQ("client data 102\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();

    // A cut in the middle of the copy-over: the journal names 000101, one
    // file is back at 000101, the rest is 000102.
    switch_journal journal;
    journal.restore_version = "000101";
    journal.newer_client_list = read_whole_file(inst_dir + "/" + CLIENT_VERSION_FILE);
    journal.newer_system_list = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);
    write_journal(inst_dir, journal);
    sup_test::write_text(inst_dir + "/data/a.txt",
                         sup_test::read_text(inst_dir + "/backup/client/000101/data/a.txt"));
    for (const char* record : {"msg", "launcher"})
        ::unlink((records + "/" + record).c_str());
    ::unlink((user_dir + "/quorlix-sup.log").c_str());

    EXPECT_EQ(0, run_processor(arguments({"--recover"}), {}, false)) << inst->log();
    const std::string log = inst->log();
    EXPECT_EQ(v101, product()) << log;
    EXPECT_FALSE(sup_test::exists(inst_dir + "/" + sw_update::journal_file));
    EXPECT_NE(std::string::npos,
              log.find("handing the restore to the processor saved with version 000101: '" + INSTALLED +
                       "/backup/client/000101/" + PROGRAM_NAME + "'"))
        << log;
    EXPECT_NE(std::string::npos, log.find("version 000101 restored.")) << log;
    struct stat st;
    ASSERT_EQ(0, ::stat((user_dir + "/quorlix-sup.log").c_str(), &st));
    EXPECT_EQ(raised_sandbox::USER_ID, st.st_uid);
    EXPECT_EQ((std::vector<std::string>{user_with({}) + "-s " + POPUP_RESTORE_SUCCEEDED + "000101"}),
              lines_of(record("msg")));
    EXPECT_FALSE(sup_test::exists(records + "/launcher")) << "the launcher waits for the restore itself";

    // Nothing left to finish: nothing changes, nothing is asked.
    const tree_snapshot after = owned_state(inst_dir);
    ::unlink((records + "/msg").c_str());
    EXPECT_EQ(0, run_processor(arguments({"--recover"}), {}, false));
    EXPECT_EQ(after, owned_state(inst_dir));
    EXPECT_FALSE(sup_test::exists(records + "/msg"));
    EXPECT_NE(std::string::npos, inst->log().find("no interrupted update or restore to finish."));
}

// While a journal exists, only the recovery of a user outside the
// administrators' group takes root: then for all its ids, so that the user
// can neither signal nor trace it, and it lets the lock go before its
// pop-up waits for the user. That user's normal run and rollback run go on
// with the user's ids alone (and are refused), and so does the recovery
// once there is no journal: it ends at once.
TEST_F(RaisedRights, OnlyTheRecoveryOfAnInterruptedUpdateTakesRootAndNeverForAPopUp)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    struct stat st;
    ASSERT_EQ(0, ::stat((inst_dir + "/quorlix-sup.lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777) << "the lock is open to other users";
    EXPECT_EQ(0u, st.st_uid);

    switch_journal journal;
    journal.restore_version = "000101";
    journal.newer_client_list = read_whole_file(inst_dir + "/" + CLIENT_VERSION_FILE);
    journal.newer_system_list = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);
    write_journal(inst_dir, journal);

    const std::string user = std::to_string(raised_sandbox::USER_ID);
    const std::string as_user = "Uid: " + user + " " + user + " " + user + " " + user + " lock free";
    const std::string ids_of_user =
        "user ids: real " + user + ", effective " + user + ", saved " + user;
    struct {
        const char* name;
        std::vector<std::string> extra;
        int status;
        std::string run_ids;  // as the pop-up sees its run
        std::string popup;    // the start of the pop-up's text
    } const cases[] = {
        {"normal run", {}, 255, as_user, POPUP_INSTALLATION_CORRUPTED},
        {"rollback", {"--rollback"}, 0, as_user,
         std::string(POPUP_NEED_ADMIN_RIGHTS).substr(0, 40)},
        // Last: it finishes the update, and the journal is gone.
        {"recovery", {"--recover"}, 0, "Uid: 0 0 0 0 lock free", POPUP_RESTORE_SUCCEEDED},
    };
    for (const auto& c : cases) {
        for (const char* record : {"msg", "msg-run"})
            ::unlink((records + "/" + record).c_str());
        ::unlink((user_dir + "/quorlix-sup.log").c_str());
        EXPECT_EQ(c.status, run_processor(arguments(c.extra), {}, false)) << c.name << inst->log();
        EXPECT_EQ((std::vector<std::string>{c.run_ids}), lines_of(record("msg-run")))
            << c.name << "\n" << inst->log();
        const std::vector<std::string> shown = lines_of(record("msg"));
        ASSERT_EQ(1u, shown.size()) << c.name;
        EXPECT_EQ(0u, shown[0].find(user_with({}) + "-s " + c.popup)) << c.name << ": " << shown[0];
        if (c.run_ids == as_user) {
            EXPECT_NE(std::string::npos, inst->log().find(ids_of_user)) << c.name << inst->log();
        }
    }
    EXPECT_FALSE(sup_test::exists(inst_dir + "/" + sw_update::journal_file)) << inst->log();

    // No journal: the recovery gives up root before anything and ends.
    ::unlink((records + "/msg").c_str());
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    EXPECT_EQ(0, run_processor(arguments({"--recover"}), {}, false));
    EXPECT_NE(std::string::npos, inst->log().find(ids_of_user)) << inst->log();
    EXPECT_NE(std::string::npos, inst->log().find("no interrupted update or restore to finish."));
    EXPECT_FALSE(sup_test::exists(records + "/msg"));
}

// An administrator's rollback asks its question and tells the outcome with
// the lock let go (the user may leave either pop-up open), and restores
// under the lock in between: 000101 is back.
TEST_F(RaisedRights, ARollbackHoldsTheLockForNoPopUp)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    for (const char* record : {"msg", "msg-run", "launcher"})
        ::unlink((records + "/" + record).c_str());

    EXPECT_EQ(0, run_processor(arguments({"--rollback"}), {admin}, false)) << inst->log();
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
    const std::string user = std::to_string(raised_sandbox::USER_ID);
    const std::string run = "Uid: " + user + " 0 0 0 lock free";
    EXPECT_EQ((std::vector<std::string>{run, run}), lines_of(record("msg-run"))) << inst->log();
    const std::vector<std::string> shown = lines_of(record("msg"));
    ASSERT_EQ(2u, shown.size()) << inst->log();
    EXPECT_EQ(0u, shown[0].find(user_with({admin}) + "-s " + POPUP_RESTORE_QUESTION + "000101"))
        << shown[0];
    EXPECT_EQ(user_with({admin}) + "-s " + POPUP_RESTORE_SUCCEEDED + "000101", shown[1]);
}

// The recovery's caller hands it, as its output and error, a pipe it never
// reads and has filled, and leaves it no log (a folder holds the log's
// name): the run, which takes root for the restore, writes nothing there,
// so nothing holds it, under the lock or before. It restores 000101 and
// ends; the pipe holds only what the caller put in it.
TEST_F(RaisedRights, ARecoveryWritesNothingToTheStreamsItsCallerHandedIt)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    const std::string log_name = user_dir + "/quorlix-sup.log";
    ::unlink(log_name.c_str());
    ASSERT_EQ(0, ::mkdir(log_name.c_str(), 0700));

    int ends[2];
    ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
    const sw_update::unique_fd out(ends[0]);
    const sw_update::unique_fd in(ends[1]);
    ASSERT_EQ(0, ::fcntl(in.get(), F_SETFL, O_NONBLOCK));
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(in.get(), "xxxxxxxxxxxxxxxx", 16)) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(EAGAIN, errno);
    // The run would wait on it, as on any pipe a caller hands over.
    ASSERT_EQ(0, ::fcntl(in.get(), F_SETFL, 0));

    EXPECT_EQ(0, raised_sandbox::run(inst_dir, [&] {
                  return raised_sandbox::run_as_user(arguments({"--recover"}), {}, environment(), in.get());
              }));
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt"));
    EXPECT_FALSE(sup_test::exists(inst_dir + "/" + sw_update::journal_file));
    ASSERT_EQ(0, ::fcntl(out.get(), F_SETFL, O_NONBLOCK));
    std::string held;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
        held.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(std::string(filled, 'x'), held);
}

// The recovery stops the caller's programs of the product before it takes
// root for all its ids, and only those: another user's program of the same
// name, running beside the caller's, is still running afterwards.
TEST_F(RaisedRights, ARecoveryStopsOnlyItsCallersPrograms)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    const std::string programs = base / "programs";
    raised_sandbox::make_product_named_program(programs);

    const int status = raised_sandbox::run(inst_dir, [&] {
        const pid_t own = raised_sandbox::start_program_as(programs + "/quorlix-gui", raised_sandbox::USER_ID);
        const pid_t other = raised_sandbox::start_program_as(programs + "/quorlix-gui", raised_sandbox::OTHER_USER_ID);
        if (own < 0 || other < 0)
            return 10;
        if (raised_sandbox::run_as_user(arguments({"--recover"}), {}, environment()) != 0)
            return 11;
        int own_end = 0;
        const bool own_stopped = ::waitpid(own, &own_end, WNOHANG) == own && WIFSIGNALED(own_end) &&
                                 WTERMSIG(own_end) == SIGTERM;
        const bool other_runs = ::waitpid(other, nullptr, WNOHANG) == 0;
        ::kill(other, SIGKILL);
        ::kill(own, SIGKILL);
        return own_stopped ? (other_runs ? 0 : 13) : 12;
    });
    EXPECT_EQ(0, status) << "10: a program did not start, 11: the recovery failed, 12: the caller's "
                            "program was not stopped, 13: another user's program was stopped\n"
                         << inst->log();
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}

// Without a journal the recovery ends at once, as the launcher needs it to
// at every start: it stops none of the caller's programs and does not wait
// for the lock another run holds.
TEST_F(RaisedRights, ARecoveryWithoutAJournalStopsNothingAndWaitsForNoLock)
{
    const std::string programs = base / "programs";
    raised_sandbox::make_product_named_program(programs);
    const sw_update::unique_fd held(
        ::open((inst_dir + "/quorlix-sup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(0, ::flock(held.get(), LOCK_EX | LOCK_NB));

    const int status = raised_sandbox::run(inst_dir, [&] {
        const pid_t own = raised_sandbox::start_program_as(programs + "/quorlix-gui", raised_sandbox::USER_ID);
        if (own < 0)
            return 10;
        const int run = raised_sandbox::run_as_user(arguments({"--recover"}), {}, environment());
        const bool lives = ::waitpid(own, nullptr, WNOHANG) == 0;
        ::kill(own, SIGKILL);
        return run != 0 ? 11 : lives ? 0 : 12;
    });
    const std::string log = inst->log();
    EXPECT_EQ(0, status) << "10: the program did not start, 11: the recovery failed, 12: the "
                            "caller's program was stopped\n"
                         << log;
    EXPECT_NE(std::string::npos, log.find("no interrupted update or restore to finish.")) << log;
    EXPECT_EQ(std::string::npos, log.find("waiting for it")) << log;
}

// An interrupted update on an installation mounted read-only, where its
// journal can neither go nor be marked: when the tree is still the whole
// old version (the run was cut before it moved anything, or a restore
// before had finished and only its journal stayed), the recovery's own
// check finds it whole, and the run ends with the status that lets the
// launcher start it (6), saying that the update could not be finished. What
// the product keeps beside its versions (the processor's own files, the
// engine's programs) does not count. A tree that mixes the two versions
// (a changed file or mode, a file or folder beside the old version's, a
// temporary file of the update's, a component with its version file
// already 000102) does not start, and is told as the broken installation
// it is. Nothing changes either way.
TEST_F(RaisedRights, AWholeOldVersionOnAReadOnlyInstallationStarts)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    const sw_update::byte_vector client_102 = read_whole_file(inst_dir + "/" + CLIENT_VERSION_FILE);
    const sw_update::byte_vector system_102 = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);
    // Back at 000101 (its backup kept), then the journal of an update to
    // 000102 that had not moved anything yet.
    journal_back_to_101(inst_dir);
    ASSERT_EQ(0, run_processor(arguments({"--recover"}), {}, false)) << inst->log();
    ASSERT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
    write_journal(inst_dir, {"000101", client_102, system_102});
    const sw_update::byte_vector system_101 = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);

    const auto put = [&](const std::string& name, const std::string& content) {
        sup_test::write_text(inst_dir + "/" + name, content);
    };
    const auto drop = [&](const std::string& name) { ::unlink((inst_dir + "/" + name).c_str()); };
    const std::string whole = std::string(POPUP_UPDATE_FAILED) + "000101";
    const std::string mixed = POPUP_RESTORE_CORRUPTED;
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        int status;
        std::string popup;
    };
    const Case cases[] = {
        {"whole 000101", [] {}, [] {}, 6, whole},
        {"what the product keeps beside it",
         [&] {
             ::mkdir((inst_dir + "/updates-failed").c_str(), 0755);
             put("quorlix-sup.attempts", "000102 1\n");
             put("quorlix-ctl", "the engine's\n");
         },
         [&] {
             ::rmdir((inst_dir + "/updates-failed").c_str());
             drop("quorlix-sup.attempts");
             drop("quorlix-ctl");
         },
         6, whole},
        {"one file already 000102", [&] { put("data/a.txt", "client data 102\n"); },
         [&] { put("data/a.txt", "client data 101\n"); }, 255, mixed},
        {"a file of 000102 beside it", [&] { put("new.txt", "new in 102\n"); }, [&] { drop("new.txt"); }, 255,
         mixed},
        {"a folder beside it", [&] { ::mkdir((inst_dir + "/share").c_str(), 0755); },
         [&] { ::rmdir((inst_dir + "/share").c_str()); }, 255, mixed},
        {"a temporary file of the update's", [&] { put("sys.bin.sup-part", "system binary 102\n"); },
         [&] { drop("sys.bin.sup-part"); }, 255, mixed},
        {"a mode changed", [&] { ::chmod((inst_dir + "/data/a.txt").c_str(), 0600); },
         [&] { ::chmod((inst_dir + "/data/a.txt").c_str(), 0644); }, 255, mixed},
        {"the system component 000102 with its version file",
         [&] {
             put("sys.bin", "system binary 102\n");
             write_bytes(inst_dir + "/" + SYSTEM_VERSION_FILE, system_102);
         },
         [&] {
             put("sys.bin", "system binary 101\n");
             write_bytes(inst_dir + "/" + SYSTEM_VERSION_FILE, system_101);
         },
         255, mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        ::unlink((records + "/msg").c_str());
        ::unlink((user_dir + "/quorlix-sup.log").c_str());
        const tree_snapshot before = owned_state(inst_dir);
        const int status = raised_sandbox::run(inst_dir, [&] {
            if (::mount(nullptr, INSTALLED.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return 80;
            return raised_sandbox::run_as_user(arguments({"--recover"}), {}, environment());
        });
        ASSERT_NE(80, status) << "the installation could not be made read-only";
        EXPECT_EQ(c.status, status) << inst->log();
        EXPECT_EQ(before, owned_state(inst_dir));
        EXPECT_EQ((std::vector<std::string>{user_with({}) + "-s " + c.popup}), lines_of(record("msg")))
            << inst->log();
        c.undo();
    }
}
