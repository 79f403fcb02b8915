// Process operations: launching, killing by id and by name, the folder write
// test. Every process a test stops is one it started itself, under a name
// unique to the test run.
#include "file_test_support.h"

#include "../src/file/file-tools-posix-linux-implementation.h"

#include <swupdate/file_tools.h>
#include <platformprocess/process.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <csignal>
#include <sys/wait.h>

using namespace swupdate_test;
using sw_update::file_tools;
using sw_update::string_list;

namespace {

class ProcessOperations : public ::testing::Test {
protected:
    // A copy of /bin/sleep under a name no other process carries.
    std::string sleeper(const std::string& suffix = "")
    {
        static std::atomic<int> counter{0};
        const std::string name = "swu-sleep-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + suffix;
        std::filesystem::copy_file("/bin/sleep", dir / name);
        ::chmod((dir / name).c_str(), 0755);
        return name;
    }

    static int exit_status_of(pid_t pid)
    {
        int status = 0;
        EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
        return status;
    }

    // Waits for a child started without waiting, with a limit.
    static bool exited_within(pid_t pid, int seconds, int& status)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return true;
            ::usleep(50000);
        }
        return false;
    }

    // Waits until pid runs the program called name (its exec is done):
    // stopping by name sees it only then. False after a minute.
    static bool runs_as(pid_t pid, const std::string& name)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (platformprocess::program_name(pid) != name) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            ::usleep(10000);
        }
        return true;
    }

    temp_folder dir;
    file_tools tools;
};

} // namespace

TEST_F(ProcessOperations, BlockingLaunchReturnsSignedExitStatus)
{
    const std::vector<std::pair<const char*, int>> cases = {
        {"exit 0", 0}, {"exit 5", 5}, {"exit 127", 127}, {"exit 200", -56}, {"exit 255", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, tools.launch_blocking_process("/bin/sh", {"-c", c.first}));
    }
    // A regular file that cannot be executed: the child reports -1.
    write_text(dir / "not-a-program", "plain text");
    EXPECT_EQ(-1, tools.launch_blocking_process(dir / "not-a-program", {}));
}

