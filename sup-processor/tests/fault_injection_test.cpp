// Every step of the normal, apply and rollback runs made to fail, and the
// process killed at every step, in a temporary installation at 000101 with
// packages to 000102. Afterwards the product runs what it runs next (the
// launcher's restore with the saved processor), and the installation must
// be exactly 000101 or exactly 000102 (contents, types, modes with their
// set-id bits, owners): never a mix, nothing lost.
//
// The steps are the processor's fault points (QUORLIX_SUP_FAULT_AT and
// QUORLIX_SUP_KILL_AT); each scenario counts up from the first point until
// a run passes them all without reaching the armed one.
#include "run_fixture.h"
#include "staged_install.h"

#include <desktoptools/launcher.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/sup_main.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace staged_install;

namespace {

// Every entry below root with its type and mode bits, owner and group, and
// the file's content or the link's target.
tree_snapshot state_of(const std::string& root)
{
    tree_snapshot out;
    processor_test::for_each_entry(
        root, [&](const std::string& rel, const std::string& path, const struct stat& st) {
            char mode[16];
            std::snprintf(mode, sizeof mode, "%07o", static_cast<unsigned>(st.st_mode));
            std::string state = std::string(mode) + " " + std::to_string(st.st_uid) + ":" +
                                std::to_string(st.st_gid) + " ";
            if (S_ISREG(st.st_mode))
                state += sup_test::read_text(path);
            else if (S_ISLNK(st.st_mode))
                state += "-> " + processor_test::link_target(path);
            out[rel] = state;
        });
    return out;
}

// The installation as its user has it: both components with the version
// files; the processor's own working folders and what the doubles record
// beside themselves left out.
tree_snapshot installed(const std::string& base)
{
    tree_snapshot out;
    for (const auto& e : without(state_of(base + "/client"),
                                 {"backup", "tmp", "updates", "quorlix-sup.lock", std::string(MSG_IN_BUNDLE) + ".",
                                  "quorlix-launcher.app/Contents/MacOS/quorlix-launcher.",
                                  "quorlix-mail."}))
        out["C/" + e.first] = e.second;
    for (const auto& e : state_of(base + "/system"))
        out["S/" + e.first] = e.second;
    return out;
}

std::vector<std::string> arguments_for(const std::string& base,
                                       const std::vector<std::string>& extra = {})
{
    std::vector<std::string> a = {"--client-folder", base + "/client", "--user-folder",
                                  base + "/user",    "--system-folder", base + "/system",
                                  "--uid",           std::to_string(::getuid()),
                                  "--gid",           std::to_string(::getgid())};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::vector<pid_t> children_of(pid_t parent, bool& only_popups)
{
    std::vector<pid_t> out;
    only_popups = true;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        const std::string stat = sup_test::read_text("/proc/" + std::string(e->d_name) + "/stat");
        const std::size_t close = stat.rfind(')');
        const std::size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent)
            continue;
        out.push_back(pid);
        if (stat.substr(open + 1, close - open - 1) != "quorlix-msg" && state != 'Z')
            only_popups = false;
    }
    ::closedir(d);
    return out;
}

// Runs body in a child that adopts every process started below it, waits
// until all of them have ended (stopping please-wait pop-ups that a killed
// run left behind) and returns body's exit status, 128 + the signal for a
// body that was killed.
int run_and_settle(const std::string& stream_file,
                   const std::vector<std::pair<std::string, std::string>>& environment,
                   const std::function<int()>& body)
{
    return sup_test::run_in_child(stream_file, [&] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const auto& e : environment)
            ::setenv(e.first.c_str(), e.second.c_str(), 1);
        std::fflush(stderr);
        const pid_t worker = ::fork();
        if (worker == 0)
            ::_exit(body() & 0xff);
        int status = 0;
        ::waitpid(worker, &status, 0);
        const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool only_popups = true;
            const std::vector<pid_t> left = children_of(::getpid(), only_popups);
            if (left.empty())
                break;
            if (only_popups || std::chrono::steady_clock::now() > limit)
                for (pid_t pid : left)
                    ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return result;
    });
}

// The normal run as the launcher starts it, with the stops and the
// controller signals kept away from every real process.
int normal_run_body(const std::string& base)
{
    set_program_stopper([](const std::string&, const std::string&) {});
    set_program_signaller([](const std::string&, int, uid_t) {});
    std::vector<std::string> words = {"/somewhere/" + std::string(PROGRAM_NAME)};
    for (const std::string& a : arguments_for(base))
        words.push_back(a);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return sup_main(static_cast<int>(words.size()), argv.data(), default_run_state_handlers());
}

