// Process and privilege operations of the POSIX file tools: starting
// programs, stopping them by id or by name, the write test of a folder and
// the process's user and group ids.
//
// Children are started with fork and execv only; no text from a caller ever
// passes through a shell. Programs are found by name in the system's process
// table (platformprocess), by the name of the program they run only: no
// process listing is written anywhere and no listing program is run.
#include "file/file-tools-posix-linux-implementation.h"
#include "process/process-listing.h"

#include <platformprocess/process.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sys/stat.h>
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
    } catch (const platformprocess::process_error&) {
        std::fprintf(stderr, "Process %d could not be waited for.\n", static_cast<int>(child));
        SW_UPDATE_THROW(error_wait_failed, 0);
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

// Raises error_no_such_path with the current errno, after the launch's message, when the
// program is missing or not a regular file.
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
    SW_UPDATE_THROW(error_no_such_path, error);
}

// Flushes both streams, so that the child does not write the parent's
// buffered text again, and forks. A failed fork raises error_fork_failed with
// errno,
// after "Error forking" when report is set.
pid_t fork_flushed(bool report)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        if (report)
            std::fprintf(stderr, "Error forking .... \n");
        SW_UPDATE_THROW(error_fork_failed, error);
    }
    return child;
}

// In a child: the supplementary groups (only the given group, when the
// process may set them), the group id, then the user id. A child that
// cannot switch ends at once; it must never return into the caller's code.
void switch_ids_or_exit(file_tools_interface& tools, uid_t uid, gid_t gid)
{
    if (::geteuid() == 0 && ::setgroups(1, &gid) != 0)
        ::_exit(-1);
    try {
        tools.set_gid(gid);
        tools.set_uid(uid);
    } catch (...) {
        ::_exit(-1);
    }
}

// In a child: runs the program, or writes the failure line and ends.
[[noreturn]] void exec_child(const std::string& program, std::vector<char*>& argv,
                             const char* failure_line)
{
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "%s", failure_line);
    ::_exit(-1);
}

// The blocking launches; the child switches its ids first when switch_ids
// is set.
int launch_blocking(file_tools_interface& tools, const std::string& program,
                    const string_list& arguments, bool switch_ids, uid_t uid, gid_t gid)
{
    require_program(tools, program, true);
    std::vector<char*> argv = child_argument_vector(program, arguments);
    const pid_t child = fork_flushed(true);
    if (child == 0) {
        if (switch_ids)
            switch_ids_or_exit(tools, uid, gid);
        exec_child(program, argv, "launch blocking process ( child ) failed !!!\n");
    }
    std::fprintf(stderr, "Waiting for the process %d to finish\n", static_cast<int>(child));
    return wait_for_child(child);
}

// Waits up to one second for every process called name to be gone.
// The processes of that name this process may stop: every one for root;
// for anyone else only its own (another user's are not its to stop, and
// signalling them would only fail).
std::vector<platformprocess::process_entry> stoppable(const std::string& name)
{
    if (::geteuid() == 0)
        return platformprocess::find_by_name(name);
    return platformprocess::find_by_name(name, ::getuid());
}

bool gone_within_a_second(const std::string& name)
{
    for (int i = 0; i < 50; ++i) {
        if (stoppable(name).empty())
            return true;
        ::usleep(20000);
    }
    return stoppable(name).empty();
}

// Sends sig to every listed process; a process that cannot be signalled
// (other than one that is already gone) raises error_stop_failed with errno.
void signal_all(const std::vector<platformprocess::process_entry>& found, int sig)
{
    for (const platformprocess::process_entry& process : found) {
        if (::kill(process.pid, sig) != 0 && errno != ESRCH)
            SW_UPDATE_THROW(error_stop_failed, errno);
    }
}

} // namespace

int file_tools_posix_linux_implementation::launch_blocking_process(
    const std::string& program, const string_list& arguments, int /*flag*/)
{
    return launch_blocking(*this, program, arguments, false, 0, 0);
}

pid_t file_tools_posix_linux_implementation::launch_process(const std::string& program,
                                                            const string_list& arguments,
                                                            int /*flag*/)
{
    std::fprintf(stderr, "launch non blocking process ... %s \n", program.c_str());
    require_program(*this, program, false);
    std::vector<char*> argv = child_argument_vector(program, arguments);
    const pid_t child = fork_flushed(false);
    if (child == 0) {
        std::fprintf(stderr, "child uid=%d\n", static_cast<int>(::getuid()));
        std::fprintf(stderr, "child gid=%d\n", static_cast<int>(::getgid()));
        std::fprintf(stderr, "child env: $DISPLAY    =%s\n", env_text("DISPLAY"));
        std::fprintf(stderr, "child env: $XAUTHORITY =%s\n", env_text("XAUTHORITY"));
        std::fprintf(stderr, "launching child proceess ... %s\n", program.c_str());
        exec_child(program, argv, "launch non blocking process ( child ) failed !!!\n");
    }
    std::fprintf(stderr, "launch non blocking process ( parent ) success !!!\n");
    return child;
}

