// Two normal runs on one installation at the same moment: the second waits
// while the first holds the installation, and starts its own work only when
// the first (with the apply run it handed over to) has ended. The first run
// is held in the middle of its work, at the engine's signature check, for
// as long as the test needs, so the overlap does not depend on timing.
#include "run_fixture.h"
#include "staged_install.h"

#include <supprocessor/installation_lock.h>

#include <supprocessor/popups.h>
#include <supprocessor/sup_main.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <pwd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

std::string user_name(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "?";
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
    // The wait names who holds the installation: the first run, which took
    // the lock (its apply run holds the same one), a process of this user.
    EXPECT_NE(std::string::npos, inst.log().find("the lock is held by process ")) << inst.log();
    EXPECT_NE(std::string::npos,
              inst.log().find(" of user " + user_name(::getuid()) + " (uid " +
                              std::to_string(::getuid()) + ")."))
        << inst.log();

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


// The holders of a lock as /proc/locks lists them: only lines on the lock
// file's own device and inode, holders and not waiters, each named with
// its user; a holder the system does not name (another process namespace
// shows as pid 0) is said to be out of view.
TEST(RunLock, TheHoldersOfTheLockAreReadFromTheLocksTable)
{
    sup_test::temp_dir base;
    const std::string path = base / "quorlix-sup.lock";
    sup_test::write_text(path, "");
    const sw_update::unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(0, ::fstat(fd.get(), &st));
    char here[64];
    std::snprintf(here, sizeof here, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    char other_inode[64];
    std::snprintf(other_inode, sizeof other_inode, "%02x:%02x:%llu", major(st.st_dev),
                  minor(st.st_dev), static_cast<unsigned long long>(st.st_ino + 1));
    char other_device[64];
    std::snprintf(other_device, sizeof other_device, "%02x:%02x:%llu", major(st.st_dev) + 1,
                  minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    const std::string me = std::to_string(::getpid());
    const std::string named = "process " + me + " of user " + user_name(::getuid()) + " (uid " +
                              std::to_string(::getuid()) + ")";

    struct {
        const char* name;
        std::string table;
        std::string holders;
    } const cases[] = {
        {"none", "", ""},
        {"the holder", "1: FLOCK  ADVISORY  WRITE " + me + " " + here + " 0 EOF\n", named},
        {"a waiter is no holder",
         "1: FLOCK  ADVISORY  WRITE " + me + " " + here + " 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 1 " +
             here + " 0 EOF\n",
         named},
        {"another file", "2: FLOCK  ADVISORY  WRITE " + me + " " + other_inode + " 0 EOF\n", ""},
        {"another disk", "2: FLOCK  ADVISORY  WRITE " + me + " " + other_device + " 0 EOF\n", ""},
        {"out of view", "3: FLOCK  ADVISORY  WRITE 0 " + std::string(here) + " 0 EOF\n",
         "a process outside this run's view"},
        {"a line cut short", "4: FLOCK  ADVISORY  WRITE\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.holders, lock_holders(fd.get(), c.table)) << c.name;
}

// The lock file is its owner's alone: made 0600, made anew when an older
// version left it open to others, and a run that could only read it never
// takes it. A run that cannot have the lock in time says who holds it and
// ends without it.
TEST(RunLock, OnlyTheInstallationsOwnerHoldsTheLock)
{
    sup_test::temp_dir base;
    const std::string path = base / LOCK_FILE;
    run_fixture::captured_log log(base / "log");
    const auto mode = [&] {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    {
        const installation_lock lock(base.path(), std::chrono::milliseconds(0), "[t]");
        EXPECT_EQ(installation_lock::held, lock.state());
        EXPECT_EQ(0600u, mode());
    }
    ::chmod(path.c_str(), 0644);
    {
        const installation_lock lock(base.path(), std::chrono::milliseconds(0), "[t]");
        EXPECT_EQ(installation_lock::held, lock.state());
        EXPECT_EQ(0600u, mode()) << "a lock file open to others stays so";
    }

    // Held elsewhere: the run waits, names the holder and gives up.
    {
        const sw_update::unique_fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB));
        installation_lock lock(base.path(), std::chrono::milliseconds(300), "[t]");
        EXPECT_EQ(installation_lock::busy, lock.state());
        EXPECT_TRUE(log.has("[t] the lock is held by process " + std::to_string(::getpid())))
            << log.text();
    }
    {
        installation_lock lock(base.path(), std::chrono::milliseconds(0), "[t]");
        ASSERT_EQ(installation_lock::held, lock.state());
        lock.release();
        EXPECT_EQ(installation_lock::released, lock.state());
        const sw_update::unique_fd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_EQ(0, ::flock(other.get(), LOCK_EX | LOCK_NB)) << "released, yet still held";
    }

    if (::geteuid() != 0)
        GTEST_SKIP() << "the rest needs root to own files as another user";
    // Root's, and open to all readers as an older version left it: a run
    // of another user may read it, and must still not hold it.
    ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    ASSERT_EQ(0, ::chmod(base.path().c_str(), 0755));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(61234) != 0 || ::setuid(61234) != 0)
            ::_exit(3);
        const sw_update::unique_fd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const installation_lock lock(base.path(), std::chrono::milliseconds(0), "[t]");
        ::_exit(read_only && lock.state() == installation_lock::unavailable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a user outside the installation opened or took its lock";
}

// A lock file that others may have opened (left open to them by an older
// version, another user's, under a second name) is made anew as the run's
// own: a descriptor opened on the old one before, even one that may only
// read, holds a lock on a file no run looks at any more, and the run takes
// the installation at once.
TEST(RunLock, ADescriptorOpenedBeforeTheLockWasMadeAnewHoldsUpNoRun)
{
    struct Case {
        const char* name;
        bool needs_root;
        std::function<int(const std::string& path, const std::string& folder)> leave;
    };
    const Case cases[] = {
        {"open to others", false,
         [](const std::string& path, const std::string&) { return ::chmod(path.c_str(), 0644); }},
        {"under a second name", false,
         [](const std::string& path, const std::string& folder) {
             return ::link(path.c_str(), (folder + "/second").c_str());
         }},
        {"another user's", true,
         [](const std::string& path, const std::string&) { return ::chown(path.c_str(), 61234, 61234); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        sup_test::temp_dir base;
        const std::string path = base / LOCK_FILE;
        run_fixture::captured_log log(base / "log");
        {
            const installation_lock first(base.path(), std::chrono::milliseconds(0), "[t]");
        }
        ASSERT_EQ(0, c.leave(path, base.path()));
        const sw_update::unique_fd before(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(before);
        ASSERT_EQ(0, ::flock(before.get(), LOCK_EX | LOCK_NB));
        struct stat old;
        ASSERT_EQ(0, ::fstat(before.get(), &old));

        installation_lock lock(base.path(), std::chrono::milliseconds(0), "[t]");
        EXPECT_EQ(installation_lock::held, lock.state());
        struct stat now;
        ASSERT_EQ(0, ::lstat(path.c_str(), &now));
        EXPECT_NE(old.st_ino, now.st_ino);
        EXPECT_EQ(0100600u, now.st_mode);
        EXPECT_EQ(::geteuid(), now.st_uid);
        EXPECT_EQ(1u, now.st_nlink);
        lock.release();
        EXPECT_TRUE(log.has("[t] '" + path + "' was not the run's alone (")) << log.text();
        EXPECT_FALSE(sup_test::exists(path + "." + std::to_string(::getpid())));
    }
}
