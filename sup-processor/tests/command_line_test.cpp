// Command line, parameter check, run-state dispatch and exit statuses of the
// update processor. Every run happens in a child process with a temporary
// user folder, because the processor points its streams at its log there.
#include "test_support.h"

#include <supprocessor/command_line.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_main.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_ids.h>
#include <supprocessor/user_session.h>

#include <quorlix/build_config.h>

#include <swupdate/exception.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <limits>
#include <optional>
#include <unistd.h>

using sup_test::read_text;
using sup_test::run_in_child;
using sup_test::run_program;
using sup_test::temp_dir;

namespace {

// Run-state handlers that only log which of them ran and end with an
// outcome of their own, so the exit status shows the dispatch too.
constexpr int NORMAL_STATUS = 0;     // finished
// Each handler ends with its own outcome, and these are the exit statuses the tests expect
// sup_main to give for them, so the status alone shows which branch ran; 255 is also how an exit
// with -1 is seen.
constexpr int APPLY_STATUS = 255;    // copy_over_failed
constexpr int ROLLBACK_STATUS = 1;   // installation_busy
constexpr int USER_DEL_STATUS = 246; // requests_too_young

// Every handler writes a different line to the log, so a test can find which branch ran and count
// how many times it ran.
run_state_handlers recording_handlers()
{
    run_state_handlers h;
    h.normal_run = [](sup_settings&, sw_update::file_tools&) {
        log_printf("ran normal\n");
        return run_outcome::finished;
    };
    h.apply_run = [](sup_settings&, sw_update::file_tools&) {
        log_printf("ran apply\n");
        return run_outcome::copy_over_failed;
    };
    h.rollback_run = [](sup_settings&, sw_update::file_tools&) {
        log_printf("ran rollback\n");
        return run_outcome::installation_busy;
    };
    // The kill-all hook returns nothing and only logs; the user-deletion tests check that it comes
    // once before the rounds, or not at all when the ids cannot be taken.
    h.user_del_kill_all = [](const sup_settings&) { log_printf("killed all\n"); };
    h.user_del_run = [](sup_settings&) {
        log_printf("ran user_del\n");
        return run_outcome::requests_too_young;
    };
    return h;
}

// The user-deletion run takes the ids it is given before it opens its log
// in the user folder: a test folder must belong to them, as a real user
// folder does.
void give_to_user(const temp_dir& dir, uid_t uid, gid_t gid)
{
    // Only root can hand the folder to other ids; run unprivileged, the folder stays the tester's
    // own and nothing is checked here.
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(dir.path().c_str(), uid, gid), 0);
    }
}

