// Helpers of the update processor's tests: a temporary folder that removes
// itself, small file helpers, and runs in a child process so that a test can
// let the processor point its standard streams at a log without losing its own.
#ifndef SUPPROCESSOR_TEST_SUPPORT_H
#define SUPPROCESSOR_TEST_SUPPORT_H

#include <program_double/program_double.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sup_test {

// A fresh folder under /tmp, removed with everything in it.
using temp_dir = program_double::temp_folder;

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The whole regular file (empty for anything else); files that report no
// size (those of /proc) are streamed.
inline std::string read_text(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::string();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0) {
        std::ifstream stream(path, std::ios::binary);
        std::ostringstream text;
        if (stream)
            text << stream.rdbuf();
        return text.str();
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
}

inline void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// How often part stands in text.
inline std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The argument vector of words for a main function: pointers into words,
// ended by a null pointer.
inline std::vector<char*> argv_of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

// Runs step with the error stream (the processor's log) captured into log;
// returns the step's result.
inline int logged(const std::function<int()>& step, std::string& log)
{
    testing::internal::CaptureStderr();
    const int result = step();
    log = testing::internal::GetCapturedStderr();
    return result;
}

// Runs body in a forked child whose standard output and error start out in
// stream_file, and returns the child's exit status (-1 when it did not exit).
inline int run_in_child(const std::string& stream_file, const std::function<int()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(stream_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        const int result = body();
        std::fflush(stderr);
        std::fflush(stdout);
        ::_exit(result & 0xff);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Runs the built processor with arguments; its inherited streams go to
// stream_file. Returns its exit status.
inline int run_program(const std::vector<std::string>& arguments, const std::string& stream_file)
{
    return run_in_child(stream_file, [&] {
        std::vector<std::string> words = {SUP_PROCESSOR_PROGRAM};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv = argv_of(words);
        ::execv(argv[0], argv.data());
        return 127;
    });
}

// Why a test cannot keep its mounts to itself here; empty when it can. A
// new mount namespace is only private once its root is: in a chroot of a
// plain folder the root is no mount point and cannot be made private.
inline std::string private_mounts_unavailable()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::unshare(CLONE_NEWNS) == 0 &&
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                    ? 0
                    : 1);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0)
        return std::string();
    return "cannot make the mounts of a new mount namespace private (in a chroot: "
           "bind-mount its folder onto itself before entering it)";
}

// Moves the test's process into a mount namespace of its own, whose
// mounts it and the programs it starts alone see. Why it cannot, when it
// cannot (the process then stays where it was); empty once it is there.
inline std::string own_mount_namespace()
{
    if (::geteuid() != 0)
        return "needs root to mount";
    const std::string why = private_mounts_unavailable();
    if (!why.empty())
        return why;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    return std::string();
}

} // namespace sup_test

#endif
