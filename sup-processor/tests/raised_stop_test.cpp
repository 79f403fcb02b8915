// The stop of the caller's programs by a run with raised rights: the caller
// can hold the run between the look-up of a program by name and its
// signal, end that program and have its process id taken by another user's
// program meanwhile. The signal must not reach that program.
#include "raised_sandbox.h"

#include <swupdate/file_tools.h>
#include <swupdate/unique_fd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

// What the stop writes before it looks the programs up, at its first round.
const std::string FIRST_LINE = "kill_process: 'quorlix-gui' retry_counter: 8 \n";

// The processes of `parent`, itself included.
std::vector<pid_t> family_of(pid_t parent)
{
    std::vector<pid_t> out = {parent};
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    for (pid_t child; children >> child;)
        out.push_back(child);
    return out;
}

// Whether one of the processes is inside write(2) on its standard error.
bool writing_its_error(const std::vector<pid_t>& processes)
{
    for (pid_t pid : processes) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        std::string first;
        if (syscall >> number >> first && number == SYS_write && first == "0x2")
            return true;
    }
    return false;
}

bool await(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        ::usleep(5000);
    }
    return true;
}

} // namespace

// The caller's run (real id the caller's, effective and saved root's, as a
// set-user-id program keeps them) stops the caller's program by name. Its
// report of what it found is held in a full pipe, as a caller would hold
// it; meanwhile the program ends and another user's program is given its
// process id. Once let go, the run refuses to signal that process, counts
// the caller's program as gone and ends; the other user's program lives.
TEST(RaisedStop, AProcessIdReusedByAnotherUsersProgramIsNotSignalled)
{
    const std::string why = raised_sandbox::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    sup_test::temp_dir base;
    const std::string installation = base / "inst";
    ::mkdir(installation.c_str(), 0755);
    const std::string programs = base / "programs";
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    raised_sandbox::make_product_named_program(programs);
    const std::string program = programs + "/quorlix-gui";

    const int status = raised_sandbox::run(installation, [&] {
        const pid_t own = raised_sandbox::start_program_as(program, raised_sandbox::USER_ID);
        if (own < 0)
            return 10;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return 11;
        const sw_update::unique_fd out(ends[0]);
        sw_update::unique_fd in(ends[1]);
        ::fcntl(in.get(), F_SETPIPE_SZ, 4096);
        const int room = ::fcntl(in.get(), F_GETPIPE_SZ);
        // Full once the first line is written: the report of what was found
        // waits, after the look-up and before the signal.
        const std::string fill(static_cast<std::size_t>(room) - FIRST_LINE.size(), 'x');
        if (::write(in.get(), fill.data(), fill.size()) != static_cast<ssize_t>(fill.size()))
            return 12;

        std::fflush(nullptr);
        const pid_t stopper = ::fork();
        if (stopper == 0) {
            ::dup2(in.get(), STDERR_FILENO);
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(raised_sandbox::GROUP_ID, 0, 0) != 0 ||
                ::setresuid(raised_sandbox::USER_ID, 0, 0) != 0)
                ::_exit(100);
            try {
                sw_update::file_tools tools;
                ::_exit(tools.kill_process("quorlix-gui", "/") == 1 ? 0 : 101);
            } catch (...) {
                ::_exit(102);
            }
        }
        in.reset();
        int available = 0;
        if (!await([&] {
                return ::ioctl(out.get(), FIONREAD, &available) == 0 && available == room &&
                       writing_its_error(family_of(stopper));
            }))
            return 13;

        // The caller's program ends; the next process id goes to another
        // user's program.
        ::kill(own, SIGKILL);
        ::waitpid(own, nullptr, 0);
        std::ofstream("/proc/sys/kernel/ns_last_pid") << own - 1 << std::flush;
        const pid_t other = ::fork();
        if (other == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(raised_sandbox::OTHER_USER_ID) != 0 ||
                ::setuid(raised_sandbox::OTHER_USER_ID) != 0)
                ::_exit(100);
            ::execl(program.c_str(), "quorlix-gui", "600", static_cast<char*>(nullptr));
            ::_exit(101);
        }
        if (other != own) {
            ::kill(other, SIGKILL);
            return 14;
        }
        if (!await([&] { return platformprocess::program_name(other) == "quorlix-gui"; }))
            return 15;

        // Let go: read whatever it reports until it has ended.
        ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
        int stopped = 0;
        char buffer[4096];
        const bool ended = await([&] {
            while (::read(out.get(), buffer, sizeof buffer) > 0) {
            }
            return ::waitpid(stopper, &stopped, WNOHANG) == stopper;
        });
        const bool other_lives = ::waitpid(other, nullptr, WNOHANG) == 0;
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        if (!ended)
            return 16;
        if (!WIFEXITED(stopped) || WEXITSTATUS(stopped) != 0)
            return 17;
        return other_lives ? 0 : 18;
    });
    if (status == 14)
        GTEST_SKIP() << "the process id could not be given to the other user's program";
    EXPECT_EQ(0, status) << "10-13: the scene could not be set, 16: the stop did not end, 17: "
                            "the stop failed, 18: the other user's program was signalled";
}