// sup_main in a child; argv[0] is "sup".
int run_main(const std::vector<std::string>& arguments, const std::string& stream_file,
             const run_state_handlers& handlers)
{
    // sup_main runs in the child, so a handler that exits, throws or changes ids cannot affect the
    // test process; the lambda's return is the status the tests compare.
    return run_in_child(stream_file, [&] {
        // copies must outlive argv, because argv_of builds pointers into these strings.
        std::vector<std::string> copies{"sup"};
        copies.insert(copies.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = sup_test::argv_of(copies);
        // argc counts the "sup" in front, so it is one more than arguments.size().
        return sup_main(static_cast<int>(copies.size()), argv.data(), handlers);
    });
}

TEST(CommandLine, ProgramNameIsTheTextAfterTheLaterSeparator)
{
    // Worked cases: 2000 'x' give the first 1023 of them; with 1500 'x' then "/tail" the separator
    // lies beyond byte 1023 and is not seen; with "/" then 1500 'x' the separator is byte 0,
    // leaving the 1022 bytes after it within the searched 1023.
    const struct {
        std::string argv0;
        std::string name;
    } cases[] = {
        {"/usr/local/quorlix/quorlix-sup-processor", "quorlix-sup-processor"},
        {"C:\\q\\sup.exe", "sup.exe"},
        {"a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"plain", "plain"},
        {"folder/", ""},
        {std::string(2000, 'x'), std::string(1023, 'x')},
        // Only the first 1023 bytes are searched for a separator.
        {std::string(1500, 'x') + "/tail", std::string(1023, 'x')},
        {"/" + std::string(1500, 'x'), std::string(1022, 'x')},
    };
    for (const auto& c : cases) {
        // A copy gives argv a non-const pointer without writing into the case table.
        std::string argv0 = c.argv0;
        char* argv[] = {&argv0[0], nullptr};
        sup_settings settings;
        store_program_name(1, argv, settings);
        EXPECT_EQ(settings.program_name, c.name) << c.argv0.substr(0, 40);
    }
}

// Together with the cases below, this fixes the rule that an id can never come out of bad text as
// 0, which would be root.
TEST(CommandLine, IdsAreWholeDecimalNumbers)
{
    // 2147483647 is the largest accepted value; 2147483648 is one past the int32 maximum, and
    // 99999999999 has eleven digits and fails the length cap.
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"501", 501}, {"0", 0}, {"65535", 65535}, {"2147483647", 2147483647},
        {"x", std::nullopt}, {"", std::nullopt}, {"  42", std::nullopt}, {"42x", std::nullopt},
        {"-7", std::nullopt}, {"+8", std::nullopt}, {"2147483648", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_id(c.text), c.value) << '"' << c.text << '"';
}

TEST(CommandLine, NormalRunListsParametersChecksThemAndDispatches)
{
    temp_dir dir;
    // The check is expected to print this folder with its two trailing slashes reduced to one, and
    // the client folder's trailing backslash removed.
    const std::string user = dir.path() + "//";
    const int status = run_main({"--client-folder", "C:\\q\\", "--user-folder", user,
                                 "--system-folder", "/sys", "--uid", "501", "--gid", "20",
                                 "--watchdog", "--xterm", "--no-user-check"},
                                dir / "streams", recording_handlers());
    EXPECT_EQ(status, NORMAL_STATUS);
    // Everything goes into the log, and nothing reaches the streams the child started with.
    EXPECT_EQ(read_text(dir / "streams"), "");

    const std::string pp = "[ process_parameters        ] ";
    const std::string cp = "[ check_parameters          ] ";
    // The log opens with three blank lines, then lists every argument in the order given, with a
    // trailing space, before the parsed folders and the run state.
    const std::string expected =
        "\n\n\n" +
        pp + " in progress ...\n" +
        pp + " all parameters: --client-folder C:\\q\\ --user-folder " + user +
        " --system-folder /sys --uid 501 --gid 20 --watchdog --xterm --no-user-check \n" +
        pp + " user_folder:   '" + user + "'\n" +
        pp + " client_folder: 'C:\\q\\'\n" +
        pp + " system_folder: '/sys'\n" +
        pp + " run_state:   NORMAL_RUN\n" +
        pp + " done.\n" +
        cp + " in progress ...\n" +
        cp + " run state: NORMAL_RUN\n" +
        cp + " user_folder:   '" + dir.path() + "/'\n" +
        cp + " client_folder: 'C:\\q'\n" +
        cp + " system_folder: '/sys'\n" +
        cp + " done.\n" +
        "ran normal\n";
    EXPECT_EQ(read_text(dir / "quorlix-sup.log"), expected);
    // The log is the user's alone, like every other file of the user folder.
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "quorlix-sup.log").c_str(), &st));
    // No group or other permission bit may be set on the log.
    EXPECT_EQ(0u, st.st_mode & 077) << std::oct << (st.st_mode & 07777);
}

