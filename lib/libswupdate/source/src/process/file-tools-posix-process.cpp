// Process operations of the POSIX file tools: starting programs, stopping
// them by id or by name, and the write test of a folder.
//
// Every program is started through platformprocess::spawn: by its path with
// an argument vector, no shell, no look-up on PATH, and the identity taken
// in the child with every step checked. Programs are found by name in the
// system's process table (platformprocess), by the name of the program they
// run only: no process listing is written anywhere and no listing program
// is run. A program found is held by a process descriptor before it is
// reported and signalled, so that the signal reaches it or nothing. The
// progress lines are the updater's log of what was started; the ones a
// child wrote before its program ran are written here, just before the
// start, with what the child is given.
#include "file/file-tools-posix-linux-implementation.h"
#include "process/child-arguments.h"

#include <platformprocess/process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sw_update {
namespace internal {

namespace {

const int kill_attempts = 8;

// The exit status as a signed 8-bit value. A child that did not exit
// normally is a failure, never an answer: it gives a value below every exit
// status, whatever its pid.
int wait_for_child(pid_t child)
{
    platformprocess::exit_status status;
    try {
        status = platformprocess::wait_for(child);
    } catch (const platformprocess::process_error& e) {
        std::fprintf(stderr, "Process %d could not be waited for.\n", static_cast<int>(child));
        SW_UPDATE_RAISE(error_wait_failed, 0, e.what());
    }
    std::fprintf(stderr, "Process %d finished.\n", static_cast<int>(child));
    if (status.exited)
        return static_cast<std::int8_t>(status.code);
    std::fprintf(stderr, "Process %d ended by signal %d.\n", static_cast<int>(child),
                 status.signal);
    // Never the value of an exit status, even without a signal number.
    return status_of_killed_child(status.signal > 0 ? status.signal : 1);
}

const char* env_text(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Raises error_no_such_path with the current errno, after the launch's
// message, when the program is missing or not a regular file.
void require_program(file_tools_interface& tools, const std::string& program, bool blocking)
{
    if (tools.exists(program) && tools.is_regular_file(program))
        return;
    const int error = errno;
    if (blocking)
        std::fprintf(stderr, "Error binary file does not exist/or is not a filename.\n");
    else
        std::fprintf(stderr, "error: launch non blocking process %s - file does not exist\n",
                     program.c_str());
    SW_UPDATE_RAISE(error_no_such_path, error, program);
}

// What spawn is given for an identity. A process that may not set groups
// keeps its own (the child's switch fails on its own if the ids are not
// the caller's); one that asks for its own ids changes nothing.
platformprocess::spawn_options options_for(const launch_identity* as)
{
    // A child that runs as root gets a fixed state when this process was
    // started with raised rights (the platform's default), never the
    // caller's.
    platformprocess::spawn_options options;
    if (!as)
        return options;
    options.environment = as->environment;
    const bool root = ::geteuid() == 0;
    if (!root && as->uid == ::getuid() && as->gid == ::getgid())
        return options;
    options.as.uid = as->uid;
    options.as.gid = as->gid;
    if (root)
        options.as.groups = as->groups;
    return options;
}

// Starts the program. Standard output and error buffered here are written
// out first, so that the child's lines follow them in the log. Whatever
// keeps the program from running (an identity refused, exec failing, no
// process to be had) comes back as the platform's reason, after failure_line.
pid_t start(const std::string& program, const string_list& arguments, const launch_identity* as,
             const char* failure_line, std::string& reason)
{
    std::fflush(stdout);
    std::fflush(stderr);
    try {
        return platformprocess::spawn(program, child_arguments(arguments), options_for(as));
    } catch (const platformprocess::process_error& e) {
        std::fprintf(stderr, "%s", failure_line);
        std::fprintf(stderr, "%s\n", e.what());
        reason = e.what();
        return -1;
    }
}

// The blocking launches: -1 when the program could not be started.
int launch_blocking(file_tools_interface& tools, const std::string& program,
                    const string_list& arguments, const launch_identity* as)
{
    require_program(tools, program, true);
    std::string reason;
    const pid_t child =
        start(program, arguments, as, "launch blocking process ( child ) failed !!!\n", reason);
    if (child < 0)
        return -1;
    std::fprintf(stderr, "Waiting for the process %d to finish\n", static_cast<int>(child));
    return wait_for_child(child);
}

// The non-blocking launch as another user, with its log lines.
pid_t launch_as(file_tools_interface& tools, const std::string& program,
                const string_list& arguments, const launch_identity& as)
{
    std::fprintf(stderr, "launch non blocking process (uid/gid)... %s \n", program.c_str());
    require_program(tools, program, false);
    std::fprintf(stderr, "HERE1\n");
    std::fprintf(stderr, "HERE2\n");
    std::fprintf(stderr, "HERE3\n");
    std::fprintf(stderr, "before forking ... (uid=%d gid=%d) , parameters(uid=%d gid=%d)\n",
                 static_cast<int>(::getuid()), static_cast<int>(::getgid()),
                 static_cast<int>(as.uid), static_cast<int>(as.gid));
    std::fprintf(stderr, "after forking in child... (uid=%d gid=%d) , parameters(uid=%d gid=%d)\n",
                 static_cast<int>(::getuid()), static_cast<int>(::getgid()),
                 static_cast<int>(as.uid), static_cast<int>(as.gid));
    std::fprintf(stderr, "launching child proceess ... %s\n", program.c_str());
    std::string reason;
    const pid_t child = start(program, arguments, &as,
                              "launch non blocking process ( child ) failed !!!\n", reason);
    if (child < 0)
        SW_UPDATE_RAISE(error_fork_failed, 0, reason);
    std::fprintf(stderr, "launch non blocking process ( parent ) success !!!\n");
    std::fprintf(stderr, "HERE4\n");
    return child;
}

// The processes of that name this process may stop, of `only` where given:
// every one for a process whose real user is root; for anyone else only that
// user's own (another user's are not theirs to stop, also when this process
// runs with root's rights on their behalf).
std::vector<platformprocess::process_entry> stoppable(const std::string& name,
                                                     std::optional<uid_t> only)
{
    if (::getuid() != 0) {
        if (only && *only != ::getuid())
            return {};
        only = ::getuid();
    }
    return only ? platformprocess::find_by_name(name, *only) : platformprocess::find_by_name(name);
}

// Waits up to one second for every process called name to be gone. The
// second is the clock's: a look through /proc can take a good part of it on
// a busy machine, and nine rounds must stay about nine seconds.
bool gone_within_a_second(const std::string& name, std::optional<uid_t> only)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        if (stoppable(name, only).empty())
            return true;
        ::usleep(20000);
    }
    return stoppable(name, only).empty();
}

// The listed processes that are still themselves, each held (see
// platformprocess::hold_process) from before it is reported and signalled.
std::vector<platformprocess::unique_fd> hold_all(const std::vector<platformprocess::process_entry>& found)
{
    std::vector<platformprocess::unique_fd> held;
    for (const platformprocess::process_entry& process : found) {
        platformprocess::unique_fd hold = platformprocess::hold_process(process);
        if (hold)
            held.push_back(std::move(hold));
    }
    return held;
}

// Sends sig to every held process with the permission of this process's
// real user, the one it works for: a process with root's rights acting for
// a user never sends what the user could not send at that moment (a
// program of the user's that has since executed a set-user-id program and
// taken other ids is not the user's to stop). Such a process, like one
// that is already gone, is left alone; any other that cannot be signalled
// raises error_stop_failed with errno.
void signal_all(const std::vector<platformprocess::unique_fd>& held, int sig,
                const std::string& name)
{
    for (const platformprocess::unique_fd& hold : held) {
        const int error = platformprocess::signal_held_as(hold, sig, ::getuid());
        if (error != 0 && error != ESRCH && error != EPERM)
            SW_UPDATE_RAISE(error_stop_failed, error, name);
    }
}

} // namespace

