// Pop-ups through the message program's double, stopping programs by name
// and the controller signals (through the seams, so nothing the test did not
// start is ever signalled).
#include "test_support.h"

#include <supprocessor/msg_program.h>
#include <supprocessor/popups.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/exception.h>

#include <msg_double/msg_double.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using sup_test::temp_dir;

namespace {

// Tests the pop-up helpers against a double of the message program, plus the helpers that stop
// programs by name and signal the controller. Each test gets a fresh folder as the client folder,
// with the double installed at the path msg_program_path_in derives from it. The double's answers
// are scripted beforehand, and the calls it records are read back afterwards. Stopping and
// signalling go through replaceable seams, so the tests only ever see what would be sent.
class Popups : public testing::Test {
protected:
    void SetUp() override
    {
        settings = sup_settings{};
        settings.client_folder = root.path();
        settings.msg_program_path = msg_program_path_in(root.path());
        msg_double::make_folders(settings.msg_program_path);
        msg_double::install(settings.msg_program_path);
    }
    void TearDown() override
    {
        // The lambdas installed by tests capture locals by reference, so the seams are cleared
        // before those locals go out of scope.
        set_program_stopper(nullptr);
        set_program_signaller(nullptr);
    }

    std::vector<msg_double::call> calls() const
    {
        return msg_double::read_calls(settings.msg_program_path);
    }

    // True when the child pid ended by SIGKILL (reaps it).
    static bool killed(pid_t pid)
    {
        // Waits for the child, which also reaps it, so each pid can be checked only once.
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) &&
               WTERMSIG(status) == SIGKILL;
    }

    sup_settings settings;
    temp_dir root;
};


} // namespace

TEST_F(Popups, YesNoIsYesOnlyForStatus100)
{
    const struct {
        const char* answer;
        bool expected;
    } cases[] = {{"100", true}, {"0", false}, {"1", false}, {"101", false}, {"killed", false}};
    std::string script;
    for (const auto& c : cases)
        script += std::string(c.answer) + " ";
    // The double gives the answers in order, one per call, so the five questions below meet 100,
    // 0, 1, 101 and killed in turn.
    msg_double::set_answers(settings.msg_program_path, script);

    for (const auto& c : cases)
        EXPECT_EQ(c.expected, popup_yesno(settings, "#Yes #No Go on?")) << c.answer;

    const std::vector<msg_double::call> all = calls();
    ASSERT_EQ(5u, all.size());
    // The question is passed unchanged after "-s" and is followed by "-r 100".
    EXPECT_EQ((msg_double::call{"-s", "#Yes #No Go on?", "-r", "100"}), all[0]);
}

TEST_F(Popups, InformationalWaitsAndPassesTheTextUnchanged)
{
    const std::string text = std::string(POPUP_UPDATE_FAILED) + "000100";
    testing::internal::CaptureStderr();
    popup_informational(settings, text);
    const std::string log = testing::internal::GetCapturedStderr();
    // An informational pop-up passes its text as a single "-s" argument, with no answer flag.
    EXPECT_EQ((std::vector<msg_double::call>{{"-s", text}}), calls());
    EXPECT_NE(std::string::npos, log.find("[ popup_informational   ] DONE\n"));
}

TEST_F(Popups, MissingMessageProgramIsLoggedAndAnswersNo)
{
    // The folder "missing" is never created, so every launch fails.
    settings.msg_program_path = root / "missing/quorlix-msg";
    const std::string error =
        "[ popup_informational   ] Error launching " + settings.msg_program_path + "\n";

    testing::internal::CaptureStderr();
    popup_informational(settings, "#OK hello");
    EXPECT_FALSE(popup_yesno(settings, "#Yes #No hello"));
    popup_plswait(settings, "# Please wait ...");
    const std::size_t pid_after_failed_start = static_cast<std::size_t>(settings.plswait_pid);
    popup_plswait_kill(settings);
    const std::string log = testing::internal::GetCapturedStderr();

    // The message and the question both log the same launch error, and the failed question counts
    // as No.
    EXPECT_EQ(2u, sup_test::occurrences(log, error)) << log;  // the message and the question
    EXPECT_NE(std::string::npos, log.find("[ popup_plswait   ] Error launching " + settings.msg_program_path));
    // A please-wait that failed to start leaves the pid at 0, so the kill that follows logs
    // killing process 0.
    EXPECT_EQ(0u, pid_after_failed_start);
    EXPECT_NE(std::string::npos, log.find("[popup_plswait          ] killing process: 0\n"));
}

