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
#include <sys/stat.h>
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

// A stop of "quorlix-gui" by the caller's run (real id the caller's,
// effective and saved root's, as a set-user-id program keeps them), held in
// its report of what it found: its error stream is a pipe that is full once
// its first line is written, as a caller could hold it. The report waits
// after the look-up and before the signal.
class held_stop {
public:
    // 0 once the stop is held there; else the step that failed (11-13).
    int start()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return 11;
        out_.reset(ends[0]);
        sw_update::unique_fd in(ends[1]);
        ::fcntl(in.get(), F_SETPIPE_SZ, 4096);
        const int room = ::fcntl(in.get(), F_GETPIPE_SZ);
        const std::string fill(static_cast<std::size_t>(room) - FIRST_LINE.size(), 'x');
        if (::write(in.get(), fill.data(), fill.size()) != static_cast<ssize_t>(fill.size()))
            return 12;
        std::fflush(nullptr);
        stopper_ = ::fork();
        if (stopper_ == 0) {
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
        return raised_sandbox::await([&] {
                   return ::ioctl(out_.get(), FIONREAD, &available) == 0 && available == room &&
                          writing_its_error(family_of(stopper_));
               })
                   ? 0
                   : 13;
    }

    // Lets it go and reads whatever it reports until it has ended: 0 when
    // the stop succeeded, 16 when it did not end, 17 when it failed.
    int release()
    {
        ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
        int stopped = 0;
        char buffer[4096];
        const bool ended = raised_sandbox::await([&] {
            while (::read(out_.get(), buffer, sizeof buffer) > 0) {
            }
            return ::waitpid(stopper_, &stopped, WNOHANG) == stopper_;
        });
        if (!ended)
            return 16;
        return WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0 ? 0 : 17;
    }

private:
    sw_update::unique_fd out_;
    pid_t stopper_ = -1;
};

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
        held_stop stop;
        if (const int failed = stop.start())
            return failed;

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
        if (!raised_sandbox::await([&] { return platformprocess::program_name(other) == "quorlix-gui"; }))
            return 15;

        const int released = stop.release();
        const bool other_lives = ::waitpid(other, nullptr, WNOHANG) == 0;
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        if (released != 0)
            return released;
        return other_lives ? 0 : 18;
    });
    if (status == 14)
        GTEST_SKIP() << "the process id could not be given to the other user's program";
    EXPECT_EQ(0, status) << "10-13: the scene could not be set, 16: the stop did not end, 17: "
                            "the stop failed, 18: the other user's program was signalled";
}

// The caller's own program, found and held by the stop, executes a
// set-user-id program meanwhile that takes root for all its ids (as the
// processor's recovery does before it takes the installation's lock). The
// stop's signal goes with the caller's permission, which the kernel checks
// as it is sent: the process is the caller's no more and is not signalled.
TEST(RaisedStop, AProgramThatTookOtherIdsAfterTheLookUpIsNotSignalled)
{
    const std::string why = raised_sandbox::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    sup_test::temp_dir base;
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    const std::string installation = base / "inst";
    ::mkdir(installation.c_str(), 0755);
    // A program that takes root for all its ids: setpriv, set-user-id root,
    // where the sandbox allows such programs.
    ASSERT_EQ(0, program_double::run("/bin/cp", {"/usr/bin/setpriv", installation + "/take-root"}));
    ASSERT_EQ(0, ::chown((installation + "/take-root").c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod((installation + "/take-root").c_str(), 04755));
    // The caller's program: a shell under the product's name that executes
    // it once told to.
    const std::string programs = base / "programs";
    ::mkdir(programs.c_str(), 0755);
    ASSERT_EQ(0, program_double::run("/bin/cp", {"/bin/sh", programs + "/quorlix-gui"}));
    ::chmod((programs + "/quorlix-gui").c_str(), 0755);
    const std::string go = base / "go";
    ASSERT_EQ(0, ::mkfifo(go.c_str(), 0666));
    ::chmod(go.c_str(), 0666);
    const std::string take_root = std::string(quorlix::build::install_folder) + "/take-root";

    const int status = raised_sandbox::run(installation, [&] {
        platformprocess::spawn_options as_user;
        as_user.as.uid = raised_sandbox::USER_ID;
        as_user.as.gid = raised_sandbox::GROUP_ID;
        as_user.as.groups = std::vector<gid_t>{};
        as_user.clean = platformprocess::clean_state::never;
        const pid_t own = platformprocess::spawn(
            programs + "/quorlix-gui",
            {"-c", "read x < " + go + "; exec " + take_root + " --reuid=0 --regid=0 --clear-groups /bin/sleep 600"},
            as_user);
        if (!raised_sandbox::await([&] { return platformprocess::program_name(own) == "quorlix-gui"; }))
            return 10;
        held_stop stop;
        if (const int failed = stop.start())
            return failed;

        std::ofstream(go) << "now" << std::endl;
        const bool took_root = raised_sandbox::await([&] {
            return platformprocess::program_name(own) == "sleep" &&
                   sup_test::read_text("/proc/" + std::to_string(own) + "/status").find("\nUid:\t0\t0\t0\t0\n") !=
                       std::string::npos;
        });
        const int released = stop.release();
        const bool lives = ::waitpid(own, nullptr, WNOHANG) == 0;
        ::kill(own, SIGKILL);
        ::waitpid(own, nullptr, 0);
        if (!took_root)
            return 14;
        if (released != 0)
            return released;
        return lives ? 0 : 18;
    });
    EXPECT_EQ(0, status) << "10-13: the scene could not be set, 14: the program did not take root's ids, 16: "
                            "the stop did not end, 17: the stop failed, 18: the program was signalled";
}
