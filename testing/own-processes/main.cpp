// Runs a test program in a process space of its own: a new PID namespace
// with its own /proc, in a mount namespace of its own.
//
// The product stops its programs by name (a recovery, an update's apply run,
// the launcher, the uninstaller), and when root runs them they stop every
// process of that name on the machine. Test programs run side by side, so a
// root run in one test would stop another test's stand-ins. Inside its own
// process space a test's runs see, and stop, only the test's own processes.
//
// The test keeps a process id that no other running test has: the one this
// wrapper has on the machine. When this wrapper is killed, the process
// space ends and every process the test left behind with it.
//
// Without root, or where the namespaces and their /proc cannot be made,
// the test program runs as it is.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace {

volatile sig_atomic_t test_pid = 0;

void forward(int sig)
{
    if (test_pid > 0)
        ::kill(test_pid, sig);
}

void forward_signals()
{
    struct sigaction action {};
    action.sa_handler = forward;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(sig, &action, nullptr);
}

[[noreturn]] void run_test(char** argv)
{
    ::execv(argv[0], argv);
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

int exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// Waits for pid, going on through interruptions; its exit code.
int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            return 1;
    }
    return exit_code(status);
}

// Process 1 of the new space: mounts its /proc, starts the test with the
// given process id, reaps whatever the test leaves behind, and ends with
// the test's exit code (which ends every other process in the space).
[[noreturn]] void init(char** argv, pid_t wanted_pid, int parent_alive)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte;
    if (::read(parent_alive, &byte, 1) == 0)
        ::_exit(1);  // the wrapper is gone already
    ::close(parent_alive);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "cannot mount a /proc of its own: %s\n", std::strerror(errno));
        ::_exit(1);
    }
    // Best effort: where it fails the test gets a small id.
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last >= 0) {
        const std::string value = std::to_string(wanted_pid - 1);
        [[maybe_unused]] const ssize_t written = ::write(last, value.data(), value.size());
        ::close(last);
    }
    forward_signals();
    const pid_t test = ::fork();
    if (test < 0)
        ::_exit(1);
    if (test == 0) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            ::sigaction(sig, &action, nullptr);
        run_test(argv);
    }
    test_pid = test;
    for (;;) {
        int status = 0;
        const pid_t ended = ::wait(&status);
        if (ended == test)
            ::_exit(exit_code(status));
        if (ended < 0 && errno != EINTR)
            ::_exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <test program> [arguments...]\n", argv[0]);
        return 2;
    }
    char** test = argv + 1;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        run_test(test);
    // The /proc mounted for the space stays in it: the mount it lands on
    // takes the machine's mounts and sends none back. That is the root's,
    // or, in a chroot whose root is no mount of its own, /proc's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 &&
        ::mount(nullptr, "/proc", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        run_test(test);
    if (::unshare(CLONE_NEWPID) != 0)
        run_test(test);
    // The read end stays open in process 1 until it has asked for its
    // parent-death signal: it reads end-of-file if this wrapper is gone.
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    const pid_t self = ::getpid();
    const pid_t first = ::fork();
    if (first < 0) {
        std::fprintf(stderr, "cannot start a process space: %s\n", std::strerror(errno));
        return 1;
    }
    if (first == 0) {
        ::close(alive[1]);
        init(test, self, alive[0]);
    }
    ::close(alive[0]);
    test_pid = first;
    forward_signals();
    return wait_for(first);
}