int file_tools_posix_linux_implementation::launch_blocking_process(
    const std::string& program, const string_list& arguments)
{
    return launch_blocking(*this, program, arguments, nullptr);
}

pid_t file_tools_posix_linux_implementation::launch_process(const std::string& program,
                                                            const string_list& arguments)
{
    std::fprintf(stderr, "launch non blocking process ... %s \n", program.c_str());
    require_program(*this, program, false);
    std::fprintf(stderr, "child uid=%d\n", static_cast<int>(::getuid()));
    std::fprintf(stderr, "child gid=%d\n", static_cast<int>(::getgid()));
    std::fprintf(stderr, "child env: $DISPLAY    =%s\n", env_text("DISPLAY"));
    std::fprintf(stderr, "child env: $XAUTHORITY =%s\n",
                 env_text("XAUTHORITY"));
    std::fprintf(stderr, "launching child proceess ... %s\n", program.c_str());
    std::string reason;
    const pid_t child = start(program, arguments, nullptr,
                              "launch non blocking process ( child ) failed !!!\n", reason);
    if (child < 0)
        SW_UPDATE_RAISE(error_fork_failed, 0, reason);
    std::fprintf(stderr, "launch non blocking process ( parent ) success !!!\n");
    return child;
}

int file_tools_posix_linux_implementation::launch_blocking_process_as(
    const std::string& program, const string_list& arguments, const launch_identity& as)
{
    return launch_blocking(*this, program, arguments, &as);
}

