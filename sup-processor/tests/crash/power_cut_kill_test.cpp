// The power-cut test killed (SIGKILL) at a moment of its work leaves nothing
// behind: every process it started ends (none hangs on a write to its disk),
// its FUSE connection and its loop devices go, and nothing of it stays
// mounted. The power-cut test is run as it is, from this program, and killed
// once the moment is reached; the server of its disk may be killed with it,
// as a run whose whole process tree is killed has it.
#include "crash_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string self_program()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Loop devices whose backing file lies below folder.
std::vector<std::string> loops_below(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = ::opendir("/sys/block");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, 4, "loop") != 0)
            continue;
        const std::string backing = sup_test::read_text("/sys/block/" + name + "/loop/backing_file");
        if (backing.find(folder + "/") != std::string::npos)
            out.push_back(name + " -> " + backing);
    }
    ::closedir(d);
    return out;
}

// Whether the FUSE connection is still known to the kernel; looked at in a
// mount namespace of its own, where the control file system can be mounted
// without changing anything outside.
bool connection_exists(int connection)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(2);
        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
        const std::string folder = "/sys/fs/fuse/connections/" + std::to_string(connection);
        ::_exit(::access(folder.c_str(), F_OK) == 0 ? 1 : 0);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 1;
}

std::string process_states()
{
    std::string out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (std::atoi(e->d_name) <= 0)
            continue;
        const std::string stat = sup_test::read_text("/proc/" + std::string(e->d_name) + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid())
            out += stat.substr(0, close + 3) + "\n";
    }
    ::closedir(d);
    return out;
}

struct moment {
    const char* name;
    const char* line;       // the power-cut test's report line that starts the moment
    bool run_logs;          // and its run has begun to write its log on the disk
    bool kill_server;       // the disk's server is killed too
};

// What the watcher found; empty when nothing was left. "skip: ..." when the
// power-cut test cannot run here.
std::string kill_at(const moment& m, const std::string& folder)
{
    const std::string report = folder + "/report";
    const std::string output = folder + "/output";
    const pid_t test = ::fork();
    if (test == 0) {
        ::setenv("QUORLIX_POWER_CUT_REPORT", report.c_str(), 1);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const std::string program = self_program();
        ::execl(program.c_str(), program.c_str(), "--gtest_filter=Steps/PowerCut.*/0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (test < 0)
        return "fork failed";

    // Where the test is: its disk's connection, server and folder.
    int connection = -1;
    pid_t server = -1;
    std::string base;
    bool reached = false;
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!reached) {
        if (::waitpid(test, &status, WNOHANG) == test) {
            const std::string out = sup_test::read_text(output);
            if (out.find("[  SKIPPED ]") != std::string::npos)
                return "skip: " + out;
            return "the power-cut test ended before the moment was reached\n" + out;
        }
        if (std::chrono::steady_clock::now() > limit) {
            ::kill(test, SIGKILL);
            return "the moment was not reached within ten minutes";
        }
        std::istringstream lines(sup_test::read_text(report));
        std::string line;
        bool at_line = false;
        while (std::getline(lines, line)) {
            if (line.compare(0, 5, "disk ") == 0)
                std::istringstream(line.substr(5)) >> connection >> server >> base;
            if (line == m.line)
                at_line = true;
        }
        reached = at_line && connection >= 0;
        if (reached && m.run_logs)
            reached = !sup_test::read_text("/proc/" + std::to_string(test) + "/root" + base +
                                           "/work/user/quorlix-sup.log")
                           .empty();
        if (!reached)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(test, SIGKILL);
    if (m.kill_server)
        ::kill(server, SIGKILL);

    // Every process below the test ends; a write left waiting on the disk
    // would keep its process from ever ending.
    std::string found;
    const auto settled = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD)
            break;
        if (std::chrono::steady_clock::now() > settled) {
            found += "processes still there after five minutes:\n" + process_states();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const std::string& loop : loops_below(base))
        found += "loop device left: " + loop + "\n";
    if (connection_exists(connection))
        found += "FUSE connection " + std::to_string(connection) + " left\n";
    const std::string mounts = sup_test::read_text("/proc/self/mountinfo");
    if (mounts.find(base + "/") != std::string::npos)
        found += "mounts left:\n" + mounts;
    if (found.empty())
        program_double::remove_tree(base);
    return found;
}

} // namespace

TEST(PowerCutKilled, LeavesNoMountLoopDeviceFuseConnectionOrHangingProcess)
{
    const moment moments[] = {
        {"as a run starts on its disk", "cut normal:1", false, false},
        {"in the middle of a run on its disk", "cut normal:7", true, false},
        {"in the middle of a run, its disk's server with it", "cut normal:13", true, true},
    };
    for (const moment& m : moments) {
        SCOPED_TRACE(m.name);
        sup_test::temp_dir folder;
        // The watcher adopts what the killed test leaves, so that it sees
        // every process end; the test process itself adopts nothing.
        const std::string result_file = folder / "result";
        const int status = sup_test::run_in_child(folder / "watcher", [&] {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            std::ofstream(result_file) << kill_at(m, folder.path());
            return 0;
        });
        ASSERT_EQ(0, status);
        const std::string result = sup_test::read_text(result_file);
        if (result.compare(0, 6, "skip: ") == 0)
            GTEST_SKIP() << result.substr(6);
        EXPECT_EQ("", result);
    }
}