TEST_F(ProcessOperations, ChildEndedBySignalIsNoExitStatus)
{
    // Whatever the child's pid, a child killed by a signal gives a value
    // below every exit status, so it never reads as an answer.
    for (const int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        SCOPED_TRACE(sig);
        const int status = tools.launch_blocking_process(
            "/bin/sh", {"-c", "kill -" + std::to_string(sig) + " $$"});
        EXPECT_EQ(sw_update::status_of_killed_child(sig), status);
        EXPECT_FALSE(sw_update::exited_normally(status));
    }
    EXPECT_TRUE(sw_update::exited_normally(tools.launch_blocking_process("/bin/sh", {"-c", "exit 200"})));
    // With SIGCHLD ignored the system reaps the child unseen: no answer
    // at all, reported as such.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGCHLD, &ignore, &previous));
    expect_code([&] { tools.launch_blocking_process("/bin/sh", {"-c", "exit 100"}); }, 601, 0);
    ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST_F(ProcessOperations, LaunchRefusesMissingProgram)
{
    const std::string missing = dir / "missing";
    expect_code([&] { tools.launch_blocking_process(missing, {}); }, 101, ENOENT);
    expect_code([&] { tools.launch_process(missing, {}); }, 101, ENOENT);
    const sw_update::launch_identity as;
    expect_code([&] { tools.launch_blocking_process_as(missing, {}, as); }, 101, ENOENT);
    expect_code([&] { tools.launch_process_as(missing, {}, as); }, 101, ENOENT);
    // A folder is no program either.
    try {
        tools.launch_blocking_process(dir.path(), {});
        ADD_FAILURE() << "no exception";
    } catch (const sw_update::exception& e) {
        EXPECT_EQ(101, e.get_code());
    }
}

TEST_F(ProcessOperations, AtMostFortyEightArgumentsReachTheChild)
{
    // argv: program, "-c", script, then $0 and the positional parameters.
    string_list arguments = {"-c", "exit $#", "zero"};
    while (arguments.size() < 60)
        arguments.push_back("arg" + std::to_string(arguments.size()));
    EXPECT_EQ(45, tools.launch_blocking_process("/bin/sh", arguments));
    arguments.resize(10);
    EXPECT_EQ(7, tools.launch_blocking_process("/bin/sh", arguments));
}

TEST_F(ProcessOperations, NonBlockingLaunchReturnsTheChild)
{
    const pid_t pid = tools.launch_process("/bin/sh", {"-c", "exit 7"});
    ASSERT_GT(pid, 0);
    const int status = exit_status_of(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

// Runs body in a forked child that first holds root's groups 0 and 4, so
// that a launch which forgot to set the child's groups shows it; returns
// body's result as the child's exit status.
int in_child_with_groups(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t groups[] = {0, 4};
        if (::setgroups(2, groups) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(ProcessOperations, LaunchAsSwitchesIdsInTheChildOnly)
{
    if (!running_as_root()) {
        // Without root the child may not take root's ids: it never runs, and
        // the launch says so instead of handing back a child that failed.
        const sw_update::launch_identity root_ids;
        EXPECT_EQ(-1, tools.launch_blocking_process_as("/bin/sh", {"-c", "exit 0"}, root_ids));
        expect_code([&] { tools.launch_process_as("/bin/sh", {"-c", "exit 0"}, root_ids); },
                    sw_update::error_fork_failed, 0);
        return;
    }
    // None of the caller's groups survives: gid is the only one.
    sw_update::launch_identity as;
    as.uid = 65534;
    as.gid = 65533;
    as.groups = {65533};
    const std::string check = "test \"$(id -u):$(id -g):$(id -G)\" = 65534:65533:65533";
    EXPECT_EQ(0, in_child_with_groups([&] {
                  return tools.launch_blocking_process_as("/bin/sh", {"-c", check}, as);
              }));
    EXPECT_EQ(0, in_child_with_groups([&] {
                  const pid_t pid = tools.launch_process_as("/bin/sh", {"-c", check}, as);
                  int status = 0;
                  ::waitpid(pid, &status, 0);
                  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
              }));
    EXPECT_EQ(0u, ::getuid());
}

TEST_F(ProcessOperations, LaunchAsAWholeIdentityGivesItsGroupsAndEnvironment)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to start a child as another user";
    sw_update::launch_identity as;
    as.uid = 65534;
    as.gid = 65533;
    as.groups = {65533, 44};
    as.environment = sw_update::string_list{"DISPLAY=:7", "PATH=/usr/bin:/bin"};
    // Exactly the given groups and environment: nothing of the caller's.
    const std::string check = "test \"$(id -u):$(id -g):$(id -G)\" = \"65534:65533:65533 44\" && "
                              "test \"$DISPLAY\" = :7 && test -z \"${QUORLIX_CALLER_ONLY+set}\"";
    ::setenv("QUORLIX_CALLER_ONLY", "1", 1);
    EXPECT_EQ(0, in_child_with_groups([&] {
                  return tools.launch_blocking_process_as("/bin/sh", {"-c", check}, as);
              }));
    EXPECT_EQ(0, in_child_with_groups([&] {
                  const pid_t pid = tools.launch_process_as("/bin/sh", {"-c", check}, as);
                  int status = 0;
                  ::waitpid(pid, &status, 0);
                  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
              }));
    ::unsetenv("QUORLIX_CALLER_ONLY");
}

// The progress lines of the launches, in the updater's log, in order.
TEST_F(ProcessOperations, LaunchesWriteTheirProgressLines)
{
    const std::string log = dir / "log";
    const int saved = ::dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
    sw_update::launch_identity own;
    own.uid = ::getuid();
    own.gid = ::getgid();
    own.groups = {::getgid()};
    const pid_t plain = tools.launch_process("/bin/true", {});
    const pid_t as = tools.launch_process_as("/bin/true", {}, own);
    const int status = tools.launch_blocking_process("/bin/true", {});
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    exit_status_of(plain);
    exit_status_of(as);
    EXPECT_EQ(0, status);
    const std::string text = read_text(log);
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    std::size_t at = 0;
    for (const std::string& line : std::vector<std::string>{
             "launch non blocking process ... /bin/true \n",
             "child uid=" + uid + "\n",
             "child gid=" + gid + "\n",
             "launching child proceess ... /bin/true\n",
             "launch non blocking process ( parent ) success !!!\n",
             "launch non blocking process (uid/gid)... /bin/true \n",
             "HERE1\nHERE2\nHERE3\n",
             "before forking ... (uid=" + uid + " gid=" + gid + ") , parameters(uid=" + uid +
                 " gid=" + gid + ")\n",
             "launching child proceess ... /bin/true\n",
             "launch non blocking process ( parent ) success !!!\nHERE4\n",
             "Waiting for the process ",
             "Process ",
         }) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(std::string::npos, found) << "missing after offset " << at << ": " << line
                                            << "\nlog:\n" << text;
        at = found + line.size();
    }
}

TEST_F(ProcessOperations, KillPidSendsSigkill)
{
    const std::string name = sleeper();
    const pid_t pid = tools.launch_process(dir / name, {"30"});
    EXPECT_EQ(1, tools.kill_pid(pid));
    const int status = exit_status_of(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

TEST_F(ProcessOperations, KillPidNeverSignalsAProcessGroup)
{
    // In a child with a process group of its own, so a fault costs only it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        file_tools inner;
        inner.kill_pid(0);
        ::_exit(3);
    }
    const int status = exit_status_of(child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST_F(ProcessOperations, KillProcessForUnknownNameReportsNoneStopped)
{
    // No match is not a success: nothing was stopped, and the answer says so.
    EXPECT_EQ(0, tools.kill_process("swu-no-such-program-" + std::to_string(::getpid()),
                                    dir.path()));
    // An empty name names nothing.
    EXPECT_EQ(0, tools.kill_process("", dir.path()));
    // Nothing is written: not in the folder, and a folder that is missing
    // or holds a stale listing from an older version stops nothing.
    EXPECT_TRUE(tools.list_directory(dir.path()).empty());
    write_text(dir / ".tmp.sup.processing", "stale");
    EXPECT_EQ(0, tools.kill_process("swu-none", dir.path()));
    EXPECT_EQ(0, tools.kill_process("swu-none", dir / "missing"));
}

TEST_F(ProcessOperations, KillProcessStopsExactlyTheNamedProgram)
{
    const std::string name = sleeper();
    std::filesystem::copy_file("/bin/sleep", dir / (name + "-longer"));
    ::chmod((dir / (name + "-longer")).c_str(), 0755);
    const pid_t target = tools.launch_process(dir / name, {"30"});
    // Bystanders: a program whose name merely contains the name, and one
    // that has the name as its first argument (cat blocks on the pipe).
    const pid_t longer = tools.launch_process(dir / (name + "-longer"), {"30"});
    tools.make_directory(dir / "args");
    ASSERT_EQ(0, ::mkfifo((dir / ("args/" + name)).c_str(), 0600));
    const pid_t reader = tools.launch_process("/bin/cat", {dir / ("args/" + name)});
    ASSERT_TRUE(runs_as(target, name));
    ASSERT_TRUE(runs_as(longer, name + "-longer"));
    ASSERT_TRUE(runs_as(reader, "cat"));

    EXPECT_EQ(1, tools.kill_process(name, dir.path()));
    int status = 0;
    ASSERT_TRUE(exited_within(target, 60, status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (const pid_t bystander : {longer, reader}) {
        EXPECT_EQ(0, ::waitpid(bystander, &status, WNOHANG)) << bystander;
        tools.kill_pid(bystander);
        exit_status_of(bystander);
    }
}

TEST_F(ProcessOperations, KillProcessOfAUserLeavesOtherUsersProcessesAlone)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root to run a process of another user";
    const std::string name = sleeper();
    const pid_t target = tools.launch_process(dir / name, {"30"});
    ASSERT_TRUE(runs_as(target, name));
    // A user other than the target's owner stops only its own processes:
    // the other user's program runs on, and none is counted as stopped
    // (the user-deletion run of one user must still stop that user's
    // programs while another user runs the product).
    // The same for a run with root's rights on behalf of that user (a
    // set-user-id start: real user 65534, effective root).
    for (const bool raised : {false, true}) {
        SCOPED_TRACE(raised ? "raised" : "plain");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || (raised ? ::setresuid(65534, 0, 0) : ::setuid(65534)) != 0)
                ::_exit(10);
            try {
                ::_exit(file_tools().kill_process(name, "/") == 0 ? 0 : 1);
            } catch (const sw_update::exception&) {
                ::_exit(2);
            }
        }
        EXPECT_EQ(0, exit_status_of(child) >> 8);
        EXPECT_EQ(0, ::waitpid(target, nullptr, WNOHANG));
    }
    tools.kill_pid(target);
    exit_status_of(target);
}

TEST_F(ProcessOperations, KillProcessEndsWithSigkillForStubbornProgram)
{
    const std::string name = sleeper();
    // SIGTERM ignored before exec stays ignored in the program.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        const std::string path = dir / name;
        // Longer than any round of stopping can take on a loaded machine:
        // only SIGKILL may end it.
        ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    EXPECT_TRUE(runs_as(pid, name));
    EXPECT_EQ(1, tools.kill_process(name, dir.path()));
    int status = 0;
    const bool ended = exited_within(pid, 60, status);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ProcessOperations, HasSupRightsWritesNothing)
{
    EXPECT_TRUE(tools.has_sup_rights(dir.path()));
    EXPECT_TRUE(tools.list_directory(dir.path()).empty());
    // What a run killed in the middle left behind changes nothing.
    write_text(dir / ".312323sfr2432resdfsa", "left over");
    EXPECT_TRUE(tools.has_sup_rights(dir.path()));
    EXPECT_EQ("left over", read_text(dir / ".312323sfr2432resdfsa"));

    EXPECT_FALSE(tools.has_sup_rights(dir / "missing"));
    EXPECT_FALSE(tools.has_sup_rights(dir / ".312323sfr2432resdfsa"));
}

TEST_F(ProcessOperations, HasSupRightsOnAFolderOfAnotherUser)
{
    // A folder root owns, asked by user 65534 (or read-only without root).
    tools.make_directory(dir / "ro");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "ro").c_str(), running_as_root() ? 0755 : 0500);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (running_as_root() && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        ::_exit(file_tools().has_sup_rights(dir / "ro") ? 1 : 0);
    }
    EXPECT_EQ(0, exit_status_of(child) >> 8);
}
