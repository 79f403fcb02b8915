// A recovery that an ordinary user starts holds the installation's lock
// for everybody: nothing its caller chose may slow it down or hold it
// there. The test holds the lock first, so that the run is seen waiting for
// it, with everything it does before the lock done.
#include "raised_lock.h"

#include <platformprocess/callers_place.h>
#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

using namespace staged_install;
using namespace raised_rights;
using namespace raised_lock;

namespace {

// Settings of process pid that pace it, as the kernel reports them.
std::string pace_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(pid, sizeof cpus, &cpus);
    std::ostringstream out;
    out << "scheduling " << ::sched_getscheduler(pid) << " at "
        << ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)) << " on " << CPU_COUNT(&cpus)
        << " CPUs, I/O " << ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid) << ", OOM "
        << sup_test::read_text(proc + "oom_score_adj") << ", slack " << sup_test::read_text(proc + "timerslack_ns");
    return out.str();
}

// A process that holds the inode of the file at path in a write that does
// not end until the process is killed: the data it writes lies in memory
// whose first touch waits for an answer that never comes (userfaultfd), and
// the kernel holds the inode meanwhile, so that every other write to the
// file waits too. -1 when the system offers no such memory.
pid_t hold_inode(const std::string& path)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Nothing of the caller's stays open here: a lock it holds would
        // be held by this process too.
        ::close(ready[0]);
        const int keep = ::dup2(ready[1], 3) == 3 ? 3 : ready[1];
        ::close_range(keep + 1, ~0U, 0);
        ready[1] = keep;
        const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int faults = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
        uffdio_api api{};
        api.api = UFFD_API;
        const std::size_t size = 1 << 16;
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uffdio_register region{};
        region.range.start = reinterpret_cast<unsigned long>(memory);
        region.range.len = size;
        region.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (file < 0 || faults < 0 || memory == MAP_FAILED || ::ioctl(faults, UFFDIO_API, &api) != 0 ||
            ::ioctl(faults, UFFDIO_REGISTER, &region) != 0)
            ::_exit(1);
        std::thread([&] { ssize_t ignored = ::write(file, memory, size); (void)ignored; }).detach();
        uffd_msg fault{};
        if (::read(faults, &fault, sizeof fault) != static_cast<ssize_t>(sizeof fault))
            ::_exit(2);
        if (::write(ready[1], "x", 1) != 1)
            ::_exit(3);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    const bool holding = pid > 0 && ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!holding && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return holding ? pid : -1;
}

} // namespace

// The user starts the recovery as slowly as the system lets an ordinary
// user: idle scheduling at the lowest priority, bound to one CPU, idle I/O,
// first to be killed when memory runs short, a long timer slack. Waiting
// for the lock, the run already has the pace of any process the system
// starts: all of that was put back before it took the lock. It then
// restores 000101.
TEST_F(RaisedRights, ARecoveryTakesTheNormalPaceBeforeItTakesTheLock)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    const std::string pace_file = records + "/pace";
    const std::string every_file = records + "/every";

    const int status = raised_sandbox::run(inst_dir, [&] {
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return 10;
        // What a process may run on at the most once it left its caller's
        // place, as the run does, whatever the test was bound to (a
        // control group of fewer CPUs than the machine's): asked of the
        // kernel in a child.
        const pid_t probe = ::fork();
        if (probe == 0) {
            platformprocess::leave_callers_place();
            cpu_set_t every;
            std::memset(&every, 0xff, sizeof every);
            ::sched_setaffinity(0, sizeof every, &every);
            ::sched_getaffinity(0, sizeof every, &every);
            ::_exit(CPU_COUNT(&every));
        }
        int every = 0;
        if (::waitpid(probe, &every, 0) != probe || !WIFEXITED(every))
            return 10;
        sup_test::write_text(every_file, std::to_string(WEXITSTATUS(every)));
        const sw_update::unique_fd lock = take_lock();
        if (!lock)
            return 10;
        int first = 0;
        while (!CPU_ISSET(first, &allowed))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        const sched_param none{};
        sup_test::write_text("/proc/self/oom_score_adj", "1000");
        if (::setpriority(PRIO_PROCESS, 0, 19) != 0 || ::sched_setscheduler(0, SCHED_IDLE, &none) != 0 ||
            ::sched_setaffinity(0, sizeof one, &one) != 0 ||
            ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 7)) != 0 ||
            ::prctl(PR_SET_TIMERSLACK, 10000000UL, 0, 0, 0) != 0)
            return 11;
        const pid_t run = start_recovery(arguments({"--recover"}), environment());
        if (!waits_for_the_lock(*inst))
            return 12;
        sup_test::write_text(pace_file, pace_of(run));
        ::flock(lock.get(), LOCK_UN);
        return end_of(run);
    });
    EXPECT_EQ(0, status) << "10-12: the scene could not be set\n" << inst->log();
    std::ostringstream normal;
    normal << "scheduling " << SCHED_OTHER << " at 0 on " << sup_test::read_text(every_file) << " CPUs, I/O "
           << IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0) << ", OOM 0\n, slack 50000\n";
    EXPECT_EQ(normal.str(), sup_test::read_text(pace_file));
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}

