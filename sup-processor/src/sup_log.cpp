// Log set-up and the common step lines of the update processor.
#include <supprocessor/sup_log.h>

#include <swupdate/exception.h>

#include <cstdarg>
#include <functional>
#include <vector>
#include <exception>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the log file itself, never what a name planted in its place points
// to: a symbolic link is refused (O_NOFOLLOW), a missing log is created
// exclusively, and anything but a regular file with a single name (a FIFO,
// a device, a hard link to someone else's file) is not written. A new log
// is the user's alone (0600), like every file of the user folder. -1 when
// there is no usable log.
int open_log_file(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(path.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue; // created by someone else in between: look again
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            ::close(fd);
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        // A log that has grown too big starts again empty.
        if (st.st_size >= LOG_SIZE_LIMIT && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

} // namespace

bool open_log(const std::string& path)
{
    if (path.empty())
        return false;

    // Open the log once and point both descriptors at it. A failed open
    // leaves the inherited streams working; reopening the streams one by one
    // would close them when the open fails and lose every later report.
    const int fd = open_log_file(path);
    if (fd < 0)
        return false;
    std::fflush(stderr);
    std::fflush(stdout);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);

    std::fputs("\n\n\n", stderr);
    return true;
}

namespace {

// Where the streams pointed before hold_reports (-1: closed), and the file
// in memory that takes the reports meanwhile (-1: none held).
struct held_streams {
    int memory = -1;
    int output = -1;
    int error = -1;
    std::function<bool()> open_log_later;
};

held_streams& held()
{
    static held_streams streams;
    return streams;
}

// fd pointed back at what `kept` is (closed when it is -1).
void point_back(int fd, int& kept)
{
    if (kept >= 0) {
        ::dup2(kept, fd);
        ::close(kept);
        kept = -1;
    } else {
        ::close(fd);
    }
}

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void hold_reports(const std::function<bool()>& open_log_later)
{
    held_streams& h = held();
    if (open_log_later)
        h.open_log_later = open_log_later;
    if (h.memory >= 0)
        return;
    std::fflush(stderr);
    std::fflush(stdout);
    const int memory = ::memfd_create("quorlix-sup-reports", MFD_CLOEXEC);
    if (memory < 0)
        return;
    h.output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    h.error = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(memory, STDOUT_FILENO);
    ::dup2(memory, STDERR_FILENO);
    h.memory = memory;
}

bool reports_held()
{
    return held().memory >= 0;
}

void release_reports()
{
    held_streams& h = held();
    if (h.memory < 0)
        return;
    std::fflush(stderr);
    std::fflush(stdout);
    point_back(STDOUT_FILENO, h.output);
    point_back(STDERR_FILENO, h.error);
    const int memory = h.memory;
    h.memory = -1;
    const std::function<bool()> open_later = std::move(h.open_log_later);
    h.open_log_later = nullptr;
    if (open_later)
        open_later();
    std::fflush(stderr);
    // On the heap: a run may end here with a stack too small for its work.
    std::vector<char> buffer(1 << 16);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(memory, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        write_all(STDERR_FILENO, buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    ::close(memory);
}

bool leave_callers_streams(bool log_open)
{
    std::fflush(stderr);
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return false;
    if (!log_open) {
        ::dup2(null, STDERR_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    // Nothing reads standard input, but a program the run starts may: a
    // regular file (the lock handed over by the run before) never blocks.
    struct stat input;
    if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISREG(input.st_mode))
        ::dup2(null, STDIN_FILENO);
    ::close(null);
    return true;
}

void log_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void log_in_progress(const char* prefix)
{
    log_printf("%s in progress ...\n", prefix);
}

void log_done(const char* prefix)
{
    log_printf("%s done.\n", prefix);
}

void log_exception(const char* prefix, std::int32_t code, std::int32_t sub_code)
{
    log_printf("%s error:  eXception caught.%d %d\n", prefix, static_cast<int>(code),
               static_cast<int>(sub_code));
}

void log_unknown_exception(const char* prefix)
{
    log_printf("%s error:  unknown eXception caught.\n", prefix);
}

void log_caught_exception(const char* prefix)
{
    try {
        throw;
    } catch (const sw_update::exception& e) {
        log_exception(prefix, e.get_code(), e.get_sub_code());
    } catch (...) {
        log_unknown_exception(prefix);
    }
    log_exception_message(prefix);
}

void log_exception_message(const char* prefix)
{
    try {
        throw;
    } catch (const std::exception& e) {
        const char* message = e.what();
        if (message != nullptr && *message != '\0')
            log_printf("%s   %s\n", prefix, message);
    } catch (...) {
        // Nothing but the code is known of it.
    }
}

void flush_log()
{
    std::fflush(stderr);
    std::fflush(stdout);
}

bool run_step(const char* prefix, const std::function<bool()>& body)
{
    log_in_progress(prefix);
    try {
        if (!body())
            return false;
        log_done(prefix);
        return true;
    } catch (...) {
        log_caught_exception(prefix);
    }
    return false;
}