int file_tools_posix_linux_implementation::launch_blocking_process_as(
    const std::string& program, const string_list& arguments, uid_t uid, gid_t gid,
    int /*flag*/)
{
    return launch_blocking(*this, program, arguments, true, uid, gid);
}

pid_t file_tools_posix_linux_implementation::launch_process_as(const std::string& program,
                                                               const string_list& arguments,
                                                               uid_t uid, gid_t gid,
                                                               int /*flag*/)
{
    std::fprintf(stderr, "launch non blocking process (uid/gid)... %s \n", program.c_str());
    require_program(*this, program, false);
    std::fprintf(stderr, "HERE1\n");
    std::fprintf(stderr, "HERE2\n");
    std::vector<char*> argv = child_argument_vector(program, arguments);
    std::fprintf(stderr, "HERE3\n");
    std::fprintf(stderr, "before forking ... (uid=%d gid=%d) , parameters(uid=%d gid=%d)\n",
                 static_cast<int>(::getuid()), static_cast<int>(::getgid()),
                 static_cast<int>(uid), static_cast<int>(gid));
    const pid_t child = fork_flushed(false);
    if (child == 0) {
        std::fprintf(stderr,
                     "after forking in child... (uid=%d gid=%d) , parameters(uid=%d gid=%d)\n",
                     static_cast<int>(::getuid()), static_cast<int>(::getgid()),
                     static_cast<int>(uid), static_cast<int>(gid));
        switch_ids_or_exit(*this, uid, gid);
        std::fprintf(stderr, "launching child proceess ... %s\n", program.c_str());
        exec_child(program, argv, "launch non blocking process ( child ) failed !!!\n");
    }
    std::fprintf(stderr, "launch non blocking process ( parent ) success !!!\n");
    std::fprintf(stderr, "HERE4\n");
    return child;
}

int file_tools_posix_linux_implementation::kill_pid(pid_t pid)
{
    // 0 and negative ids name process groups or every process: never those.
    if (pid > 0)
        ::kill(pid, SIGKILL);
    return 1;
}

void file_tools_posix_linux_implementation::not_implemented(int /*n*/)
{
    SW_UPDATE_THROW(error_not_implemented, 0);
}

int file_tools_posix_linux_implementation::kill_process(const std::string& name,
                                                        const std::string& /*folder*/)
{
    // Up to nine rounds of SIGTERM, each waiting up to a second for the
    // processes to go, then SIGKILL to whatever is left.
    std::set<pid_t> stopped;
    for (int counter = kill_attempts; counter >= 0; --counter) {
        std::fprintf(stderr, "kill_process: '%s' retry_counter: %d \n", name.c_str(), counter);
        const std::vector<platformprocess::process_entry> found =
            stoppable(name);
        if (found.empty()) {
            if (stopped.empty())
                std::fprintf(stderr, "kill_process: no process '%s' running.\n", name.c_str());
            return static_cast<int>(stopped.size());
        }
        for (const platformprocess::process_entry& process : found) {
            std::fprintf(stderr, "Identified: %s\nPID: %d\n", name.c_str(),
                         static_cast<int>(process.pid));
            stopped.insert(process.pid);
        }
        std::fflush(stderr);
        signal_all(found, SIGTERM);
        if (gone_within_a_second(name))
            return static_cast<int>(stopped.size());
    }
    const std::vector<platformprocess::process_entry> left = stoppable(name);
    for (const platformprocess::process_entry& process : left)
        stopped.insert(process.pid);
    signal_all(left, SIGKILL);
    if (!gone_within_a_second(name)) {
        std::fprintf(stderr, "kill_process: '%s' still running.\n", name.c_str());
        SW_UPDATE_THROW(error_stop_failed, 0);
    }
    return static_cast<int>(stopped.size());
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

uid_t file_tools_posix_linux_implementation::get_uid() { return ::getuid(); }

void file_tools_posix_linux_implementation::set_uid(uid_t uid)
{
    if (::setuid(uid) != 0)
        SW_UPDATE_THROW(error_setuid_failed, errno);
}

gid_t file_tools_posix_linux_implementation::get_gid() { return ::getgid(); }

void file_tools_posix_linux_implementation::set_gid(gid_t gid)
{
    if (::setgid(gid) != 0)
        SW_UPDATE_THROW(error_setgid_failed, errno);
}

void file_tools_posix_linux_implementation::become_root() {}

void file_tools_posix_linux_implementation::drop_root() {}


void file_tools_posix_macos_implementation::become_root()
{
    // Fails harmlessly when the process never had root.
    if (::setuid(0) != 0) {
    }
}

void file_tools_posix_macos_implementation::drop_root()
{
    const uid_t real = ::getuid();
    if (real != ::geteuid())
        if (::setuid(real) != 0) {
        }
}

} // namespace internal
} // namespace sw_update
