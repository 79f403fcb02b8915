// The wrapper a test program runs in when its tests stop programs by name:
// root's stops made inside reach only the processes inside, the test keeps
// a process id of its own, and nothing it started outlives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string WRAPPER = QUORLIX_OWN_PROCESSES_PROGRAM;

class OwnProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "process spaces of its own need root";
        char pattern[] = "/tmp/qx-own-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        dir = pattern;
        // A copy of sleep under a name nothing else on the machine has.
        name = "qzo-" + std::to_string(::getpid());
        sleeper = dir + "/" + name;
        fs::copy_file("/bin/sleep", sleeper);
    }

    void TearDown() override
    {
        for (pid_t pid : named())
            ::kill(pid, SIGKILL);
        if (!dir.empty())
            fs::remove_all(dir);
    }

    // The processes called `name` this test sees, zombies left out.
    std::vector<pid_t> named() const
    {
        std::vector<pid_t> out;
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            std::string comm, state;
            std::ifstream(std::string("/proc/") + entry->d_name + "/comm") >> comm;
            std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("State:", 0) == 0)
                    state = line;
            if (pid > 0 && comm == name && state.find('Z') == std::string::npos)
                out.push_back(pid);
        }
        if (proc)
            ::closedir(proc);
        return out;
    }

    static bool eventually(const std::function<bool()>& done)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Starts the wrapper around `sh -c script` (with $SLEEPER and $DIR set).
    pid_t start(const std::string& script) const
    {
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("SLEEPER", sleeper.c_str(), 1);
            ::setenv("DIR", dir.c_str(), 1);
            ::execl(WRAPPER.c_str(), WRAPPER.c_str(), "/bin/sh", "-c", script.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return child;
    }

    static int finish(pid_t child)
    {
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    std::string read(const std::string& file) const
    {
        std::string text;
        std::ifstream(dir + "/" + file) >> text;
        return text;
    }

    std::string dir, name, sleeper;
};

// Root's stop by name inside (as a recovery or an apply run makes it)
// reaches the same-named program started inside and leaves the one outside.
TEST_F(OwnProcesses, AStopByNameInsideReachesOnlyTheProcessesInside)
{
    const pid_t outside = ::fork();
    if (outside == 0) {
        ::execl(sleeper.c_str(), sleeper.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return named().size() == 1; }));

    const std::string stop = "for p in /proc/[0-9]*; do "
                             "[ \"$(cat $p/comm 2>/dev/null)\" = " + name + " ] && kill ${p#/proc/}; done";
    EXPECT_EQ(0, finish(start("\"$SLEEPER\" 600 & inner=$!; " + stop + "; wait $inner; "
                              "echo $? > \"$DIR/inner\"")));
    EXPECT_EQ("143", read("inner")) << "the program inside was not stopped";
    EXPECT_EQ(0, ::kill(outside, 0));
    EXPECT_EQ((std::vector<pid_t>{outside}), named()) << "the stop reached outside";
    ::kill(outside, SIGKILL);
    ::waitpid(outside, nullptr, 0);
}

// The test has the wrapper's own process id (ids that tests make unique
// names from stay unique), its exit code comes back, and what it left
// running ends with it, also when the wrapper itself is killed.
TEST_F(OwnProcesses, TheTestKeepsItsIdAndCodeAndLeavesNothingBehind)
{
    const pid_t wrapper = start("echo $$ > \"$DIR/self\"; \"$SLEEPER\" 600 & exit 7");
    EXPECT_EQ(7, finish(wrapper));
    EXPECT_EQ(std::to_string(wrapper), read("self"));
    EXPECT_TRUE(eventually([&] { return named().empty(); })) << "a program the test left outlived it";

    const pid_t killed = start("\"$SLEEPER\" 600 & wait");
    ASSERT_TRUE(eventually([&] { return named().size() == 1; }));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return named().empty(); })) << "a program outlived the killed wrapper";

    int status = 0;
    const pid_t crashed = start("kill -SEGV $$");
    ASSERT_EQ(crashed, ::waitpid(crashed, &status, 0));
    EXPECT_EQ(128 + SIGSEGV, WEXITSTATUS(status));
}

} // namespace
