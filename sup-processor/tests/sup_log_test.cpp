// Log set-up, step prefixes and the common step lines.
#include "test_support.h"

#include <supprocessor/sup_log.h>

#include <platformprocess/process.h>

#include <swupdate/exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using sup_test::read_text;
using sup_test::run_in_child;
using sup_test::temp_dir;
using sup_test::write_text;

namespace {

struct prefix_case {
    const char* constant;
    const char* text;
    std::size_t length;
};

// Each prefix is compared both by text and by length, so a table entry whose text and stated width
// disagree also fails. For example, "[rmtree]      " is the 8 characters of "[rmtree]" plus 6
// spaces, which gives 14.
TEST(SupLog, EveryStepPrefixHasItsExactTextAndWidth)
{
    const prefix_case cases[] = {
        {PREFIX_MAIN, "[ main                      ] ", 30},
        {PREFIX_PROCESS_PARAMETERS, "[ process_parameters        ] ", 30},
        {PREFIX_CHECK_PARAMETERS, "[ check_parameters          ] ", 30},
        {PREFIX_GET_CLIENT_VERSION, "[ get_client_version        ] ", 30},
        {PREFIX_GET_SYSTEM_VERSION, "[ get_system_version        ] ", 30},
        {PREFIX_CHECK_CLIENT_COMPONENT, "[ check_client_component    ] ", 30},
        {PREFIX_CHECK_SYSTEM_COMPONENT, "[ check_system_component    ] ", 30},
        {PREFIX_SEARCH_CLIENT_SYS_UPDATES, "[ search_client_sys_updates ] ", 30},
        {PREFIX_CHECK_SUP_SIGNATURES, "[ check sup signatures ]      ", 30},
        {PREFIX_DO_CLIENT_SYSTEM_SUP, "[ do_client_system_sup ]      ", 30},
        {PREFIX_DO_CLIENT_BACKUP, "[ do_client_backup          ] ", 30},
        {PREFIX_DO_SYSTEM_BACKUP, "[ do_system_backup          ] ", 30},
        {PREFIX_DO_CLIENT_TMP, "[ do_client_tmp            ] ", 29},
        {PREFIX_DO_SYSTEM_TMP, "[ do_system_tmp            ] ", 29},
        {PREFIX_PROCESS_CLIENT_COMPONENT, "[ process_client_component ] ", 29},
        {PREFIX_PROCESS_SYSTEM_COMPONENT, "[ process_system_component ] ", 29},
        {PREFIX_DO_CLIENT_SYSTEM_APPLY, "[ do_client_system_apply    ] ", 30},
        {PREFIX_CHECK_NEW_CLIENT_COMPONENT, "[ check new client component] ", 30},
        {PREFIX_CHECK_NEW_SYSTEM_COMPONENT, "[ check new system component] ", 30},
        {PREFIX_DELETE_OLD_CLIENT_COMPONENT, "[ delete old client componen] ", 30},
        {PREFIX_DELETE_OLD_SYSTEM_COMPONENT, "[ delete old system componen] ", 30},
        {PREFIX_DO_CLIENT_SYSTEM_ROLLBACK, "[ do_client_system_rollback ] ", 30},
        {PREFIX_ROLLBACK_CHECK_CLIENT_COMPONENT, "[ check_client_component ] ", 27},
        {PREFIX_ROLLBACK_CHECK_SYSTEM_COMPONENT, "[ check_system_component ] ", 27},
        {PREFIX_DETECT_VALID_ROLLBACKS, "[ detect_valid_rollbacks ] ", 27},
        {PREFIX_CHECK_BK_CLIENT_COMPONENT, "[ check_bk_client_component ] ", 30},
        {PREFIX_CHECK_BK_SYSTEM_COMPONENT, "[ check_bk_system_component ] ", 30},
        {PREFIX_RMTREE, "[rmtree]      ", 14},
        {PREFIX_RMTREE_ONLY, "[rmtree_only] ", 14},
        {PREFIX_USER_DEL_KILL_ALL, "[ user_del_run::kill_all          ]", 35},
        {PREFIX_USER_DEL_DETECT_ERS_FILES, "[ user_del_run::detect_ers_files  ]", 35},
        {PREFIX_USER_DEL_ASK_USER, "[ user_del_run::ask_user          ]", 35},
        {PREFIX_USER_DEL_CALL_QUORLIX_MAIL, "[ user_del_run::call_quorlix_mail ]", 35},
        {PREFIX_USER_DEL_DELETE_DOT_QUORLIX, "[ user_del_run::delete_dot_quorlix]", 35},
        {PREFIX_USER_DEL_RUN, "[ user_del_run::run               ]", 35},
    };
    for (const prefix_case& c : cases) {
        EXPECT_STREQ(c.constant, c.text);
        // The quotes around the text in the failure message make trailing spaces visible.
        EXPECT_EQ(std::strlen(c.constant), c.length) << '"' << c.text << '"';
    }
}

// Sets up the log at path in a child whose streams start in outside, writes a
// marker to both streams, and returns what the child left in outside.
std::string open_log_in_child(const std::string& path, const std::string& outside,
                              bool as_unprivileged_user = false)
{
    // run_in_child points the child's streams at outside before the body runs. open_log is
    // expected to move them to the log, so whatever still lands in outside shows that a stream was
    // not moved.
    const int status = run_in_child(outside, [&] {
        // Root passes every permission check: the child gives up root first
        // where a test needs a file it may read but not write.
        if (as_unprivileged_user && ::geteuid() == 0) {
            // The supplementary groups and the group are set before the user: once setuid has
            // dropped root, the process may no longer change its groups. Returning 99 makes the
            // status check below fail instead of running the test as root.
            const gid_t group = 65534;
            if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                return 99;
        }
        // log_printf writes to the error stream and printf to the output stream, so the markers
        // show where each stream ended up.
        open_log(path);
        log_printf("err-line\n");
        std::printf("out-line\n");
        return 0;
    });
    EXPECT_EQ(status, 0);
    return read_text(outside);
}

// The log is made the user's alone (0600), like every file of the user
// folder, whatever the umask would let others read.
TEST(SupLog, MissingLogIsCreatedPrivateAndBothStreamsAppendToIt)
{
    temp_dir dir;
    // A umask of 022 would leave a plainly created file at 0644, so the 0600 check below only
    // passes if open_log sets the mode itself. The saved umask is put back afterwards so later
    // tests are unaffected.
    const mode_t saved = ::umask(022);
    const std::string outside = open_log_in_child(dir / "quorlix-sup.log", dir / "streams");
    ::umask(saved);
    // An empty outside file means neither marker escaped the log.
    EXPECT_EQ(outside, "");
    // Opening the log writes three line ends before anything the run reports.
    EXPECT_EQ(read_text(dir / "quorlix-sup.log"), "\n\n\nerr-line\nout-line\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "quorlix-sup.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SupLog, LogBelowLimitIsAppendedToAndAtLimitIsEmptied)
{
    temp_dir dir;
    const std::string log = dir / "quorlix-sup.log";

    // One byte under LOG_SIZE_LIMIT keeps the old content, and the run is appended after it.
    write_text(log, std::string(LOG_SIZE_LIMIT - 1, 'x'));
    open_log_in_child(log, dir / "streams");
    EXPECT_EQ(read_text(log), std::string(LOG_SIZE_LIMIT - 1, 'x') + "\n\n\nerr-line\nout-line\n");

    // At exactly LOG_SIZE_LIMIT bytes the old content is dropped, and the log holds only this
    // run's three line ends and markers.
    write_text(log, std::string(LOG_SIZE_LIMIT, 'x'));
    open_log_in_child(log, dir / "streams");
    EXPECT_EQ(read_text(log), "\n\n\nerr-line\nout-line\n");
}

TEST(SupLog, TwoRunsLeaveBothRunsEachAfterThreeLineEnds)
{
    temp_dir dir;
    const std::string log = dir / "quorlix-sup.log";
    open_log_in_child(log, dir / "streams");
    open_log_in_child(log, dir / "streams");
    // Each run adds its own three line ends, so two runs give two blocks of "\n\n\n" followed by
    // the markers.
    EXPECT_EQ(read_text(log), "\n\n\nerr-line\nout-line\n\n\n\nerr-line\nout-line\n");
}

// What a run reports while it holds the installation's lock, and what the
// programs it starts meanwhile write, reaches the log only once it lets go,
// in the order it was written. A run that holds the lock from its start
// has its log set up then, after its three line ends.
TEST(SupLog, ReportsHeldUnderTheLockReachTheLogInOrderOnceLetGo)
{
    temp_dir dir;
    const std::string log = dir / "quorlix-sup.log";
    const std::string seen = dir / "seen";
    // While reports are held, flush_log does not reach the log file: the copy taken into seen
    // before release_reports holds only "before". Held output from both streams and from the
    // spawned program is written out in order on release.
    EXPECT_EQ(0, run_in_child(dir / "streams", [&] {
                  open_log(log);
                  log_printf("before\n");
                  hold_reports();
                  log_printf("held\n");
                  std::fputs("held out\n", stdout);
                  flush_log();
                  platformprocess::spawn_options inherit;
                  inherit.clean = platformprocess::clean_state::never;
                  // clean_state::never lets /bin/echo inherit the run's streams, so its line is
                  // held along with the run's own output.
                  platformprocess::run("/bin/echo", {"from a program"}, inherit);
                  log_printf("held again\n");
                  flush_log();
                  write_text(seen, read_text(log));
                  release_reports();
                  log_printf("after\n");
                  // Exit status 1 flags that reports_held still reports true after
                  // release_reports.
                  return reports_held() ? 1 : 0;
              }));
    EXPECT_EQ("\n\n\nbefore\n", read_text(seen));
    EXPECT_EQ("\n\n\nbefore\nheld\nheld out\nfrom a program\nheld again\nafter\n", read_text(log));

    const std::string later = dir / "later.log";
    EXPECT_EQ(0, run_in_child(dir / "streams", [&] {
                  // Passing open_log to hold_reports defers even the log's creation. Returning 1
                  // when the file already exists catches a log that was opened too early.
                  hold_reports([&] { return open_log(later); });
                  log_printf("from the start\n");
                  flush_log();
                  if (sup_test::exists(later))
                      return 1;
                  release_reports();
                  log_printf("after\n");
                  return 0;
              }));
    EXPECT_EQ("\n\n\nfrom the start\nafter\n", read_text(later));
    // Output held from the start must reach the later log only, never the inherited streams.
    EXPECT_EQ(std::string::npos, read_text(dir / "streams").find("from the start"));
}

TEST(SupLog, EmptyPathOrUncreatableLogKeepsTheInheritedStreams)
{
    temp_dir dir;
    // An empty path and a path whose parent folder is missing both leave the markers in the
    // inherited streams file.
    EXPECT_EQ(open_log_in_child("", dir / "streams-a"), "err-line\nout-line\n");
    EXPECT_EQ(open_log_in_child(dir / "missing/quorlix-sup.log", dir / "streams-b"),
              "err-line\nout-line\n");
    // A folder in the log's place cannot be measured or emptied.
    ASSERT_EQ(::mkdir((dir / "quorlix-sup.log").c_str(), 0700), 0);
    EXPECT_EQ(open_log_in_child(dir / "quorlix-sup.log", dir / "streams-c"),
              "err-line\nout-line\n");
}

// The log lies in the user's folder, and a run may be root's: whatever the
// user put in the log's place (a link to a file or to a name not yet there,
// a second name of another file, a FIFO) is neither written, emptied,
// created nor waited for; the run keeps its inherited streams.
TEST(SupLog, NothingPlantedInTheLogsPlaceIsWrittenThrough)
{
    temp_dir dir;
    const std::string log = dir / "quorlix-sup.log";
    // The victim is larger than LOG_SIZE_LIMIT, so emptying it through the planted name would show
    // up as a change.
    const std::string big(LOG_SIZE_LIMIT + 10, 'v');
    const std::string victim = dir / "victim";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"link to a big file", [&] { ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0); }},
        {"link to a small file",
         [&] {
             write_text(victim, "small\n");
             ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
         }},
        {"dangling link", [&] { ASSERT_EQ(::symlink((dir / "made").c_str(), log.c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The victim is rewritten on each round because the previous case's plant or run may have
        // changed it.
        write_text(victim, big);
        c.plant();
        // The snapshot is taken after plant, because the small-file case replaces the victim
        // inside plant.
        const std::string before = read_text(victim);
        EXPECT_EQ(open_log_in_child(log, dir / "streams"), "err-line\nout-line\n");
        EXPECT_EQ(read_text(victim), before);
        // For the dangling link, the file it names must not have been created through it.
        EXPECT_FALSE(sup_test::exists(dir / "made"));
        ::unlink(log.c_str());
        ::unlink((dir / "streams").c_str());
    }
}

TEST(SupLog, ReadableButUnwritableLogKeepsTheInheritedStreams)
{
    temp_dir dir;
    // Mode 0755 on the folder lets the child reach the file even after it has given up root.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string log = dir / "quorlix-sup.log";
    write_text(log, "old\n");
    // Mode 0444 makes the log readable but not writable, so opening it for appending fails for a
    // user other than root.
    ASSERT_EQ(::chmod(log.c_str(), 0444), 0);
    EXPECT_EQ(open_log_in_child(log, dir / "streams", true), "err-line\nout-line\n");
    // The old content is untouched, so the log was neither emptied nor appended to.
    EXPECT_EQ(read_text(log), "old\n");
}

TEST(SupLog, RunStepWritesTheCommonLinesAndResult)
{
    struct step_case {
        const char* what;
        std::function<bool()> body;
        int result;
        const char* lines;
    };
    // The child's exit status is run_step's result: 1 after a step that returned true, and 0 after
    // one that returned false or threw. Only success prints "done.".
    const step_case cases[] = {
        {"success", [] { return true; }, 1,
         "[rmtree]       in progress ...\n[rmtree]       done.\n"},
        {"own failure", [] { log_printf("own reason\n"); return false; }, 0,
         "[rmtree]       in progress ...\nown reason\n"},
        // The coded line, and under it what failed, on what, and why.
        {"library exception", []() -> bool { throw sw_update::exception(122, 1, "x.cpp", 7); }, 0,
         "[rmtree]       in progress ...\n[rmtree]       error:  eXception caught.122 1\n"
         "[rmtree]         setting the group id failed: Operation not permitted\n"},
        {"library exception naming its file", []() -> bool {
             throw sw_update::exception(sw_update::error_open_failed, EACCES, "/x/y", "x.cpp", 7);
         }, 0,
         "[rmtree]       in progress ...\n[rmtree]       error:  eXception caught.106 13\n"
         "[rmtree]         opening a file failed: /x/y: Permission denied\n"},
        {"other exception", []() -> bool { throw std::runtime_error("boom"); }, 0,
         "[rmtree]       in progress ...\n[rmtree]       error:  unknown eXception caught.\n"
         "[rmtree]         boom\n"},
        {"exception without a message", []() -> bool { throw 5; }, 0,
         "[rmtree]       in progress ...\n[rmtree]       error:  unknown eXception caught.\n"},
    };
    for (const step_case& c : cases) {
        temp_dir dir;
        // No log is opened here, so run_step's lines go straight to the streams file that
        // run_in_child set up.
        const int status = run_in_child(dir / "streams", [&] { return run_step(PREFIX_RMTREE, c.body); });
        EXPECT_EQ(status, c.result) << c.what;
        EXPECT_EQ(read_text(dir / "streams"), c.lines) << c.what;
    }
}

} // namespace
