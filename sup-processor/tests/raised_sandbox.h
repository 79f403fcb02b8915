// A sandbox for runs of the processor installed set-user-id root, on a
// machine of its own (netns_sandbox/own_machine.h): the built installation
// folder (quorlix::build::install_folder) is a test folder bound there in a
// mount namespace of the test's own, and a process namespace of its own
// keeps every stop and signal by name among the test's processes. Needs
// root; the test user is given by number only.
#ifndef SUPPROCESSOR_TESTS_RAISED_SANDBOX_H
#define SUPPROCESSOR_TESTS_RAISED_SANDBOX_H

#include "staged_install.h"

#include <netns_sandbox/own_machine.h>
#include <platformprocess/process.h>
#include <quorlix/build_config.h>

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace raised_sandbox {

// A user and group no account has, this test program's own: test programs
// run side by side, and a recovery stops its caller's programs by name,
// which must not reach another test's.
inline const uid_t USER_ID = 61234 + 2 * static_cast<uid_t>(::getpid() % 2000);
inline const gid_t GROUP_ID = USER_ID;
// Another user besides the test user (its group has its number).
inline const uid_t OTHER_USER_ID = USER_ID + 1;

// The administrators' group of this build, when the system has it.
inline std::optional<gid_t> admin_group_id()
{
    const group* found = ::getgrnam(quorlix::build::admin_group);
    if (found == nullptr)
        return std::nullopt;
    return found->gr_gid;
}

// Why the sandbox cannot be made here; empty when it can.
inline std::string unavailable()
{
    if (::geteuid() != 0)
        return "needs root to install the processor set-user-id root";
    if (!admin_group_id())
        return std::string("the group '") + quorlix::build::admin_group + "' does not exist";
    const std::string folder = quorlix::build::install_folder;
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (parent.empty())
        return "the installation folder lies directly under /";
    return sup_test::private_mounts_unavailable();
}

// Makes the folders of path that are missing (0755).
inline void make_path(const std::string& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// Runs scenario as process 1 of a machine of its own (process and mount
// namespaces; the network stays the test's) in which /proc shows only the
// sandbox's processes and the installation folder is `installation`
// (set-user-id programs allowed there). Returns the scenario's exit status,
// or 90 when the sandbox could not be made (said on standard error).
inline int run(const std::string& installation, const std::function<int()>& scenario)
{
    netns_sandbox::machine_spaces spaces;
    spaces.own_network = false;
    const netns_sandbox::machine_end end = netns_sandbox::run_own_machine_for_status(
        [&] {
            const std::string target = quorlix::build::install_folder;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                netns_sandbox::skip_machine(std::string("cannot make / private: ") + std::strerror(errno));
            if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                netns_sandbox::skip_machine(std::string("cannot mount /proc: ") + std::strerror(errno));
            struct stat st;
            if (::stat(target.c_str(), &st) != 0) {
                // A private, empty parent: nothing of the machine's own is
                // touched, not even a folder made.
                const std::string parent = target.substr(0, target.rfind('/'));
                make_path(parent);
                if (::mount("tmpfs", parent.c_str(), "tmpfs", 0, "mode=0755") != 0)
                    netns_sandbox::skip_machine("cannot mount a tmpfs on " + parent + ": " + std::strerror(errno));
                make_path(target);
            }
            if (::mount(installation.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
                netns_sandbox::skip_machine("cannot bind " + installation + " on " + target + ": " +
                                            std::strerror(errno));
            return scenario();
        },
        spaces);
    if (end.skipped) {
        std::fprintf(stderr, "the set-user-id sandbox could not be made: %s\n", end.reason.c_str());
        return 90;
    }
    return end.status;
}

// Waits until done() holds, for as long as a busy machine may need; false
// when it never did.
inline bool await(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        ::usleep(5000);
    }
    return true;
}

// Starts the installed processor with arguments as the test user with the
// given supplementary groups and environment (its standard output and
// error on `output` when given), and waits for it.
inline int run_as_user(const std::vector<std::string>& arguments, const std::vector<gid_t>& groups,
                       const std::vector<std::string>& environment, int output = -1)
{
    platformprocess::spawn_options options;
    options.output_fd = output;
    options.as.uid = USER_ID;
    options.as.gid = GROUP_ID;
    options.as.groups = groups;
    options.environment = environment;
    options.clean = platformprocess::clean_state::never;
    options.timeout = std::chrono::seconds(60);
    const platformprocess::exit_status status =
        platformprocess::run(std::string(quorlix::build::install_folder) + "/" +
                                 staged_install::PROGRAM_NAME,
                             arguments, options);
    return status.exited ? status.code : 128 + status.signal;
}

// A copy of sleep named as the product's configuration program, in
// `folder` (made, open to everyone): a process found by that name.
inline void make_product_named_program(const std::string& folder)
{
    ::mkdir(folder.c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    program_double::run("/bin/cp", {"/bin/sleep", folder + "/quorlix-gui"});
    ::chmod((folder + "/quorlix-gui").c_str(), 0755);
}

// Starts `program` (one made by make_product_named_program) as user `uid`
// with the group of that number, sleeping long, and waits until it runs
// under its name; -1 when it does not.
inline pid_t start_program_as(const std::string& program, uid_t uid)
{
    platformprocess::spawn_options options;
    options.as.uid = uid;
    options.as.gid = static_cast<gid_t>(uid);
    options.as.groups = std::vector<gid_t>{};
    options.clean = platformprocess::clean_state::never;
    const pid_t pid = platformprocess::spawn(program, {"600"}, options);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platformprocess::program_name(pid) != "quorlix-gui") {
        if (std::chrono::steady_clock::now() > limit)
            return -1;
        ::usleep(10000);
    }
    return pid;
}

} // namespace raised_sandbox

#endif