TEST_F(Popups, PleaseWaitRunsUntilKilledAndOnlyTheLatestIsKept)
{
    popup_plswait(settings, "# Please wait ...\\nfirst");
    const pid_t first = settings.plswait_pid;
    popup_plswait(settings, "# Please wait ...\\nsecond");
    const pid_t second = settings.plswait_pid;
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    // Waiting for both recorded calls makes sure both dialogs are running before the kill.
    ASSERT_EQ(2u, msg_double::wait_for_calls(settings.msg_program_path, 2).size());

    // The kill stops only the pid kept in settings, which is the second dialog, and resets it to
    // 0. The first dialog keeps running until the test kills it itself.
    popup_plswait_kill(settings);
    EXPECT_EQ(0, settings.plswait_pid);
    EXPECT_TRUE(killed(second));
    int status = 0;
    EXPECT_EQ(0, ::waitpid(first, &status, WNOHANG));  // still showing
    ::kill(first, SIGKILL);
    EXPECT_TRUE(killed(first));
}

TEST_F(Popups, KillProcessStopsByNameWithTheClientFolder)
{
    std::vector<std::pair<std::string, std::string>> stopped;
    // Every stop request reaches the seam together with the client folder. The throw for the
    // launcher checks that kill_process logs a failed stop instead of passing the exception on.
    set_program_stopper([&](const std::string& name, const std::string& folder) {
        stopped.emplace_back(name, folder);
        if (name == "quorlix-launcher")
            SW_UPDATE_THROW(sw_update::error_fork_failed, 0);
    });
    testing::internal::CaptureStderr();
    kill_process(settings, "quorlix-ctl");
    kill_process(settings, "quorlix-launcher");
    const std::string log = testing::internal::GetCapturedStderr();

    const std::vector<std::pair<std::string, std::string>> expected{
        {"quorlix-ctl", root.path()}, {"quorlix-launcher", root.path()}};
    EXPECT_EQ(expected, stopped);
    EXPECT_NE(std::string::npos, log.find("[ kill_process        ] DONE\n"));
    EXPECT_NE(std::string::npos, log.find("[ kill_process   ] Error killing quorlix-launcher\n"));
}

TEST_F(Popups, KillProcessStopsARunningProgramOfThatName)
{
    // A uniquely named copy of sleep stands in for a product program.
    const std::string name = "p8a-sleeper-" + std::to_string(::getpid());
    const std::string path = root / name;
    // A copy of sleep under a unique name gives the stopper a single process of that name to find.
    sup_test::write_text(path, sup_test::read_text("/bin/sleep"));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Stop it only once it runs under its name, not as the forked test.
    for (int i = 0; i < 1000 && sup_test::read_text("/proc/" + std::to_string(pid) + "/comm") !=
                                    name.substr(0, 15) + "\n";
         ++i)
        ::usleep(5000);

    testing::internal::CaptureStderr();
    kill_process(settings, name);
    testing::internal::GetCapturedStderr();

    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
}

// The controller is signalled by its own program name, and only the run's
// user's (no shell, no killall from the PATH).
TEST_F(Popups, ControllerSignalsGoToTheRunsUsersControllerByName)
{
    std::vector<std::string> sent;
    set_program_signaller([&](const std::string& name, int signal, uid_t owner) {
        sent.push_back(name + " " + std::to_string(signal) + " " + std::to_string(owner));
    });
    // The uid in settings is passed as the owner whose controller is signalled.
    settings.uid = 4321;
    signal_controller_term(settings);
    signal_controller_hup(settings);
    EXPECT_EQ((std::vector<std::string>{"quorlix-controller " + std::to_string(SIGTERM) + " 4321",
                                        "quorlix-controller " + std::to_string(SIGHUP) + " 4321"}),
              sent);
}

TEST(MsgProgram, ChoiceListMarksTheCurrentUserAndEndsNamesWithLineFeeds)
{
    const struct {
        std::vector<std::string> names;
        bool current_user;
        std::string list;
    } cases[] = {{{"a", "b"}, false, "a\nb\n"},
                 {{"a", "b"}, true, "#a\nb\n"},
                 {{}, true, "#"},
                 {{}, false, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(c.list, msg_choice_list(c.names, c.current_user));
    // The list is passed after "-u" and is followed by "-r 100", as for a question.
    EXPECT_EQ((std::vector<std::string>{"-u", "#a\n", "-r", "100"}), msg_choice_arguments("#a\n"));
}
