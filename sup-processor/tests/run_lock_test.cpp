// Two normal runs on one installation at the same moment: the second waits
// while the first holds the installation, and starts its own work only when
// the first (with the apply run it handed over to) has ended. The first run
// is held in the middle of its work, at the engine's signature check, for
// as long as the test needs, so the overlap does not depend on timing.
#include "staged_install.h"

#include <supprocessor/popups.h>
#include <supprocessor/sup_main.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace staged_install;

namespace {

// Starts a normal run in a child process with one more environment entry
// (none for an empty name); returns its process id.
pid_t start_normal_run(const installation& inst, const std::string& streams,
                       const std::string& variable, const std::string& value)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::_exit(sup_test::run_in_child(streams, [&] {
        if (!variable.empty())
            ::setenv(variable.c_str(), value.c_str(), 1);
        set_program_stopper([](const std::string&, const std::string&) {});
        set_program_signaller([](const std::string&, int, uid_t) {});
        std::vector<std::string> words = {"/somewhere/" + std::string(PROGRAM_NAME)};
        const std::vector<std::string> arguments = inst.arguments();
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = sup_test::argv_of(words);
        return sup_main(static_cast<int>(words.size()), argv.data(), default_run_state_handlers());
    }));
}

// Waits until done() holds; false when the deadline passed first.
bool await(const std::function<bool()>& done, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ended(pid_t pid, int& status)
{
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

TEST(RunLock, ASecondRunWaitsUntilTheFirstAndItsApplyRunHaveEnded)
{
    installation inst;
    const std::string gate = inst.root / "gate";
    const std::string waiting =
        "another run of the update processor works on this installation; waiting for it ...";

    const pid_t first = start_normal_run(inst, inst.root / "streams-first",
                                         "QUORLIX_MAIL_DOUBLE_GATE", gate);
    // The first run is at its signature check, inside the installation.
    int first_status = 0;
    bool first_ended = false;
    ASSERT_TRUE(await(
        [&] {
            first_ended = ended(first, first_status);
            return first_ended || sup_test::read_text(inst.mail_program() + ".calls")
                                          .find("--file-verify") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << inst.log();
    ASSERT_FALSE(first_ended) << "the first run ended before its signature check\n" << inst.log();

    const pid_t second = start_normal_run(inst, inst.root / "streams-second", "", "");
    int second_status = 0;
    bool second_ended = false;
    ASSERT_TRUE(await(
        [&] {
            second_ended = second_ended || ended(second, second_status);
            return second_ended || inst.log().find(waiting) != std::string::npos;
        },
        std::chrono::seconds(120)));
    // Released before any assertion, so that no run is left waiting.
    std::ofstream(gate).put('\n');
    EXPECT_FALSE(second_ended) << "the second run ended while the first held the installation: "
                                  "it did not wait\n"
                               << inst.log();
    EXPECT_NE(std::string::npos, inst.log().find(waiting)) << inst.log();

    ASSERT_EQ(first, ::waitpid(first, &first_status, 0));
    if (!second_ended) {
        ASSERT_EQ(second, ::waitpid(second, &second_status, 0));
    }
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);

    // The second run took the installation only after the apply run: it
    // found 000102 and nothing more to apply.
    const std::string log = inst.log();
    const std::size_t copied = log.find("copy over ...successfully completed !!!");
    const std::size_t resumed = log.find("the other run has ended.");
    ASSERT_NE(std::string::npos, copied) << log;
    ASSERT_NE(std::string::npos, resumed) << log;
    EXPECT_LT(copied, resumed) << log;
    EXPECT_EQ(1u, sup_test::occurrences(log, "copy over ...successfully completed !!!")) << log;
    EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt")) << log;
}
