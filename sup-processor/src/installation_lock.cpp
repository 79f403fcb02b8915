// The lock that keeps runs on one installation from overlapping.
#include <supprocessor/installation_lock.h>

#include <supprocessor/sup_log.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Read and written by the run's own user alone: whoever may open the file
// may also hold it, and a user who holds it holds up every run.
constexpr mode_t LOCK_MODE = 0600;

// The lock file, opened for writing without following a link. A run that
// may not write it cannot change the installation either and never takes
// the lock (no read-only opening: a lock works on that too, and would let
// anyone hold the installation). A file that someone else owns is refused
// for the same reason; one left open to others by an older version is
// closed.
sw_update::unique_fd open_lock_file(const std::string& path, const char* prefix)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        sw_update::unique_fd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOCK_MODE));
        if (fd) {
            struct stat st;
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
                return sw_update::unique_fd();
            if ((st.st_mode & 07777) != LOCK_MODE && ::fchmod(fd.get(), LOCK_MODE) != 0)
                return sw_update::unique_fd();
            return fd;
        }
        if (errno != ELOOP || ::unlink(path.c_str()) != 0)
            break;
        log_printf("%s '%s' is a symbolic link; removed.\n", prefix, path.c_str());
    }
    return sw_update::unique_fd();
}

// Whether standard input is the lock file at path.
bool input_is_lock(const std::string& path)
{
    struct stat input;
    struct stat lock;
    return ::fstat(STDIN_FILENO, &input) == 0 && ::lstat(path.c_str(), &lock) == 0 &&
           S_ISREG(input.st_mode) && input.st_dev == lock.st_dev && input.st_ino == lock.st_ino;
}

// The lock handed over by the run that started this one: standard input is
// the same lock file. It is moved off standard input, so that the programs
// this run starts do not keep the installation locked.
sw_update::unique_fd handed_over_lock(const std::string& path)
{
    if (!input_is_lock(path))
        return sw_update::unique_fd();
    sw_update::unique_fd fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    return fd;
}

// The real user of a process, from its status; -1 when it cannot be read.
long real_user_of(long pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        long uid = -1;
        if (std::sscanf(line.c_str(), "Uid: %ld", &uid) == 1)
            return uid;
    }
    return -1;
}

std::string user_name_of(long uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (uid < 0 || ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(),
                                &found) != 0 ||
        found == nullptr)
        return "?";
    return found->pw_name;
}

} // namespace

bool lock_handed_over(const std::string& client_folder)
{
    return input_is_lock(client_folder + "/" + LOCK_FILE);
}

std::string lock_holders(int fd, const std::string& locks_table)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return std::string();
    std::ostringstream out;
    std::istringstream table(locks_table);
    for (std::string line; std::getline(table, line);) {
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
        // waiters carry "->" after the number and are left out.
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid_text, where;
        if (!(words >> number >> kind >> advisory >> access >> pid_text >> where) || kind == "->")
            continue;
        unsigned major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3 ||
            major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
            inode != st.st_ino)
            continue;
        const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
        if (!out.str().empty())
            out << ", ";
        if (pid <= 0) {
            out << "a process outside this run's view";
            continue;
        }
        const long uid = real_user_of(pid);
        out << "process " << pid << " of user " << user_name_of(uid) << " (uid " << uid << ")";
    }
    return out.str();
}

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
            std::ifstream table("/proc/locks");
            std::ostringstream text;
            text << table.rdbuf();
            const std::string holders = lock_holders(fd_.get(), text.str());
            if (!holders.empty())
                log_printf("%s the lock is held by %s.\n", prefix, holders.c_str());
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
            fd_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // From the moment the lock is this run's, every report waits in memory.
    state_ = held;
    hold_reports();
    if (waited)
        log_printf("%s the other run has ended.\n", prefix);
}

installation_lock::~installation_lock()
{
    release();
}

void installation_lock::hand_to_next_run() const
{
    if (state_ == held)
        ::dup2(fd_.get(), STDIN_FILENO);
}

void installation_lock::release()
{
    fd_.reset();
    if (state_ != held)
        return;
    state_ = released;
    release_reports();
}
