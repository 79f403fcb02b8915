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

// A lock file only the run's user can open: a regular file of that user,
// mode 0600, under the lock's name alone. Anything else (left open to
// others by an older version, someone else's, with a second name) may have
// been opened by others: a descriptor opened then still reads the file and
// may hold a lock on it whatever its mode says now.
bool lock_file_right(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == LOCK_MODE &&
           st.st_nlink == 1;
}

// Whether the lock's name in folder is the file open on fd.
bool still_named(int folder, int fd)
{
    struct stat named;
    struct stat held;
    return ::fstatat(folder, LOCK_FILE, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Puts a fresh lock file in place of `old` (what stands under the lock's
// name, and is not right): made under a name of its own with the run's user
// and mode 0600, locked while no one else can know it, then exchanged with
// what stands under the lock's name. The exchange stands only when it took
// out `old` itself: when another run put a lock file of its own there first
// (and may hold it), that one goes back. Every descriptor opened on the old
// file then holds a file no run looks at. The fresh file, locked; nothing
// with `again` when the name changed meanwhile (the caller looks anew), and
// nothing without when this run may not make the file.
//
// No sync: a lock file holds nothing, and a power cut that takes the
// exchange away leaves the old file, which the next run makes anew.
sw_update::unique_fd remake_lock_file(int folder, const struct stat& old, bool& again)
{
    again = false;
    const std::string temporary = std::string(LOCK_FILE) + "." + std::to_string(::getpid());
    // What a run of this process id left when it was cut short.
    ::unlinkat(folder, temporary.c_str(), 0);
    sw_update::unique_fd fresh(::openat(folder, temporary.c_str(),
                                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOCK_MODE));
    if (!fresh)
        return sw_update::unique_fd();
    if (::fchmod(fresh.get(), LOCK_MODE) != 0 || ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return sw_update::unique_fd();
    }
    if (::renameat2(folder, temporary.c_str(), folder, LOCK_FILE, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        // Gone meanwhile: the fresh file takes the free name. A file system
        // without exchanges gets it renamed over.
        if ((error == ENOENT &&
             ::renameat2(folder, temporary.c_str(), folder, LOCK_FILE, RENAME_NOREPLACE) == 0) ||
            (error == EINVAL && ::renameat(folder, temporary.c_str(), folder, LOCK_FILE) == 0))
            return fresh;
        ::unlinkat(folder, temporary.c_str(), 0);
        again = error == ENOENT;
        return sw_update::unique_fd();
    }
    struct stat out;
    if (::fstatat(folder, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
        out.st_dev == old.st_dev && out.st_ino == old.st_ino) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return fresh;
    }
    // Another run was first: its file goes back under the lock's name. Who
    // found the fresh one there meanwhile sees it is no longer named so.
    if (::renameat2(folder, temporary.c_str(), folder, LOCK_FILE, RENAME_EXCHANGE) == 0)
        ::unlinkat(folder, temporary.c_str(), 0);
    again = true;
    return sw_update::unique_fd();
}

// The lock file, opened for writing without following a link, and made
// anew when it is not right (lock_file_right). A run that may not write it
// cannot change the installation either and never takes the lock (no
// read-only opening: a lock works on that too, and would let anyone hold
// the installation). A run that may not make it anew goes without it.
// `remade` tells what was made anew, for the log once the lock is held.
sw_update::unique_fd open_lock_file(int folder, const std::string& path, const char* prefix,
                                    std::string& remade)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        sw_update::unique_fd fd(
            ::openat(folder, LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, LOCK_MODE));
        if (!fd) {
            if (errno != ELOOP || ::unlinkat(folder, LOCK_FILE, 0) != 0)
                break;
            log_printf("%s '%s' is a symbolic link; removed.\n", prefix, path.c_str());
            continue;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            break;
        if (lock_file_right(st))
            return fd;
        bool again = false;
        sw_update::unique_fd fresh = remake_lock_file(folder, st, again);
        if (fresh) {
            char found[96];
            std::snprintf(found, sizeof found, "mode %04o, owner %u, link count %u",
                          static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                          static_cast<unsigned>(st.st_nlink));
            remade = "'" + path + "' was not the run's alone (" + found + "); made anew.";
            return fresh;
        }
        if (!again)
            break;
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
    // Everything is looked up in the folder as it was opened here, however
    // its path may change meanwhile.
    const sw_update::unique_fd folder(::open(client_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    fd_ = handed_over_lock(path);
    if (!folder) {
        log_printf("%s the lock '%s' cannot be opened; this run goes on without it.\n", prefix,
                   path.c_str());
        fd_.reset();
        return;
    }
    std::string remade;
    // Polled rather than blocking, so that the wait has an end.
    const auto limit = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    for (;;) {
        if (!fd_)
            fd_ = open_lock_file(folder.get(), path, prefix, remade);
        if (!fd_) {
            log_printf("%s the lock '%s' cannot be opened; this run goes on without it.\n", prefix,
                       path.c_str());
            return;
        }
        const bool locked = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno != EWOULDBLOCK && errno != EINTR) {
            log_printf("%s the lock '%s' cannot be taken; this run goes on without it.\n",
                       prefix, path.c_str());
            fd_.reset();
            return;
        }
        if (!still_named(folder.get(), fd_.get())) {
            // Made anew meanwhile: the file this run holds or waits for is
            // no run's any more, and the new one is looked at.
            fd_.reset();
        } else if (locked) {
            break;
        } else if (!waited) {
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
    if (!remade.empty())
        log_printf("%s %s\n", prefix, remade.c_str());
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
