// Two normal runs started at once on one installation, as two logins of
// the same moment start them: one stages and hands over to its apply run,
// the other waits for the installation, says so, and then finds it
// updated. The update is never lost and never applied twice.
#include "crash_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace staged_install;
using namespace crash_support;

TEST(TwoRuns, OneAtATimeAndTheUpdateIsNeverLost)
{
    int waited = 0;
    for (int pair = 0; pair < 5; ++pair) {
        SCOPED_TRACE("pair " + std::to_string(pair));
        installation inst;
        const std::string base = inst.root.path();
        std::vector<pid_t> runs;
        for (const char* name : {"a", "b"}) {
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0)
                ::_exit(run_and_settle(base + "/streams-" + name, {},
                                       [&] { return normal_run_body(base); }));
            runs.push_back(pid);
        }
        for (const pid_t pid : runs) {
            int status = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const std::string log = inst.log();
        EXPECT_EQ("client data 102\n", sup_test::read_text(inst.client + "/data/a.txt")) << log;
        EXPECT_EQ("new in 102\n", sup_test::read_text(inst.client + "/new.txt"));
        EXPECT_FALSE(sup_test::exists(inst.client + "/quorlix-sup.journal"));
        EXPECT_EQ(1u, sup_test::occurrences(log, "copy over ...successfully completed !!!")) << log;
        if (log.find("another run of the update processor works on this installation; waiting "
                     "for it ...") != std::string::npos)
            ++waited;
    }
    // Started at the same moment, the second run practically always finds
    // the first at work.
    EXPECT_GT(waited, 0);
}