// The rollback run with its stops recorded, not made: the launcher's
// restore runs the same code from the saved copy, but a real stop by name
// would reach processes of the machine that the test did not start.
int rollback_run_body(const std::string& base)
{
    const int log = ::open((base + "/user/quorlix-sup.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
    sup_settings settings;
    settings.client_folder = base + "/client";
    settings.system_folder = base + "/system";
    settings.user_folder = base + "/user";
    settings.uid_text = std::to_string(::getuid());
    settings.gid_text = std::to_string(::getgid());
    settings.uid = static_cast<std::int32_t>(::getuid());
    settings.gid = static_cast<std::int32_t>(::getgid());
    settings.run_state = ROLLBACK_RUN;
    run_fixture::test_tools tools;
    return exit_status_of(rollback_run(settings, tools));
}

// The apply run as the normal run starts it: the copy of the processor
// saved with the backup of 000101.
int apply_run_body(const std::string& base)
{
    std::vector<std::string> words = {base + "/client/backup/client/000101/" + PROGRAM_NAME};
    for (const std::string& a : arguments_for(base, {"--apply", "000102", "000102"}))
        words.push_back(a);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return 127;
}

void copy_tree(const std::string& from, const std::string& to)
{
    program_double::remove_tree(to);
    ASSERT_EQ(0, program_double::run("/bin/cp", {"-a", from, to}));
}

// The installation at 000101 and the states the scenarios start from.
class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installed processor is a small script that runs the built one,
        // so that the trees stay small to copy.
        sup_test::write_text(inst.client + "/" + PROGRAM_NAME,
                             "#!/bin/sh\nexec '" + std::string(SUP_PROCESSOR_PROGRAM) + "' \"$@\"\n");
        ::chmod((inst.client + "/" + PROGRAM_NAME).c_str(), 0755);
        // Set-id bits, an owner other than the test's and a folder mode
        // that each copy must keep.
        ::chmod((inst.system + "/lib/x.so").c_str(), 04755);
        if (::geteuid() == 0) {
            ASSERT_EQ(0, ::chown((inst.client + "/readme.txt").c_str(), 1, 2));
        }
        ::chmod((inst.client + "/readme.txt").c_str(), 02755);
        ::chmod((inst.client + "/data").c_str(), 0750);

        fresh = inst.root / "fresh";
        ::mkdir(fresh.c_str(), 0755);
        for (const char* part : {"client", "system", "user"})
            copy_tree(inst.root / part, fresh + "/" + part);
        v101 = installed(fresh);

        // A whole update without faults gives 000102 and the state the
        // rollback starts from.
        updated = inst.root / "updated";
        copy_tree(fresh, updated);
        ASSERT_EQ(0, run_and_settle(inst.root / "streams", {}, [&] { return normal_run_body(updated); }));
        v102 = installed(updated);
        ASSERT_NE(v101, v102);
        ASSERT_EQ("client data 102\n", sup_test::read_text(updated + "/client/data/a.txt"));
        ASSERT_EQ("-registry\n",
                  sup_test::read_text(updated + "/client/quorlix-launcher.app/Contents/MacOS/quorlix-launcher.args"));

        // Staged, with the apply run not yet begun (killed at its first step).
        staged = inst.root / "staged";
        copy_tree(fresh, staged);
        run_and_settle(inst.root / "streams", {{"QUORLIX_SUP_KILL_AT", "apply:1"}},
                       [&] { return normal_run_body(staged); });
        ASSERT_EQ(v101, installed(staged));
        ASSERT_TRUE(sup_test::exists(staged + "/client/tmp/client/000102/new.txt"));
    }

    // Runs the scenario from `start` with the run's n-th step failing or
    // killed, then what the product runs next; returns false when the run
    // passed all its steps before the n-th.
    bool scenario(const std::string& start, const char* run, const char* variable, int n,
                  const std::function<int(const std::string&)>& body, const tree_snapshot*& reached)
    {
        const std::string base = inst.root / "work";
        copy_tree(start, base);
        const std::string armed = std::string(run) + ":" + std::to_string(n);
        run_and_settle(inst.root / "streams",
                       {{variable, armed}, {"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                       [&] { return body(base); });
        const std::string log = sup_test::read_text(base + "/user/quorlix-sup.log");
        const bool hit =
            log.find("[ fault point ] " + std::string(run) + " " + std::to_string(n) + "\n") !=
            std::string::npos;

        // The launcher's next start: a restore with the saved processor
        // when the run left its journal or took the processor with it.
        bool needed = false;
        const std::string program = desktoptools::recoveryProgram(base + "/client", needed);
        if (needed) {
            EXPECT_FALSE(program.empty());
            EXPECT_EQ(0, ::access(program.c_str(), X_OK)) << program;
            EXPECT_EQ(0, run_and_settle(inst.root / "streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                                        [&] { return rollback_run_body(base); }))
                << sup_test::read_text(base + "/user/quorlix-sup.log");
        }
        bool again = false;
        desktoptools::recoveryProgram(base + "/client", again);
        EXPECT_FALSE(again) << "still interrupted";

        const tree_snapshot now = installed(base);
        reached = now == v101 ? &v101 : now == v102 ? &v102 : nullptr;
        if (reached == nullptr) {
            ADD_FAILURE() << "a mix after " << variable << "=" << armed << (needed ? " and the restore" : "")
                          << "\n" << describe_difference(now) << "\n" << log;
        }
        return hit;
    }

    std::string describe_difference(const tree_snapshot& now) const
    {
        std::string out;
        for (const tree_snapshot* target : {&v101, &v102}) {
            out += target == &v101 ? "against 000101:\n" : "against 000102:\n";
            for (const auto& e : now)
                if (!target->count(e.first) || target->at(e.first) != e.second)
                    out += "  differs or extra: " + e.first + "\n";
            for (const auto& e : *target)
                if (!now.count(e.first))
                    out += "  missing: " + e.first + "\n";
        }
        return out;
    }

    // Every step of one run, failing and killed in turn: each interrupted
    // run ends in one of `allowed`, the run that passes all its steps in
    // `complete`.
    void every_step(const std::string& start, const char* run,
                    const std::function<int(const std::string&)>& body,
                    const std::set<const tree_snapshot*>& allowed, const tree_snapshot* complete)
    {
        for (const char* variable : {"QUORLIX_SUP_FAULT_AT", "QUORLIX_SUP_KILL_AT"}) {
            int n = 1;
            for (; n < 400; ++n) {
                SCOPED_TRACE(std::string(variable) + "=" + run + ":" + std::to_string(n));
                const tree_snapshot* reached = nullptr;
                const bool hit = scenario(start, run, variable, n, body, reached);
                if (reached != nullptr) {
                    EXPECT_TRUE(hit ? allowed.count(reached) != 0 : reached == complete)
                        << (reached == &v101 ? "000101" : "000102") << " is not an outcome here";
                }
                if (!hit || ::testing::Test::HasFailure())
                    break;
            }
            EXPECT_GT(n, 5) << variable << ": the run has fewer steps than expected";
        }
    }

    installation inst;
    std::string fresh;
    std::string updated;
    std::string staged;
    tree_snapshot v101;
    tree_snapshot v102;
};

} // namespace

// The normal run changes nothing installed, whatever step fails.
TEST_F(FaultInjection, EveryStepOfTheNormalRun)
{
    every_step(fresh, "normal", normal_run_body, {&v101}, &v102);
}

// The copy-over ends as 000102 or, restored from the backup, as 000101.
TEST_F(FaultInjection, EveryStepOfTheApplyRun)
{
    every_step(staged, "apply", apply_run_body, {&v101, &v102}, &v102);
}

// The restore from 000102 ends as 000101, or as 000102 when it failed
// before it changed anything.
TEST_F(FaultInjection, EveryStepOfTheRollbackRun)
{
    every_step(updated, "rollback", rollback_run_body, {&v101, &v102}, &v101);
}

// The restore itself cut short at every step (after an apply run killed
// half-way) is finished by the next one: restores can be repeated.
TEST_F(FaultInjection, EveryStepOfTheRestoreAfterAKilledApplyRun)
{
    const std::string interrupted = inst.root / "interrupted";
    copy_tree(staged, interrupted);
    run_and_settle(inst.root / "streams", {{"QUORLIX_SUP_KILL_AT", "apply:10"}},
                   [&] { return apply_run_body(interrupted); });
    ASSERT_TRUE(sup_test::exists(interrupted + "/client/quorlix-sup.journal"));
    ASSERT_NE(v101, installed(interrupted));
    ASSERT_NE(v102, installed(interrupted));
    every_step(interrupted, "rollback", rollback_run_body, {&v101}, &v101);
}