// The user keeps the inode of his own log busy (a write to it that does
// not end) while his recovery holds the lock: the run restores 000101 and
// lets the lock go, and only then waits to write what it reported; another
// user's run could take the lock meanwhile. Once the log is free, the
// reports are there, in order.
TEST_F(RaisedRights, ARecoveryWhoseLogIsHeldBusyLetsTheLockGoFirst)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    const std::string log = user_dir + "/quorlix-sup.log";
    ::unlink(log.c_str());

    const int status = raised_sandbox::run(inst_dir, [&] {
        sw_update::unique_fd lock = take_lock();
        if (!lock)
            return 10;
        const pid_t run = start_recovery(arguments({"--recover"}), environment());
        if (!waits_for_the_lock(*inst))
            return 11;
        const pid_t holder = hold_inode(log);
        if (holder < 0) {
            ::kill(run, SIGKILL);
            end_of(run);
            return 80;
        }
        lock.reset();
        // The restore is done and the lock is free, while the run still
        // waits on its log.
        const bool restored = raised_sandbox::await([&] {
            const sw_update::unique_fd again = take_lock(false);
            return again && !sup_test::exists(inst_dir + "/" + sw_update::journal_file);
        });
        const bool still_waiting = ::waitpid(run, nullptr, WNOHANG) == 0;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        const int ended = end_of(run);
        if (!restored)
            return 12;
        if (!still_waiting)
            return 13;
        return ended;
    });
    if (status == 80)
        GTEST_SKIP() << "the system offers no userfaultfd to hold a write with";
    EXPECT_EQ(0, status) << "10-11: the scene could not be set, 12: the lock was not let go before the log "
                            "was free, 13: the run did not wait on its log\n"
                         << inst->log();
    const std::string text = inst->log();
    const std::size_t waited = text.find("waiting for it ...");
    EXPECT_NE(std::string::npos, waited) << text;
    EXPECT_NE(std::string::npos, text.find("version 000101 restored.", waited)) << text;
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt"));
}

// The user starts his recovery on a terminal of his own as a shell starts
// a job: in a process group of its own, in the terminal's foreground, where
// the run cannot start a session of its own (a child of it does) and the
// keys that stop or interrupt the job reach the process the user started.
// He presses them while the run waits for the lock: the run has taken
// root's ids and ignores them (the shell never sees its job stopped), goes
// on once the lock is free and restores 000101.
TEST_F(RaisedRights, ARecoveryStartedAsAShellsJobCannotBeStoppedFromItsTerminal)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());

    const int status = raised_sandbox::run(inst_dir, [&] {
        sw_update::unique_fd lock = take_lock();
        const sw_update::unique_fd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!lock || !terminal || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0)
            return 10;
        const std::string line = ::ptsname(terminal.get());
        const pid_t shell = ::fork();
        if (shell == 0) {
            // The user's shell leads the terminal's session. It holds
            // nothing of the test's: its copy of the lock would keep it.
            lock.reset();
            const int tty = ::setsid() < 0 ? -1 : ::open(line.c_str(), O_RDWR | O_CLOEXEC);
            if (tty < 0)
                ::_exit(120);
            const pid_t job = start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID, {}, [&] {
                ::signal(SIGTTOU, SIG_IGN);
                const bool in_front = ::setpgid(0, 0) == 0 && ::tcsetpgrp(tty, ::getpid()) == 0 && ::dup2(tty, 0) == 0;
                ::signal(SIGTTOU, SIG_DFL);
                return in_front;
            });
            ::setpgid(job, job);
            for (;;) {
                int end = 0;
                const pid_t got = ::waitpid(job, &end, WUNTRACED);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got != job)
                    ::_exit(122);
                if (WIFSTOPPED(end))
                    ::_exit(99);
                ::_exit(WIFEXITED(end) ? WEXITSTATUS(end) : 128 + WTERMSIG(end));
            }
        }
        if (!waits_for_the_lock(*inst))
            return 11;
        // Stop, interrupt, quit: the terminal echoes each key once it has
        // sent its signal (and drops what it had to echo before, so only
        // the last key's echo is sure to be read).
        if (::write(terminal.get(), "\x1a\x03\x1c", 3) != 3)
            return 12;
        std::string echoed;
        ::fcntl(terminal.get(), F_SETFL, O_NONBLOCK);
        if (!raised_sandbox::await([&] {
                char buffer[256];
                for (ssize_t n; (n = ::read(terminal.get(), buffer, sizeof buffer)) > 0;)
                    echoed.append(buffer, static_cast<std::size_t>(n));
                return echoed.find("^\\") != std::string::npos;
            }))
            return 13;
        lock.reset();
        int end = 0;
        if (!raised_sandbox::await([&] { return ::waitpid(shell, &end, WNOHANG) == shell; }))
            return 14;
        return WIFEXITED(end) ? WEXITSTATUS(end) : 128 + WTERMSIG(end);
    });
    EXPECT_EQ(0, status) << "10-13: the scene could not be set, 14: the run did not end, 99: the run was "
                            "stopped by the terminal's key, 120-122: the job could not be started\n"
                         << inst->log();
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}