TEST(CommandLine, RunStateOptionsChooseTheBranch)
{
    // In the last two cases the later of --rollback and --user-delete decides the run state,
    // whichever comes first.
    const struct {
        std::vector<std::string> options;
        int status;
        const char* listed;
        const char* ran;
    } cases[] = {
        {{}, NORMAL_STATUS, "run_state:   NORMAL_RUN\n", "ran normal\n"},
        {{"--apply", "000200", "000200"}, APPLY_STATUS, "run_state:   APPLY_RUN\n", "ran apply\n"},
        {{"--rollback"}, ROLLBACK_STATUS, "run_state:   ROLLBACK_RUN\n", "ran rollback\n"},
        {{"--user-delete"}, USER_DEL_STATUS, "run_state:   USER_DEL_RUN\n", "ran user_del\n"},
        {{"--rollback", "--user-delete"}, USER_DEL_STATUS, "run_state:   USER_DEL_RUN\n", "ran user_del\n"},
        {{"--user-delete", "--rollback"}, ROLLBACK_STATUS, "run_state:   ROLLBACK_RUN\n", "ran rollback\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        // Every case is given ids 1 and 1 and owns its folder, because the user-deletion cases
        // take those ids before they open the log.
        give_to_user(dir, 1, 1);
        std::vector<std::string> args{"--client-folder", "/c", "--user-folder", dir.path(),
                                      "--system-folder", "/s", "--uid", "1", "--gid", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(run_main(args, dir / "streams", recording_handlers()), c.status) << c.ran;
        const std::string log = read_text(dir / "quorlix-sup.log");
        EXPECT_NE(log.find(c.listed), std::string::npos) << c.ran;
        EXPECT_NE(log.find(c.ran), std::string::npos) << c.ran;
        // A single "ran " line means that the first and last matches are the same position.
        EXPECT_EQ(log.find("ran "), log.rfind("ran ")) << "exactly one branch for " << c.ran;
    }
}

TEST(CommandLine, ApplyRunListsAndChecksItsVersions)
{
    temp_dir dir;
    // Ids 0 and 0 pass the check here, so root's ids are accepted as given.
    const int status = run_main({"--client-folder", "/c", "--user-folder", dir.path(),
                                 "--system-folder", "/s", "--uid", "0", "--gid", "0",
                                 "--apply", "000300", "000300"},
                                dir / "streams", recording_handlers());
    EXPECT_EQ(status, APPLY_STATUS);
    const std::string log = read_text(dir / "quorlix-sup.log");
    const std::string pp = "[ process_parameters        ] ";
    const std::string cp = "[ check_parameters          ] ";
    // The parse lists the versions with ": " and the check with " = "; both blocks must appear
    // exactly like this.
    EXPECT_NE(log.find(pp + " run_state:   APPLY_RUN\n" +
                       pp + " processed_client_version: '000300'\n" +
                       pp + " processed_system_version: '000300'\n" + pp + " done.\n"),
              std::string::npos);
    EXPECT_NE(log.find(cp + " run state: APPLY_RUN\n" +
                       cp + " processed_client_version = '000300'\n" +
                       cp + " processed_system_version = '000300'\n" +
                       cp + " user_folder:   '"),
              std::string::npos);
}

// Each case runs the built program; it must stop in the parameter check,
// before any run state, with -1 (seen as 255).
TEST(CommandLine, ParameterCheckFailuresEndWithMinusOne)
{
    // Every failing case must end with these two lines right after its own error lines.
    const std::string cp = "[ check_parameters          ] ";
    const std::string failed = "[ main                      ]  Error checking paramters.\n"
                               "[ main                      ]  Exit with code: -1\n";
    const std::vector<std::string> ids = {"--uid", "1", "--gid", "1"};
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string lines;
    } cases[] = {
        {"uid 65535 counts as not given", {"--uid", "65535", "--gid", "1"},
         cp + " Error: uid/gid was not specified\n"},
        {"gid 65535 in a rollback", {"--rollback", "--uid", "1", "--gid", "65535"},
         cp + " run state: ROLLBACK_RUN\n" + cp + " Error: uid/gid was not specified\n"},
        {"an empty system folder in a user deletion", {"--user-delete", "--system-folder", "", "--uid", "1", "--gid", "1"},
         cp + " run state: NORMAL_RUN\n" + cp + " Error: system folder was not specified\n"},
        {"apply with differing versions", {"--uid", "1", "--gid", "1", "--apply", "000200", "000201"},
         cp + " Error: bad processed versions ... \n" + cp + " Error:    processed_client_version = '000200'\n" +
         cp + " Error:    processed_system_version = '000201'\n"},
        // The versions name folders of the staging.
        {"apply with a version that is a path", {"--uid", "1", "--gid", "1", "--apply", "../../x", "../../x"},
         cp + " Error: bad processed versions ... \n" + cp + " Error:    processed_client_version = '../../x'\n" +
         cp + " Error:    processed_system_version = '../../x'\n"},
        {"apply without uid", {"--uid", "65535", "--gid", "1", "--apply", "000200", "000200"},
         cp + " Error: uid/gid was not specified\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        // The folder is handed to ids 1 and 1 as in a real run, so no case can fail just because
        // the log cannot be opened.
        give_to_user(dir, 1, 1);
        std::vector<std::string> args{"--user-folder", dir.path(), "--client-folder", "/c",
                                      "--system-folder", "/s"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The built program exits with -1, which its parent sees as 255.
        EXPECT_EQ(run_program(args, dir / "streams"), 255) << c.what;
        const std::string log = read_text(dir / "quorlix-sup.log");
        EXPECT_NE(log.find(c.lines + failed), std::string::npos) << c.what << "\n" << log;
        // No "done." line means the check stopped at its first error.
        EXPECT_EQ(log.find(cp + " done."), std::string::npos) << c.what;
        // Failures are reported only in the log, and the child's streams stay empty.
        EXPECT_EQ(read_text(dir / "streams"), "") << c.what;
    }
}

// A command line the program does not understand, or one without a value
// or option it needs, is refused before anything happens: the reason and
// the usage on standard error, status 2, and no log created.
TEST(CommandLine, CommandLineFaultsAreRefusedBeforeAnythingChanges)
{
    const struct {
        const char* what;
        std::vector<std::string> options;
        const char* reason;
    } cases[] = {
        {"no arguments at all", {}, "--client-folder is required"},
        {"an unknown word", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "1", "--gid", "1", "odd"},
         "unknown option 'odd'"},
        {"an unknown option", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "1", "--gid", "1", "--frobnicate"},
         "unknown option '--frobnicate'"},
        {"no system folder", {"--client-folder", "/c", "--uid", "1", "--gid", "1"}, "--system-folder is required"},
        {"no client folder", {"--system-folder", "/s", "--uid", "1", "--gid", "1"}, "--client-folder is required"},
        {"no uid", {"--client-folder", "/c", "--system-folder", "/s", "--gid", "1"}, "--uid is required"},
        {"no gid in a rollback", {"--rollback", "--client-folder", "/c", "--system-folder", "/s", "--uid", "1"},
         "--gid is required"},
        {"an option given last without its value", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "1", "--gid"},
         "option --gid needs a value"},
        {"apply with one version", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "1", "--gid", "1", "--apply", "000200"},
         "--apply needs the processed client and system versions"},
        // A value is taken as it stands: "--uid" here is the client folder.
        {"a value that looks like an option", {"--client-folder", "--uid", "--system-folder", "/s", "--gid", "1"},
         "--uid is required"},
        // An id that is not a number must never read as 0, that is root.
        {"uid x", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "x", "--gid", "1"},
         "--uid 'x' is not a number"},
        {"gid with a tail in a user deletion", {"--user-delete", "--client-folder", "/c", "--system-folder", "/s", "--uid", "1", "--gid", "1x"},
         "--gid '1x' is not a number"},
        {"negative uid", {"--client-folder", "/c", "--system-folder", "/s", "--uid", "-1", "--gid", "1"},
         "--uid '-1' is not a number"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        std::vector<std::string> args;
        // Only the case without arguments gets no --user-folder, so its command line is empty.
        if (std::string(c.what) != "no arguments at all")
            args = {"--user-folder", dir.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Status 2 separates command-line faults from check failures, which end with 255.
        EXPECT_EQ(run_program(args, dir / "streams"), 2) << c.what;
        const std::string streams = read_text(dir / "streams");
        // Position 0 means the program name and reason are the very first line on the streams,
        // followed straight away by the usage.
        EXPECT_EQ(streams.find("quorlix-sup-processor: " + std::string(c.reason) + "\n"
                               "usage: quorlix-sup-processor --client-folder FOLDER"),
                  0u)
            << c.what << "\n" << streams;
        // A refused command line never opens or creates the log.
        EXPECT_FALSE(sup_test::exists(dir / "quorlix-sup.log")) << c.what;
    }
}

