// Shared pieces of the tests that interrupt the processor's runs (killed,
// failed, cut off from the disk): the whole state of a tree, the installed
// product as its user has it, and the runs as the launcher starts them, in
// children that wait for every process the run started.
#ifndef SUPPROCESSOR_TESTS_CRASH_SUPPORT_H
#define SUPPROCESSOR_TESTS_CRASH_SUPPORT_H

#include "run_fixture.h"
#include "staged_install.h"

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
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace crash_support {

using staged_install::tree_snapshot;
using staged_install::PROGRAM_NAME;
using staged_install::MSG_IN_BUNDLE;
using staged_install::without;

// Every entry below root with its type and mode bits, owner and group, and
// the file's content or the link's target.
inline tree_snapshot state_of(const std::string& root)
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
// beside themselves left out, and so is a journal marked as finished (a
// copy of it beside it), which counts as gone.
inline tree_snapshot installed(const std::string& base)
{
    tree_snapshot client = state_of(base + "/client");
    const auto journal = client.find("quorlix-sup.journal");
    const auto mark = client.find("quorlix-sup.journal.finished");
    if (journal != client.end() && mark != client.end() && journal->second == mark->second) {
        client.erase(journal);
        client.erase("quorlix-sup.journal.finished");
    }
    tree_snapshot out;
    for (const auto& e : without(client,
                                 {"backup", "tmp", "updates", "updates-failed", "quorlix-sup.lock",
                                  "quorlix-sup.attempts", std::string(MSG_IN_BUNDLE) + ".",
                                  "quorlix-launcher.app/Contents/MacOS/quorlix-launcher.",
                                  "quorlix-mail."}))
        out["C/" + e.first] = e.second;
    for (const auto& e : state_of(base + "/system"))
        out["S/" + e.first] = e.second;
    return out;
}

inline std::vector<std::string> arguments_for(const std::string& base,
                                       const std::vector<std::string>& extra = {})
{
    std::vector<std::string> a = {"--client-folder", base + "/client", "--user-folder",
                                  base + "/user",    "--system-folder", base + "/system",
                                  "--uid",           std::to_string(::getuid()),
                                  "--gid",           std::to_string(::getgid())};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

inline std::vector<pid_t> children_of(pid_t parent, bool& only_popups)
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
inline int run_and_settle(const std::string& stream_file,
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
        // The runs the body started (an apply run, the launcher) are waited
        // for to their end, however long a busy machine makes them; only
        // pop-ups, which wait for a user, are stopped once nothing else is
        // left.
        for (;;) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool only_popups = true;
            const std::vector<pid_t> left = children_of(::getpid(), only_popups);
            if (left.empty())
                break;
            if (only_popups)
                for (pid_t pid : left)
                    ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return result;
    });
}

// The normal run as the launcher starts it, with the stops and the
// controller signals kept away from every real process.
inline int normal_run_body(const std::string& base)
{
    set_program_stopper([](const std::string&, const std::string&) {});
    set_program_signaller([](const std::string&, int, uid_t) {});
    std::vector<std::string> words = {"/somewhere/" + std::string(PROGRAM_NAME)};
    for (const std::string& a : arguments_for(base))
        words.push_back(a);
    std::vector<char*> argv = sup_test::argv_of(words);
    return sup_main(static_cast<int>(words.size()), argv.data(), default_run_state_handlers());
}

// The rollback run with its stops recorded, not made: the launcher's
// restore runs the same code from the saved copy, but a real stop by name
// would reach processes of the machine that the test did not start. With
// recover_only, as "--recover" (the launcher's restore while a journal is
// left) runs it.
inline int restore_run_body(const std::string& base, bool recover_only)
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
    settings.recover_only = recover_only ? 1 : 0;
    run_fixture::test_tools tools;
    return exit_status_of(rollback_run(settings, tools));
}

inline int rollback_run_body(const std::string& base)
{
    return restore_run_body(base, false);
}

inline int recover_run_body(const std::string& base)
{
    return restore_run_body(base, true);
}

// The apply run as the normal run starts it: the copy of the processor
// saved with the backup of 000101.
inline int apply_run_body(const std::string& base)
{
    std::vector<std::string> words = {base + "/client/backup/client/000101/" + PROGRAM_NAME};
    for (const std::string& a : arguments_for(base, {"--apply", "000102", "000102"}))
        words.push_back(a);
    std::vector<char*> argv = sup_test::argv_of(words);
    ::execv(argv[0], argv.data());
    return 127;
}

inline void copy_tree(const std::string& from, const std::string& to)
{
    program_double::remove_tree(to);
    ASSERT_EQ(0, program_double::run("/bin/cp", {"-a", from, to}));
}


} // namespace crash_support

#endif