pid_t file_tools_posix_linux_implementation::launch_process_as(const std::string& program,
                                                               const string_list& arguments,
                                                               const launch_identity& as)
{
    return launch_as(*this, program, arguments, as);
}

int file_tools_posix_linux_implementation::kill_pid(pid_t pid)
{
    // 0 and negative ids name process groups or every process: never those.
    // The program was started for the real user (a pop-up): it is signalled
    // with that user's permission, like every stop (see signal_all).
    if (pid > 0) {
        const platformprocess::unique_fd hold(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (hold)
            platformprocess::signal_held_as(hold, SIGKILL, ::getuid());
    }
    return 1;
}

namespace {

// Stops the processes called name (of `only` where given): see kill_process.
int stop_by_name(const std::string& name, std::optional<uid_t> only)
{
    // Up to nine rounds of SIGTERM, each waiting up to a second for the
    // processes to go, then SIGKILL to whatever is left.
    std::set<pid_t> stopped;
    for (int counter = kill_attempts; counter >= 0; --counter) {
        std::fprintf(stderr, "kill_process: '%s' retry_counter: %d \n", name.c_str(), counter);
        const std::vector<platformprocess::process_entry> found =
            stoppable(name, only);
        if (found.empty()) {
            if (stopped.empty())
                std::fprintf(stderr, "kill_process: no process '%s' running.\n", name.c_str());
            return static_cast<int>(stopped.size());
        }
        // Held before anything else: the run may be kept waiting on its
        // report, and a process id found must not reach another program
        // that was given it meanwhile.
        const std::vector<platformprocess::unique_fd> held = hold_all(found);
        for (const platformprocess::process_entry& process : found) {
            std::fprintf(stderr, "Identified: %s\nPID: %d\n", name.c_str(),
                         static_cast<int>(process.pid));
            stopped.insert(process.pid);
        }
        std::fflush(stderr);
        signal_all(held, SIGTERM, name);
        if (gone_within_a_second(name, only))
            return static_cast<int>(stopped.size());
    }
    const std::vector<platformprocess::process_entry> left = stoppable(name, only);
    for (const platformprocess::process_entry& process : left)
        stopped.insert(process.pid);
    signal_all(hold_all(left), SIGKILL, name);
    if (!gone_within_a_second(name, only)) {
        std::fprintf(stderr, "kill_process: '%s' still running.\n", name.c_str());
        SW_UPDATE_RAISE(error_stop_failed, 0, name);
    }
    return static_cast<int>(stopped.size());
}
} // namespace

int file_tools_posix_linux_implementation::kill_process(const std::string& name,
                                                        const std::string& /*folder*/)
{
    return stop_by_name(name, std::nullopt);
}

int file_tools_posix_linux_implementation::kill_process_of(const std::string& name, uid_t owner)
{
    return stop_by_name(name, owner);
}

bool file_tools_posix_linux_implementation::has_sup_rights(const std::string& folder)
{
    // Asked of the system, with the effective ids: no file is written, so a
    // run stopped at any moment leaves nothing behind that could answer
    // for the next one.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        std::fprintf(stderr, "[ file_tools::has_sup_rights ] eXception has_sup_rights\n");
        std::fprintf(stderr, "[ file_tools::has_sup_rights ] false.\n");
        std::fflush(stderr);
        return false;
    }
    std::fprintf(stderr, "[ file_tools::has_sup_rights ] true.\n");
    return true;
}

} // namespace internal
} // namespace sw_update