// "--help" and "--version" answer on standard output, wherever they stand,
// and run nothing.
TEST(CommandLine, HelpAndVersionAnswerAndRunNothing)
{
    const struct {
        std::vector<std::string> options;
        std::string starts;
    } cases[] = {
        {{"--help"}, "usage: quorlix-sup-processor --client-folder FOLDER"},
        {{"--version"}, std::string("quorlix-sup-processor ") + quorlix::build::version_text + "\n"},
        {{"--client-folder", "/c", "--version", "--rollback"},
         std::string("quorlix-sup-processor ") + quorlix::build::version_text + "\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        std::vector<std::string> args = {"--user-folder", dir.path()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Status 0 and no log show that nothing ran.
        EXPECT_EQ(run_program(args, dir / "streams"), 0) << c.starts;
        EXPECT_EQ(read_text(dir / "streams").find(c.starts), 0u) << read_text(dir / "streams");
        EXPECT_FALSE(sup_test::exists(dir / "quorlix-sup.log"));
    }
    temp_dir dir;
    ASSERT_EQ(run_program({"--help"}, dir / "streams"), 0);
    const std::string help = read_text(dir / "streams");
    // The help must name every option, including those no test here uses.
    for (const char* option : {"--client-folder", "--user-folder", "--system-folder", "--uid", "--gid",
                               "--apply", "--rollback", "--user-delete", "--user-delete-currentuser",
                               "--xterm", "--no-user-check", "--watchdog", "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(CommandLine, ExceptionLeavingABranchEndsWithMinusOne)
{
    const struct {
        const char* what;
        std::function<run_outcome(sup_settings&, sw_update::file_tools&)> normal;
        const char* line;
    } cases[] = {
        {"library exception", [](sup_settings&, sw_update::file_tools&) -> run_outcome { throw sw_update::exception(401, 5, "f", 1); },
         "[ main                      ]  error:  eXception caught.401 5\n"
         "[ main                      ]    the update package or version file does not decode\n"},
        {"other exception", [](sup_settings&, sw_update::file_tools&) -> run_outcome { throw std::logic_error("x"); },
         "[ main                      ]  error:  unknown eXception caught.\n[ main                      ]    x\n"},
        {"no message", [](sup_settings&, sw_update::file_tools&) -> run_outcome { throw 5; },
         "[ main                      ]  error:  unknown eXception caught.\n"},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        run_state_handlers h = recording_handlers();
        h.normal_run = c.normal;
        EXPECT_EQ(run_main({"--client-folder", "/c", "--user-folder", dir.path(), "--system-folder",
                            "/s", "--uid", "1", "--gid", "1"},
                           dir / "streams", h),
                  255) << c.what;
        const std::string log = read_text(dir / "quorlix-sup.log");
        // These lines must be the very end of the log, so nothing is logged after the exception.
        EXPECT_EQ(log.substr(log.size() - std::strlen(c.line)), c.line) << c.what;
    }
}

TEST(CommandLine, UserDeletionRepeatsItsRunWhileItAsksForMore)
{
    // run_again makes the deletion run another round; the first outcome other than run_again ends
    // it and sets the status.
    const run_outcome again = run_outcome::run_again;
    const struct {
        std::vector<run_outcome> results;
        int status;
    } cases[] = {
        {{again, again, run_outcome::finished}, 0},
        {{run_outcome::requests_too_young}, 246},
        {{again, run_outcome::user_folder_invalid}, 255},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        give_to_user(dir, 1, 1);
        run_state_handlers h = recording_handlers();
        // round is captured by reference, so each call takes the next planned outcome.
        std::size_t round = 0;
        h.user_del_run = [&](sup_settings&) {
            log_printf("round\n");
            return c.results[round++];
        };
        EXPECT_EQ(run_main({"--user-delete", "--client-folder", "/c", "--user-folder", dir.path(),
                            "--system-folder", "/s", "--uid", "1", "--gid", "1"},
                           dir / "streams", h),
                  c.status);
        // The kill-all hook runs once, before the first round, and not once per round.
        std::string expected = "[ main                      ]  USER_DEL_RUN mode in progress ...\n"
                               "killed all\n";
        for (std::size_t i = 0; i < c.results.size(); ++i)
            expected += "round\n";
        const std::string log = read_text(dir / "quorlix-sup.log");
        // Everything from the first "[ main" line onward must be exactly this, so no other line
        // falls between the rounds.
        EXPECT_EQ(log.substr(log.find("[ main")), expected);
    }
}

// A process that is not root cannot take group 0: the run must stop there,
// before it stops any program or touches the user folder. Run as root, the
// child first becomes an ordinary user.
TEST(CommandLine, UserDeletionFailsWhenTheGroupCannotBeTaken)
{
    // As root the child first becomes 65534; otherwise it keeps the tester's own ids.
    const uid_t uid = ::geteuid() == 0 ? 65534 : ::getuid();
    const gid_t gid = ::geteuid() == 0 ? 65534 : ::getgid();
    // refused is a group the unprivileged child does not hold: 0, or 1 when its own gid is 0.
    const gid_t refused = gid != 0 ? 0 : 1;
    for (const bool current_user : {true, false}) {
        temp_dir dir;
        give_to_user(dir, uid, gid);
        std::vector<std::string> args{"--user-delete", "--client-folder", "/c",
                                      "--user-folder", dir.path(), "--system-folder", "/s",
                                      "--uid", std::to_string(uid), "--gid",
                                      std::to_string(refused)};
        // --user-delete-currentuser goes right after --user-delete, so both kinds of deletion are
        // checked.
        if (current_user)
            args.insert(args.begin() + 1, "--user-delete-currentuser");
        const int status = run_in_child(dir / "streams", [&] {
            // A root child drops its groups, gid and uid in that order, because once the uid is
            // set the later calls would no longer be allowed; 99 marks a failed drop.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 ||
                                     ::setuid(uid) != 0))
                return 99;
            std::vector<std::string> copies{"sup"};
            copies.insert(copies.end(), args.begin(), args.end());
            std::vector<char*> argv = sup_test::argv_of(copies);
            return sup_main(static_cast<int>(copies.size()), argv.data(), recording_handlers());
        });
        EXPECT_EQ(status, 255) << current_user;
        const std::string log = read_text(dir / "quorlix-sup.log");
        // The exception line must come straight after the mode line and carry EPERM as its second
        // number.
        EXPECT_NE(log.find("[ main                      ]  USER_DEL_RUN mode in progress ...\n"
                           "[ main                      ]  error:  eXception caught.122 " +
                           std::to_string(EPERM) + "\n"),
                  std::string::npos)
            << log;
        // The failure comes before the deletion stops any program.
        EXPECT_EQ(log.find("killed all"), std::string::npos);
    }
}

} // namespace

namespace {

// Dropping root leaves none of root's groups, whatever the process held: the
// child holds groups 0 and 4 (and group id 0) before the drop, and neither
// may survive it; root cannot be taken back either. A raised run's drop
// gives the process exactly its caller's groups.
TEST(UserIds, DroppingRootLeavesNoneOfRootsGroups)
{
    // Only root can take groups 0 and 4 before the drop.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hold groups 0 and 4 before the drop";
    const struct {
        const char* what;
        std::function<void()> drop;
        std::vector<gid_t> exactly;  // empty: any groups but 0 and 4
    } cases[] = {
        {"to a user's ids, groups from the group database",
         [] { drop_to_user_ids(65534, 65534); }, {}},
        {"a raised run to its caller, the caller's groups",
         [] {
             user_session session;
             session.raised = true;
             session.uid = 65534;
             session.gid = 65534;
             session.groups = {100, 65534};
             // With raised set and the same uid as the session, drop_root passes the session's
             // groups to drop_to_user_ids; it also clears the environment, since
             // session.environment is empty.
             drop_root(session, 65534, 65534);
         },
         {100, 65534}},
    };
    for (const auto& c : cases) {
        temp_dir dir;
        // Written by the child through the stream it started with: once the
        // ids are dropped it may not create files in the test's folder.
        const std::string report = dir / "streams";
        const int status = run_in_child(report, [&] {
            const gid_t roots[] = {0, 4};
            // 90 marks a failed setup and 91 a drop that threw, so neither can be mistaken for a
            // passed check.
            if (::setgroups(2, roots) != 0 || ::setgid(0) != 0)
                return 90;
            try {
                c.drop();
            } catch (...) {
                return 91;
            }
            // The first call gives the count and the second fills the vector; the resize keeps
            // only what was returned.
            std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
            groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
            std::string text;
            for (const gid_t g : groups)
                text += std::to_string(g) + " ";
            text += "| " + std::to_string(::getuid()) + " " + std::to_string(::getgid());
            // If either root's uid or group 0 can be taken back, "regained" is appended and the
            // test fails.
            text += ::setuid(0) == 0 || ::setegid(0) == 0 ? " regained" : "";
            std::fputs(text.c_str(), stdout);
            return 0;
        });
        ASSERT_EQ(0, status) << c.what;
        const std::string text = read_text(report);
        // A leading space lets " 0 " match the first group as well; "100 65534 | 65534 65534"
        // gives " 100 65534 ".
        const std::string groups = " " + text.substr(0, text.find('|'));
        EXPECT_EQ(std::string::npos, groups.find(" 0 ")) << c.what << ": " << text;
        EXPECT_EQ(std::string::npos, groups.find(" 4 ")) << c.what << ": " << text;
        // Real uid and gid must both be 65534 after the drop.
        EXPECT_NE(std::string::npos, text.find("| 65534 65534")) << c.what << ": " << text;
        EXPECT_EQ(std::string::npos, text.find("regained")) << c.what;
        if (!c.exactly.empty()) {
            std::string expected = " ";
            for (const gid_t g : c.exactly)
                expected += std::to_string(g) + " ";
            // The comparison follows the order getgroups returns, so the expected list must be in
            // that order.
            EXPECT_EQ(expected, groups) << c.what;
        }
    }
}

} // namespace
