// Shared pieces of the tests that run the normal and apply runs end to end
// in a temporary installation: the normal run in a child with its stops
// and signals recorded, the wait for the apply run's end, and the
// installation as the user sees it.
#ifndef SUPPROCESSOR_TESTS_UPDATE_RUNS_H
#define SUPPROCESSOR_TESTS_UPDATE_RUNS_H

#include "staged_install.h"

#include <supprocessor/popups.h>
#include <supprocessor/sup_main.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace update_runs {

using namespace staged_install;

// Runs the normal run of the processor named program_name in a child, with
// the stops and the controller signals recorded in files under the test's
// root instead of reaching any process.
inline int normal_run_in_child(const installation& inst, const std::vector<std::string>& extra = {},
                        const std::string& program_name = PROGRAM_NAME)
{
    const std::string stopped = inst.root / "stopped";
    const std::string signalled = inst.root / "signalled";
    return sup_test::run_in_child(inst.root / "streams", [&] {
        set_program_stopper([&](const std::string& name, const std::string&) {
            std::ofstream(stopped, std::ios::app) << name << "\n";
        });
        set_program_signaller([&](const std::string& name, int signal, uid_t) {
            std::ofstream(signalled, std::ios::app) << "SIG" << ::sigabbrev_np(signal) << " " << name << "\n";
        });
        std::vector<std::string> words = {"/somewhere/" + program_name};
        const std::vector<std::string> arguments = inst.arguments(extra);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = sup_test::argv_of(words);
        return sup_main(static_cast<int>(words.size()), argv.data(),
                        default_run_state_handlers());
    });
}

// The apply run logs "DONE" after starting the launcher (whose start the
// library reports in between); wait for it.
inline std::string wait_for_apply_end(const installation& inst)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string log = inst.log();
    auto ended = [&log] {
        const std::size_t launch = log.find("(--apply) Launch the app");
        return launch != std::string::npos && log.find("\nDONE\n", launch) != std::string::npos;
    };
    while (!ended() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = inst.log();
    }
    return log;
}

inline bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

inline std::string bytes_text(const bytes& b) { return std::string(b.begin(), b.end()); }

// The installation as the user sees it: what the doubles record beside
// themselves and the processor's own working folders left out.
inline tree_snapshot installed_client(const installation& inst)
{
    return without(snapshot(inst.client),
                   {"backup", "tmp", "updates", "quorlix-sup.lock", "quorlix-sup.attempts",
                    "quorlix-mail.", std::string(MSG_IN_BUNDLE) + ".",
                    "quorlix-launcher.app/Contents/MacOS/quorlix-launcher."});
}

constexpr int EXIT_MINUS_ONE = 255;
// The normal run found an update and did not install it.
constexpr int EXIT_NOT_INSTALLED = 4;

} // namespace update_runs

#endif