// An older version left the installation's lock open to every reader, and
// the test user opened it then and holds a lock on it through that
// read-only descriptor. Another user's recovery makes the lock file anew
// (root's, 0600, one name) and goes on at once, without waiting for him:
// 000101 is restored while his descriptor is still open.
TEST_F(RaisedRights, ALockFileOpenedBeforeItWasPrivateHoldsUpNoRecovery)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    const std::string lock_path = inst_dir + "/quorlix-sup.lock";
    ASSERT_EQ(0, ::chmod(lock_path.c_str(), 0644));
    struct stat old;
    ASSERT_EQ(0, ::stat(lock_path.c_str(), &old));
    // The other user's folder.
    const std::string other_dir = base / "other";
    ::mkdir(other_dir.c_str(), 0700);
    ASSERT_EQ(0, ::chown(other_dir.c_str(), raised_sandbox::OTHER_USER_ID, raised_sandbox::OTHER_USER_ID));
    std::vector<std::string> other_arguments = arguments({"--recover"});
    other_arguments[3] = other_dir;
    other_arguments[7] = other_arguments[9] = std::to_string(raised_sandbox::OTHER_USER_ID);

    const int status = raised_sandbox::run(inst_dir, [&] {
        int ready[2];
        if (::pipe(ready) != 0)
            return 10;
        // The test user's process, holding the lock through what he opened
        // while he could.
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            const gid_t group = raised_sandbox::GROUP_ID;
            const int fd = ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
                                   ::setresuid(raised_sandbox::USER_ID, raised_sandbox::USER_ID,
                                               raised_sandbox::USER_ID) == 0
                               ? ::open((INSTALLED + "/quorlix-sup.lock").c_str(), O_RDONLY)
                               : -1;
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool holding = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        int end = -1;
        if (holding) {
            const pid_t run = start_prepared(other_arguments, environment(), raised_sandbox::OTHER_USER_ID, {},
                                             [] { return true; });
            // Bounded: a run that waits for the user would wait for minutes.
            if (!raised_sandbox::await([&] { return ::waitpid(run, &end, WNOHANG) == run; })) {
                ::kill(run, SIGKILL);
                ::waitpid(run, &end, 0);
                end = -1;
            }
        }
        const bool still_holding = ::waitpid(holder, nullptr, WNOHANG) == 0;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        if (!holding || !still_holding)
            return 11;
        if (end < 0)
            return 12;
        return WIFEXITED(end) ? WEXITSTATUS(end) : 128 + WTERMSIG(end);
    });
    const std::string log = sup_test::read_text(other_dir + "/quorlix-sup.log");
    EXPECT_EQ(0, status) << "11: the user's lock could not be set up, 12: the recovery waited for it\n" << log;
    EXPECT_EQ(std::string::npos, log.find("waiting for it")) << log;
    EXPECT_NE(std::string::npos, log.find("was not the run's alone (mode 0644, owner 0, link count 1); made anew."))
        << log;
    struct stat now;
    ASSERT_EQ(0, ::lstat(lock_path.c_str(), &now));
    EXPECT_NE(old.st_ino, now.st_ino);
    EXPECT_EQ(0100600u, now.st_mode);
    EXPECT_EQ(0u, now.st_uid);
    EXPECT_EQ(1u, now.st_nlink);
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << log;
}
