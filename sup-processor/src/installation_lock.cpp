// The lock that keeps runs on one installation from overlapping.
#include <supprocessor/installation_lock.h>

#include <supprocessor/sup_log.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

// The lock file, opened without following a link: for writing where the
// run may create it, else for reading (a lock works on either).
sw_update::unique_fd open_lock_file(const std::string& path, const char* prefix)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        sw_update::unique_fd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM))
            fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) {
            struct stat st;
            if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                return fd;
            return sw_update::unique_fd();
        }
        if (errno != ELOOP || ::unlink(path.c_str()) != 0)
            break;
        log_printf("%s '%s' is a symbolic link; removed.\n", prefix, path.c_str());
    }
    return sw_update::unique_fd();
}

// The lock handed over by the run that started this one: standard input is
// the same lock file. It is moved off standard input, so that the programs
// this run starts do not keep the installation locked.
sw_update::unique_fd handed_over_lock(const std::string& path)
{
    struct stat input;
    struct stat lock;
    if (::fstat(STDIN_FILENO, &input) != 0 || ::lstat(path.c_str(), &lock) != 0 ||
        !S_ISREG(input.st_mode) || input.st_dev != lock.st_dev || input.st_ino != lock.st_ino)
        return sw_update::unique_fd();
    sw_update::unique_fd fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    return fd;
}

} // namespace

installation_lock::installation_lock(const std::string& client_folder,
                                     std::chrono::milliseconds patience, const char* prefix)
{
    const std::string path = client_folder + "/" + LOCK_FILE;
    fd_ = handed_over_lock(path);
    if (!fd_)
        fd_ = open_lock_file(path, prefix);
    if (!fd_) {
        log_printf("%s the lock '%s' cannot be opened; this run goes on without it.\n", prefix,
                   path.c_str());
        return;
    }
    // Polled rather than blocking, so that the wait has an end.
    const auto limit = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log_printf("%s the lock '%s' cannot be taken; this run goes on without it.\n",
                       prefix, path.c_str());
            fd_.reset();
            return;
        }
        if (!waited) {
            log_printf("%s another run of the update processor works on this installation; "
                       "waiting for it ...\n",
                       prefix);
            flush_log();
            waited = true;
        }
        if (std::chrono::steady_clock::now() >= limit) {
            log_printf("%s the installation is still busy; this run ends without changing "
                       "anything.\n",
                       prefix);
            state_ = busy;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waited)
        log_printf("%s the other run has ended.\n", prefix);
    state_ = held;
}

void installation_lock::hand_to_next_run() const
{
    if (state_ == held)
        ::dup2(fd_.get(), STDIN_FILENO);
}
